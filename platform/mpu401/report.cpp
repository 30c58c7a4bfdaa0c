/*
 * Sends each line through one atomic function pointer that is never null, so calls need no check.
 */
#include "platform/mpu401/report.h"

#include <atomic>
#include <cstdio>

namespace mpu401 {
namespace {

void write_to_stderr(const std::string& text) {
    std::fprintf(stderr, "MPU401: %s\n", text.c_str());
}

std::atomic<report_hook> hook_in_use{write_to_stderr};

}  // namespace

void report(const std::string& text) { hook_in_use.load()(text); }

report_hook set_report_hook(report_hook hook) {
    // Swapping in one step keeps concurrent installers from losing a hook.
    return hook_in_use.exchange(hook != nullptr ? hook : write_to_stderr);
}

}  // namespace mpu401
