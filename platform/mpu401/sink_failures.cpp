// Each sink's first failure, kept for the program's exit status: a capture that could not be
// written, a render that hit a full disk, a far end that stalled, must never end as success.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/report.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sink_feed.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace mpu401 {
namespace {

struct failure_log {
    std::mutex lock;
    std::vector<std::pair<uint64_t, std::string>> first;  // by sink serial
};

failure_log& failures() {
    static auto* log = new failure_log;
    return *log;
}

std::atomic<uint64_t> sink_serials{0};

}  // namespace

uint64_t next_sink_serial() { return ++sink_serials; }

void report_sink_failure(const sink& failed, const std::string& reason) {
    failure_log& log = failures();
    std::lock_guard guard(log.lock);
    const bool seen = std::any_of(log.first.begin(), log.first.end(),
                                  [&](const auto& entry) { return entry.first == failed.serial; });
    if (seen) return;
    log.first.emplace_back(failed.serial, reason);
    report(reason);
}

std::vector<std::string> sink_failures() {
    failure_log& log = failures();
    std::lock_guard guard(log.lock);
    std::vector<std::string> reasons;
    for (const auto& entry : log.first) reasons.push_back(entry.second);
    return reasons;
}

bool sink_failed() {
    failure_log& log = failures();
    std::lock_guard guard(log.lock);
    return !log.first.empty();
}

bool sink_said_failure(const sink& target) {
    failure_log& log = failures();
    std::lock_guard guard(log.lock);
    return std::any_of(log.first.begin(), log.first.end(),
                       [&](const auto& entry) { return entry.first == target.serial; });
}

void clear_sink_failures() {
    failure_log& log = failures();
    std::lock_guard guard(log.lock);
    log.first.clear();
}

}  // namespace mpu401
