/*
 * Gives the MIDI IN tests both ends of the driver in one process: bytes go in through feed(), and
 * messages come out in a shared log. Two kinds register themselves before main runs, so a config
 * such as "arrivals,in=probe" reaches them by name. Opening the sink empties the log and notes the
 * open instant; opening the source stores the driver's deliver callback, which feed() calls with
 * the current time. Each end keeps its state in a function-local static with its own lock. A test
 * therefore opens the device first, then feeds, then waits or reads.
 */
#pragma once
// What the MIDI IN tests share: a sink that keeps what it is handed (to wait until MIDI IN
// has come through), a source the test feeds by hand, the device through DosOpen, and the
// channel messages of an smf: capture.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/device_core.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/source.h"
#include "platform/os/os.h"
#include "tests/mpu401/device_file.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace midiintest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// Reached only when something fails to arrive: a wait ends as soon as its count is there, so a
// generous limit costs a passing test nothing.
constexpr auto ARRIVAL_LIMIT = 10s;

inline int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::string temp_path(const std::string& name) {
    const std::string path = (fs::path(testing::TempDir()) / name).string();
    fs::remove(path);
    return path;
}

struct arrival {
    int64_t due_ns;
    bytes data;
};

struct arrival_log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<arrival> got;
    int64_t open_instant_ns = 0;

    // The count is checked under the lock before sleeping, so messages that came before the call
    // count too. Returns false once the limit has passed.
    bool wait_for(size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, ARRIVAL_LIMIT, [&] { return got.size() >= count; });
    }
    // Hands out a copy, so a test can look through it while the sink may still be adding.
    std::vector<arrival> taken() {
        std::lock_guard guard(lock);
        return got;
    }
};

inline arrival_log& arrivals() {
    static arrival_log log;
    return log;
}

struct arrivals_sink : mpu401::sink {
    void send(const mpu401::midi_message& message) override {
        std::lock_guard guard(arrivals().lock);
        arrivals().got.push_back({message.due_ns, message.bytes});
        arrivals().changed.notify_all();
    }
};

// A source the test feeds by hand; in=probe:fail refuses to open.
struct probe_line {
    std::mutex lock;
    std::function<void(const uint8_t*, size_t, int64_t)> deliver;
};

inline probe_line& probe() {
    static probe_line line;
    return line;
}

struct probe_source : mpu401::source {
    // Takes the lock feed() holds during its call, so a delivery under way ends before the
    // callback is dropped.
    ~probe_source() override {
        std::lock_guard guard(probe().lock);
        probe().deliver = nullptr;
    }
};

// The assertion returns from feed() alone; the calling test is marked failed but runs on.
inline void feed(const bytes& data) {
    std::lock_guard guard(probe().lock);
    ASSERT_TRUE(probe().deliver) << "no probe source is open";
    probe().deliver(data.data(), data.size(), monotonic_now_ns());
}

inline const bool kinds_registered = [] {
    mpu401::register_sink_kind(
        {"arrivals", "arrivals", "what the test waits for",
         [](const std::string&, const mpu401::sink_context& context,
            std::string&) -> std::unique_ptr<mpu401::sink> {
             // Each open starts from an empty log, so wait_for() counts from the latest open and
             // not from an earlier test.
             std::lock_guard guard(arrivals().lock);
             arrivals().got.clear();
             arrivals().open_instant_ns = context.open_instant_ns;
             return std::make_unique<arrivals_sink>();
         },
         nullptr});
    mpu401::register_source_kind(
        {"probe", "probe", "fed by the test",
         [](const std::string& argument, const mpu401::source_context& context,
            std::string& error) -> std::unique_ptr<mpu401::source> {
             // Refuses before touching the probe's callback, so a failed open leaves no deliver
             // behind.
             if (argument == "fail") {
                 error = "the probe refuses";
                 return nullptr;
             }
             std::lock_guard guard(probe().lock);
             probe().deliver = context.deliver;
             return std::make_unique<probe_source>();
         },
         nullptr});
    return true;
}();

using devicefile::mpu_device;

// The channel messages of a capture, each with its time in us.
struct heard {
    double time_us;
    bytes data;
    bool operator==(const heard&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const heard& h) {
    out << "{" << h.time_us << " us:";
    for (uint8_t b : h.data) out << " " << std::hex << int(b) << std::dec;
    return out << "}";
}

inline std::vector<heard> captured(const std::string& path) {
    std::string error;
    const auto messages = testsupport::channel_messages(testsupport::smf_read_timed(path, &error));
    EXPECT_TRUE(error.empty()) << path << ": " << error;
    std::vector<heard> out;
    for (const auto& message : messages) out.push_back({message.time_us, message.bytes});
    return out;
}

}  // namespace midiintest
