#pragma once
// The output path as the tests drive it: the real queue and output thread over the MPU401
// driver, with MIDI OUT captured to a Standard MIDI File that is read back independently.

#include "mpu/message_box.h"
#include "mpu/output_queue.h"

#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace outputtest {

enum class clock_kind { virtual_clock, real_time };

// Opens and starts the output with an smf capture; close() ends it and reads the capture.
struct output_path {
    std::string capture;
    bool open = false;

    output_path(const std::string& name, clock_kind clock = clock_kind::virtual_clock) {
        capture = ::testing::TempDir() + name + ".mid";
        std::string config = "smf:" + capture;
        if (clock == clock_kind::virtual_clock)
            config += ",clock=virtual";
        setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
        open = OutputOpen() == 1;
        if (open)
            OutputStart();
    }
    ~output_path() {
        if (open)
            OutputClose();
    }
    // What left MIDI OUT, with device times: the channel messages, or everything.
    std::vector<testsupport::timed_message> close(bool channel_only = true) {
        if (open)
            OutputClose();
        open = false;
        std::string error;
        auto messages = testsupport::smf_read_timed(capture, &error);
        EXPECT_EQ(error, "") << capture;
        return channel_only ? testsupport::channel_messages(messages) : messages;
    }
};

// Runs fn on a thread of its own: the file's producers are never the thread that opened
// the output (that one is the keyboard's).
inline void on_player_thread(const std::function<void()>& fn) {
    std::thread player(fn);
    player.join();
}

// Records every warning, for the failure tests.
struct warnings {
    struct warning {
        std::string caption;
        std::string text;
    };
    static std::mutex lock;
    static std::vector<warning> seen;
    static void record(const char* caption, const char* text) {
        std::lock_guard guard(lock);
        seen.push_back({caption, text});
    }
    MessageBoxWarnHook previous;
    warnings() : previous(SetMessageBoxWarnHook(record)) {
        std::lock_guard guard(lock);
        seen.clear();
    }
    ~warnings() { SetMessageBoxWarnHook(previous); }
    std::vector<warning> taken() {
        std::lock_guard guard(lock);
        return seen;
    }
};
inline std::mutex warnings::lock;
inline std::vector<warnings::warning> warnings::seen;

// Waits for a condition set by another thread, up to a limit.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace outputtest
