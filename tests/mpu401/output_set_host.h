#pragma once
// What the tests of the driver's outputs share: a far end's log of what it heard, a FIFO with
// a reader of the test's own, a song that sets channel 2 up, the requests 0x25 and 0x26, and
// the driver's lines kept from its report hook.

#include "device_host.h"
#include "platform/mpu401/driver.h"
#include "platform/mpu401/report.h"
#include "tests/mpu401/device_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace outputset {

namespace fs = std::filesystem;
using devicehost::host_event;
using bytes = std::vector<uint8_t>;

inline constexpr uint8_t SONG_TEMPO_BPM = 120;
inline constexpr auto DELIVERY_LIMIT = std::chrono::seconds(20);

// What a far end has heard, message by message.
class heard_log {
public:
    void add(bytes message) {
        std::lock_guard guard(lock_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }
    // Raw bytes, split at each status byte (the device sends every status).
    void add_stream(const uint8_t* data, size_t count) {
        std::lock_guard guard(lock_);
        for (size_t i = 0; i < count; ++i) {
            if ((data[i] & 0x80) || messages_.empty()) messages_.emplace_back();
            messages_.back().push_back(data[i]);
        }
        changed_.notify_all();
    }
    std::vector<bytes> messages() {
        std::lock_guard guard(lock_);
        return messages_;
    }
    bool wait_for(const bytes& message) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, DELIVERY_LIMIT, [&] {
            return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
        });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<bytes> messages_;
};

// A FIFO with a reader of the test's own, so that the rawmidi sink can open it.
class fifo_reader {
public:
    explicit fifo_reader(fs::path path) : path_(std::move(path)) {
        fs::remove(path_);
        if (mkfifo(path_.c_str(), 0600) != 0) return;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~fifo_reader() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fs::remove(path_);
    }
    bool ready() const { return fd_ >= 0; }
    std::string line() const { return "rawmidi:" + path_.string(); }
    heard_log heard;

private:
    void run() {
        uint8_t buffer[512];
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            // The timeout only lets the thread see stop_; reading never depends on it.
            if (::poll(&ready, 1, 20) <= 0) continue;
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got > 0) heard.add_stream(buffer, static_cast<size_t>(got));
        }
    }
    fs::path path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The notes of channel 2 (status nibble 1) after a set-up a song makes; the device asks for
// event i once event i - 1 has played.
inline std::vector<host_event> song() {
    return {
        {0, {0xB1, 0, 1}},  {0, {0xC1, 5}},        {0, {0xB1, 7, 90}},  {0, {0xE1, 0x00, 0x50}},
        {0, {0x91, 60, 100}}, {48, {0x81, 60, 0}}, {24, {0x91, 62, 100}}, {48, {0x81, 62, 0}},
        {24, {0x91, 64, 100}}, {48, {0x81, 64, 0}},
    };
}
inline constexpr size_t ADD_AT = 6;     // before note 62
inline constexpr size_t REMOVE_AT = 8;  // before note 64

inline APIRET set_outputs(HFILE device, const std::string& lines, std::string* reason = nullptr) {
    ULONG length = static_cast<ULONG>(lines.size());
    char text[400] = {};
    ULONG text_length = sizeof text;
    std::string request = lines;
    const APIRET rc = DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_SET_OUTPUTS,
                                  request.data(), length, &length, text, sizeof text, &text_length);
    if (reason) *reason = text;
    return rc;
}

inline std::string read_outputs(HFILE device) {
    std::vector<char> text(1 << 16);
    ULONG length = static_cast<ULONG>(text.size());
    if (DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_READ_OUTPUTS, text.data(),
                    length, &length, nullptr, 0, nullptr) != NO_ERROR)
        return "(failed)";
    return text.data();
}

inline bool has(const std::vector<bytes>& heard, const bytes& message) {
    return std::find(heard.begin(), heard.end(), message) != heard.end();
}

inline size_t index_of(const std::vector<bytes>& heard, const bytes& message) {
    return static_cast<size_t>(std::find(heard.begin(), heard.end(), message) - heard.begin());
}

// The output added hears the state first, then the song's next note; the one removed has
// All Notes Off on every channel after its last note and nothing of the song after it.
inline void expect_added_and_removed(const std::vector<bytes>& added, const std::vector<bytes>& removed_then) {
    const std::vector<bytes> replay = {{0xB1, 0, 1}, {0xC1, 5}, {0xB1, 7, 90}, {0xE1, 0x00, 0x50}};
    ASSERT_GE(added.size(), replay.size() + 1);
    EXPECT_EQ(std::vector<bytes>(added.begin(), added.begin() + replay.size()), replay);
    EXPECT_EQ(added[replay.size()], (bytes{0x91, 62, 100}));
    EXPECT_FALSE(has(added, {0x91, 60, 100}));
    EXPECT_TRUE(has(removed_then, {0x91, 62, 100}));
    EXPECT_FALSE(has(removed_then, {0x91, 64, 100}));
    for (uint8_t channel = 0; channel < 16; ++channel) {
        const bytes notes_off{static_cast<uint8_t>(0xB0 | channel), 123, 0};
        EXPECT_TRUE(has(removed_then, notes_off)) << "channel " << int(channel);
        EXPECT_GT(index_of(removed_then, notes_off), index_of(removed_then, {0x81, 62, 0}));
    }
}

// What the driver says, kept for the test (report.h's hook).
struct said_lines {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
};
inline said_lines& said() {
    static said_lines instance;
    return instance;
}
inline void keep_line(const std::string& text) {
    std::lock_guard guard(said().lock);
    said().lines.push_back(text);
    said().changed.notify_all();
}
inline size_t lines_with(const std::string& part) {
    std::lock_guard guard(said().lock);
    return static_cast<size_t>(std::count_if(said().lines.begin(), said().lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}
inline bool wait_for_line(const std::string& part) {
    std::unique_lock lock(said().lock);
    return said().changed.wait_for(lock, DELIVERY_LIMIT, [&] {
        return std::any_of(said().lines.begin(), said().lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    });
}
class kept_reports {
public:
    kept_reports() {
        std::lock_guard guard(said().lock);
        said().lines.clear();
        previous_ = mpu401::set_report_hook(keep_line);
    }
    ~kept_reports() { mpu401::set_report_hook(previous_); }

private:
    mpu401::report_hook previous_;
};

// Until the outputs in use read as wanted (the driver looks for missing ones once a second).
inline bool wait_for_outputs(HFILE device, const std::string& wanted_start) {
    const auto limit = std::chrono::steady_clock::now() + DELIVERY_LIMIT;
    while (read_outputs(device).rfind(wanted_start, 0) != 0) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A message that leaves MIDI OUT at once (0xD0: want to send data).
inline void send_now(devicefile::mpu_device& device, const bytes& message) {
    ASSERT_EQ(device.command(0xD0), NO_ERROR);
    ULONG written = 0;
    ASSERT_EQ(DosWrite(device.hf, message.data(), static_cast<ULONG>(message.size()), &written), NO_ERROR);
}


}  // namespace outputset
