// in=rawmidi:PATH, the bytes of a MIDI IN cable read from a device file (/dev/snd/midiC1D0,
// /dev/midi1), a serial port (set to 31250 baud, raw, as the sink sets it) or a FIFO. Each
// read's bytes come in at the instant the read returned.
//
// A FIFO is held open for writing as well, by the source itself: without a writer of its
// own, every writer that closes would leave the FIFO at end of file, which poll reports
// without end. So programs may open the FIFO, write and close it as often as they like.

#include "platform/mpu401/midi_serial.h"
#include "platform/mpu401/report.h"
#include "platform/mpu401/source.h"
#include "platform/os/os.h"
#include "platform/os/monotonic.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace mpu401 {
namespace {

constexpr size_t READ_BYTES = 1024;

// A file descriptor closed with its owner.
class fd_handle {
public:
    explicit fd_handle(int fd = -1) : fd_(fd) {}
    ~fd_handle() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_handle(const fd_handle&) = delete;
    fd_handle& operator=(const fd_handle&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

struct rawmidi_source : source {
    std::string path;
    fd_handle input;
    fd_handle own_writer;  // a FIFO's: see the top of the file
    fd_handle wake;        // an eventfd, posted to stop the thread
    source_context context;
    std::thread reader;
    std::atomic<bool> ended{false};

    bool gone() const override { return ended.load(); }

    ~rawmidi_source() override {
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
        if (reader.joinable()) reader.join();
    }

    void run() {
        pollfd ready[2] = {{input.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        uint8_t buffer[READ_BYTES];
        for (;;) {
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                report("rawmidi: cannot wait for MIDI IN on " + path + ": " + std::strerror(errno));
                return;
            }
            if (ready[1].revents != 0) return;
            const ssize_t got = ::read(input.get(), buffer, sizeof buffer);
            const int64_t at_ns = os::monotonic_ns();
            if (got > 0) {
                context.deliver(buffer, static_cast<size_t>(got), at_ns);
                continue;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of file (a device gone) or an error: nothing more will come in. The driver
            // says so, and opens the device again once it is back.
            ended.store(true);
            return;
        }
    }
};

std::unique_ptr<source> open_rawmidi(const std::string& path, const source_context& context,
                                     std::string& error) {
    if (path.empty()) {
        error = "rawmidi needs a device path or FIFO (in=rawmidi:/dev/snd/midiC1D0)";
        return nullptr;
    }
    auto result = std::make_unique<rawmidi_source>();
    result->path = path;
    result->context = context;
    result->input.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!result->input) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat info{};
    if (::fstat(result->input.get(), &info) != 0) {
        error = "cannot examine " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        error = path + " is a directory";
        return nullptr;
    }
    if (isatty(result->input.get())) {
        // Left cooking, the line discipline would hold bytes back until a "newline" and
        // take 0x7F for an erase.
        error = set_midi_serial(result->input.get(), path);
        if (!error.empty()) return nullptr;
    }
    if (S_ISFIFO(info.st_mode)) {
        result->own_writer.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!result->own_writer) {
            error = "cannot hold FIFO " + path + " open: " + std::strerror(errno);
            return nullptr;
        }
    }
    result->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!result->wake) {
        error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    rawmidi_source* running = result.get();
    result->reader = std::thread([running] {
        // A key's delay to MIDI OUT is this thread's wake-up, as a song's is the clock's.
        DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0);
        running->run();
    });
    return result;
}

}  // namespace

extern const source_kind rawmidi_source_kind = {
    "rawmidi", "rawmidi:PATH",
    "raw MIDI bytes read from a device file, a serial port (set to 31250 baud) or a FIFO",
    open_rawmidi, nullptr};

}  // namespace mpu401
