#pragma once
// For the benchmarks that time a message leaving MIDI OUT: they read the raw MIDI bytes that
// a rawmidi sink writes into a FIFO, and take each whole channel message (running status
// followed, real-time bytes passed over) with the instant its bytes were read.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace bench {

inline long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calls on_message(status, data1, data2, read_at_ns) for each channel message read from fd
// (data2 is 0 for two-byte messages), until reading is cleared.
template <typename OnMessage>
void read_midi_messages(int fd, const std::atomic<bool>& reading, OnMessage on_message)
{
    uint8_t status = 0;
    uint8_t data[2] = {};
    int have = 0;
    while (reading.load()) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) != 1)
            continue;
        uint8_t buffer[4096];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        const long long at = now_ns();
        for (ssize_t i = 0; i < count; ++i) {
            const uint8_t b = buffer[i];
            if (b >= 0xF8)
                continue;  // real-time bytes stand between others
            if (b & 0x80) {
                status = b;
                have = 0;
                continue;
            }
            if (status < 0x80 || status >= 0xF0)
                continue;
            data[have++] = b;
            const int needed = (status & 0xE0) == 0xC0 ? 1 : 2;
            if (have < needed)
                continue;
            have = 0;
            on_message(status, data[0], needed == 2 ? data[1] : uint8_t(0), at);
        }
    }
}

// A scratch folder for a benchmark that drives the window in-process: the program's MIDI OUT
// goes to a FIFO there (a rawmidi sink), read by a thread of its own from construction to
// destruction, and the settings file lies beside it; the folder goes with the object.
class midi_out_fifo {
public:
    template <typename OnMessage>
    midi_out_fifo(const std::string& name, OnMessage on_message)
    {
        std::string pattern = "/tmp/" + name + ".XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        dir_ = pattern;
        const std::string fifo = dir_ + "/midi";
        mkfifo(fifo.c_str(), 0600);
        fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("TARNELIO_MIDI_OUT", ("rawmidi:" + fifo).c_str(), 1);
        setenv("TARNELIO_INI", settings().c_str(), 1);
        reader_ = std::thread([this, on_message] { read_midi_messages(fd_, reading_, on_message); });
    }
    ~midi_out_fifo()
    {
        reading_.store(false);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    midi_out_fifo(const midi_out_fifo&) = delete;
    midi_out_fifo& operator=(const midi_out_fifo&) = delete;

    bool ready() const { return fd_ >= 0; }
    const std::string& dir() const { return dir_; }
    std::string settings() const { return dir_ + "/tarnelio.ini"; }

private:
    std::string dir_;
    int fd_ = -1;
    std::atomic<bool> reading_{true};
    std::thread reader_;
};

}  // namespace bench
