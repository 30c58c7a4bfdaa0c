// rawmidi:PATH, the MIDI bytes as they would leave the MPU-401's MIDI OUT socket, written to
// a device file (/dev/snd/midiC1D0, /dev/midi1), a serial port or a FIFO. Each message is
// written when the driver hands it over, which is at its device time. A write waits for a
// slow reader (the driver's hand-off keeps that from holding up anything but this sink)
// until the sink is cut short; then what the far end cannot take at once is dropped.

#include "platform/mpu401/midi_serial.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/port_silence.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace mpu401 {
namespace {

constexpr uint8_t STATUS_SYSEX = 0xF0;
// A byte on the wire is ten bits (start, eight data, stop) at 31250 baud: 320 us, so 3,125
// bytes a second.
constexpr std::chrono::nanoseconds WIRE_TIME_PER_BYTE{320'000};
// A system-exclusive message goes out in pieces of about 10 ms of wire time: fine enough
// that a receiver's input buffer never sees more than the wire could have carried.
constexpr size_t SYSEX_CHUNK_BYTES = 32;

// While alive, SIGPIPE is blocked on this thread; a SIGPIPE that a write raised meanwhile
// is taken off the thread's pending set at the end. A reader that goes away then shows as
// EPIPE from write(), and the program's own signal dispositions are never touched.
class sigpipe_blocked {
public:
    sigpipe_blocked() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    }
    ~sigpipe_blocked() {
        if (raised_ && !was_pending_) {
            const timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_only_, nullptr, &no_wait) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    sigpipe_blocked(const sigpipe_blocked&) = delete;
    sigpipe_blocked& operator=(const sigpipe_blocked&) = delete;

    void note_epipe() { raised_ = true; }

private:
    sigset_t pipe_only_;
    sigset_t previous_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// The errno of a write given up because the sink was cut short.
constexpr int WRITE_CUT = ECANCELED;

// Waits until fd takes bytes, or until wake (an eventfd) is posted: true for the former.
bool wait_writable(int fd, int wake) {
    pollfd ready[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    while (::poll(ready, 2, -1) < 0) {
        if (errno != EINTR) return true;  // the write that follows says what is wrong
    }
    return ready[1].revents == 0;
}

// Writes everything or returns the errno that stopped it. The file is non-blocking: a full
// pipe is waited for until `cut` is set, and after that it stops the write at once.
int write_all(int fd, int wake, const std::atomic<bool>& cut, const uint8_t* bytes, size_t count) {
    sigpipe_blocked guard;
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (cut.load() || !wait_writable(fd, wake)) return WRITE_CUT;
                continue;
            }
            if (errno == EPIPE) guard.note_epipe();
            return errno;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return 0;
}

struct rawmidi_sink : sink {
    std::string path;
    int fd = -1;
    int wake = -1;  // an eventfd, posted by cut_short to end a wait for the reader
    std::atomic<bool> cut{false};
    std::atomic<bool> reader_gone{false};
    bool said_dropped = false;

    rawmidi_sink(std::string path_, int fd_, int wake_) : path(std::move(path_)), fd(fd_), wake(wake_) {}
    ~rawmidi_sink() override {
        ::close(fd);
        ::close(wake);
    }

    void cut_short() override {
        cut.store(true);
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    bool gone() const override { return reader_gone.load(); }

    void send(const midi_message& message) override {
        if (message.bytes.empty()) return;
        if (message.bytes.front() == STATUS_SYSEX) {
            write_paced(message.bytes.data(), message.bytes.size());
        } else {
            write_bytes(message.bytes.data(), message.bytes.size());
        }
    }

    void close() override {
        for (const short_message& message : port_silence()) {
            write_bytes(message.data(), message.size());
        }
    }

    // Piece k starts when the wire has carried the pieces before it, counted from the
    // first piece, so sleeping late never adds up. The call returns when the wire would have
    // carried the whole message: whatever follows it waits as it would behind a real cable.
    void write_paced(const uint8_t* bytes, size_t count) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t done = 0; done < count && !reader_gone;) {
            if (!pause_until(start + WIRE_TIME_PER_BYTE * done)) return;
            const size_t piece = std::min(SYSEX_CHUNK_BYTES, count - done);
            write_bytes(bytes + done, piece);
            done += piece;
        }
        if (!reader_gone) pause_until(start + WIRE_TIME_PER_BYTE * count);
    }

    // Sleeps until the instant; false, at once, when cut short.
    bool pause_until(std::chrono::steady_clock::time_point instant) {
        for (;;) {
            if (cut.load()) return false;
            const auto left = instant - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return true;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            pollfd woken{wake, POLLIN, 0};
            ::ppoll(&woken, 1, &wait, nullptr);
        }
    }

    void write_bytes(const uint8_t* bytes, size_t count) {
        if (reader_gone) return;
        const int error = write_all(fd, wake, cut, bytes, count);
        if (error == 0) return;
        if (error == WRITE_CUT) {
            // Cut short, the sink goes on with what the reader can take at once.
            if (!said_dropped)
                report_sink_failure(*this, "rawmidi: " + path + " is not taking its bytes; what it still holds is dropped");
            said_dropped = true;
            return;
        }
        reader_gone.store(true);
        if (error == EPIPE) {
            report_sink_failure(*this, "rawmidi: the reader of " + path + " has gone; later MIDI messages are dropped");
        } else {
            report_sink_failure(*this, "rawmidi: cannot write to " + path + ": " + std::strerror(error) +
                                           "; later MIDI messages are dropped");
        }
    }
};

std::unique_ptr<sink> open_rawmidi(const std::string& path, const sink_context&,
                                   std::string& error) {
    if (path.empty()) {
        error = "rawmidi needs a device path (rawmidi:/dev/snd/midiC1D0)";
        return nullptr;
    }
    // Non-blocking, so a FIFO with no reader fails at once instead of hanging the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int open_errno = errno;
        struct stat info{};
        if (open_errno == ENXIO && ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
            error = "no reader on FIFO " + path;
        } else {
            error = "cannot open " + path + ": " + std::strerror(open_errno);
        }
        return nullptr;
    }
    if (isatty(fd)) {
        error = set_midi_serial(fd, path);
        if (!error.empty()) {
            ::close(fd);
            return nullptr;
        }
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<rawmidi_sink>(path, fd, wake);
}

// The raw MIDI device files present: ALSA's /dev/snd/midiC*D* and OSS's /dev/midi*.
void list_rawmidi(std::ostream& out) {
    std::vector<std::string> devices;
    const std::pair<const char*, const char*> places[] = {{"/dev/snd", "midiC"}, {"/dev", "midi"}};
    for (const auto& [folder, prefix] : places) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix)) devices.push_back(entry.path().string());
        }
    }
    std::sort(devices.begin(), devices.end());
    if (devices.empty()) {
        out << "  rawmidi devices: none found in /dev/snd or /dev\n";
        return;
    }
    out << "  rawmidi devices:";
    for (const std::string& device : devices) out << ' ' << device;
    out << '\n';
}

}  // namespace

extern const sink_kind rawmidi_sink_kind = {
    "rawmidi", "rawmidi:PATH",
    "raw MIDI bytes to a device file, a serial port (set to 31250 baud) or a FIFO",
    open_rawmidi, list_rawmidi};

}  // namespace mpu401
