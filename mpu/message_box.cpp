// MessageBoxWarn goes through a hook so that the window system can show a real box; the
// default, for programs without windows, writes one line to standard error.

#include "mpu/message_box.h"

#include <atomic>
#include <cstdio>

namespace {

void write_to_stderr(const char* caption, const char* text) {
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

std::atomic<MessageBoxWarnHook> warn_hook{write_to_stderr};

}  // namespace

void MessageBoxWarn(const char* caption, const char* text) {
    warn_hook.load()(caption, text);
}

MessageBoxWarnHook SetMessageBoxWarnHook(MessageBoxWarnHook hook) {
    return warn_hook.exchange(hook != nullptr ? hook : write_to_stderr);
}
