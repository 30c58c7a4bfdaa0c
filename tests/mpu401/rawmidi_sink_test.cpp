#include "platform/mpu401/driver.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/port_silence.h"

// termios2, to read back the rate the sink set on a serial port (no <termios.h> with it).
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

std::unique_ptr<mpu401::sink> open_rawmidi(const std::string& path, std::string& error) {
    const mpu401::sink_kind* kind = mpu401::find_sink_kind("rawmidi");
    if (!kind) {
        error = "no rawmidi sink kind";
        return nullptr;
    }
    return kind->open(path, mpu401::sink_context{}, error);
}

bytes silence_bytes() {
    bytes out;
    for (const auto& message : mpu401::port_silence())
        out.insert(out.end(), message.begin(), message.end());
    return out;
}

// A FIFO in a folder of its own, removed with it.
struct fifo_dir {
    fs::path folder;
    std::string path;
    fifo_dir() {
        std::string pattern = testing::TempDir() + "rawmidi-test-XXXXXX";
        folder = mkdtemp(pattern.data());
        path = (folder / "midi").string();
        if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
    }
    ~fifo_dir() { fs::remove_all(folder); }
};

// The reading end of a FIFO, opened before the sink (non-blocking, so it does not wait for
// a writer), then read by a thread of its own until the writer closes. Each read's arrival
// time is kept, for the pacing check.
class fifo_reader {
public:
    explicit fifo_reader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK)) {}
    ~fifo_reader() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }

    // Call once a writer has the FIFO open: from then on, reads block until data or EOF.
    void start() {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        thread_ = std::thread([this] {
            uint8_t buffer[4096];
            for (;;) {
                const ssize_t got = ::read(fd_, buffer, sizeof buffer);
                if (got <= 0) break;
                const auto now = clock_type::now();
                std::lock_guard lock(lock_);
                received_.insert(received_.end(), buffer, buffer + got);
                arrivals_.push_back({now, received_.size()});
            }
        });
    }
    void close_now() {
        ::close(fd_);
        fd_ = -1;
    }
    // After the writer has closed.
    bytes finish() {
        thread_.join();
        return received_;
    }
    std::vector<std::pair<clock_type::time_point, size_t>> arrivals() const { return arrivals_; }

private:
    int fd_;
    std::thread thread_;
    std::mutex lock_;
    bytes received_;
    std::vector<std::pair<clock_type::time_point, size_t>> arrivals_;  // time, total so far
};

TEST(RawmidiSink, FifoGetsExactlyTheBytesThenTheClosingSilence) {
    fifo_dir dir;
    fifo_reader reader(dir.path);
    ASSERT_TRUE(reader.is_open());
    std::string error;
    auto out = open_rawmidi(dir.path, error);
    ASSERT_TRUE(out) << error;
    reader.start();

    // Bytes that a terminal's line discipline or a careless encoder would mangle are in
    // there on purpose: 0x0A, 0x0D, 0x11/0x13 (XON/XOFF), 0x7F, a lone real-time byte and
    // a message in running status.
    const std::vector<mpu401::midi_message> stream = {
        {0, {0x90, 0x3C, 0x64}},
        {0, {0x90, 0x0A, 0x0D}},
        {1'000'000, {0x0D, 0x11}},  // running status: the sink sends what it gets
        {2'000'000, {0xC9, 0x13}},
        {3'000'000, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}},
        {3'000'000, {0xF8}},
        {4'000'000, {0xE0, 0x00, 0x7F}},
        {5'000'000, {0x80, 0x3C, 0x00}},
    };
    bytes expected;
    for (const auto& message : stream) {
        out->send(message);
        expected.insert(expected.end(), message.bytes.begin(), message.bytes.end());
    }
    out->close();
    out.reset();
    const bytes silence = silence_bytes();
    ASSERT_EQ(silence.size(), 16u * 2 * 3);
    expected.insert(expected.end(), silence.begin(), silence.end());
    EXPECT_EQ(reader.finish(), expected);
}

TEST(RawmidiSink, OpenFailuresSayWhatIsWrong) {
    fifo_dir dir;
    struct row {
        const char* name;
        std::string path;
        std::string error;
    };
    const std::vector<row> rows = {
        {"FIFO with no reader", dir.path, "no reader on FIFO " + dir.path},
        {"missing file", dir.path + ".missing",
         "cannot open " + dir.path + ".missing: No such file or directory"},
        {"a folder", dir.folder.string(),
         "cannot open " + dir.folder.string() + ": Is a directory"},
        {"no path", "", "rawmidi needs a device path (rawmidi:/dev/snd/midiC1D0)"},
    };
    for (const row& r : rows) {
        std::string error;
        const auto start = clock_type::now();
        auto out = open_rawmidi(r.path, error);
        EXPECT_FALSE(out) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5)) << r.name << ": open blocked";
    }
}

TEST(RawmidiSink, ReaderGoneIsSaidOnceAndLaterMessagesAreDropped) {
    struct sigaction before {};
    sigaction(SIGPIPE, nullptr, &before);

    fifo_dir dir;
    fifo_reader first(dir.path);
    ASSERT_TRUE(first.is_open());
    std::string error;
    auto out = open_rawmidi(dir.path, error);
    ASSERT_TRUE(out) << error;
    first.close_now();

    testing::internal::CaptureStderr();
    // With SIGPIPE left to its default, the first of these would end the test program.
    out->send({0, {0x90, 0x3C, 0x64}});
    out->send({0, {0x90, 0x3E, 0x64}});
    // A new reader now could take bytes again, but the sink has given the FIFO up.
    fifo_reader second(dir.path);
    ASSERT_TRUE(second.is_open());
    second.start();
    out->send({1, {0x80, 0x3C, 0x00}});
    out->send({2, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}});
    out->close();
    out.reset();
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(said, "MPU401: rawmidi: the reader of " + dir.path +
                        " has gone; later MIDI messages are dropped\n");
    EXPECT_TRUE(second.finish().empty());

    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE))
        << "the SIGPIPE of the failed write was left pending";
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler)
        << "the sink changed the program's SIGPIPE handling";
}

// A wire carries 3,125 bytes a second. Only the lower bound is checked: a paced sink can be
// late (a loaded machine), never early.
TEST(RawmidiSink, SystemExclusiveIsPacedAtTheWireRate) {
    constexpr size_t SYSEX_BYTES = 3125;
    constexpr auto WIRE_TIME_PER_BYTE = std::chrono::microseconds(320);
    constexpr size_t PIECE_BYTES = 32;  // the most the sink writes ahead of the wire

    fifo_dir dir;
    fifo_reader reader(dir.path);
    ASSERT_TRUE(reader.is_open());
    std::string error;
    auto out = open_rawmidi(dir.path, error);
    ASSERT_TRUE(out) << error;
    reader.start();

    mpu401::midi_message sysex{0, {0xF0, 0x43, 0x00}};
    while (sysex.bytes.size() < SYSEX_BYTES - 1) sysex.bytes.push_back(sysex.bytes.size() % 0x80);
    sysex.bytes.push_back(0xF7);
    const mpu401::midi_message after{0, {0x90, 0x40, 0x50}};

    const auto start = clock_type::now();
    out->send(sysex);
    const auto sysex_done = clock_type::now();
    out->send(after);
    out->close();
    out.reset();
    const bytes received = reader.finish();

    EXPECT_GE(sysex_done - start, WIRE_TIME_PER_BYTE * SYSEX_BYTES);
    bytes expected = sysex.bytes;
    expected.insert(expected.end(), after.bytes.begin(), after.bytes.end());
    const bytes silence = silence_bytes();
    expected.insert(expected.end(), silence.begin(), silence.end());
    EXPECT_EQ(received, expected);
    // At no moment had the reader more of the message than the wire could have carried.
    for (const auto& [when, total] : reader.arrivals()) {
        if (total > SYSEX_BYTES) break;
        const auto carried = static_cast<size_t>((when - start) / WIRE_TIME_PER_BYTE) + PIECE_BYTES;
        EXPECT_LE(total, carried);
    }
}

// A pseudo-terminal stands in for a serial port: it takes the rate as a real one would, and
// shows whether the line discipline was left cooking the bytes.
TEST(RawmidiSink, SerialPortRunsRawAt31250Baud) {
    const int controller = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller, 0);
    ASSERT_EQ(grantpt(controller), 0);
    ASSERT_EQ(unlockpt(controller), 0);
    const std::string port = ptsname(controller);

    std::string error;
    auto out = open_rawmidi(port, error);
    ASSERT_TRUE(out) << error;
    const int check = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(check, 0);
    termios2 settings{};
    ASSERT_EQ(ioctl(check, TCGETS2, &settings), 0);
    ::close(check);
    EXPECT_EQ(settings.c_ospeed, 31250u);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);

    const bytes message = {0x90, 0x0A, 0x0D};  // ONLCR would turn 0x0A into 0x0D 0x0A
    out->send({0, message});
    bytes got(message.size() + 1);
    size_t have = 0;
    const auto limit = clock_type::now() + std::chrono::seconds(5);
    while (have < message.size() && clock_type::now() < limit) {
        pollfd ready{controller, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        const ssize_t n = ::read(controller, got.data() + have, got.size() - have);
        if (n > 0) have += static_cast<size_t>(n);
    }
    got.resize(have);
    EXPECT_EQ(got, message);
    out.reset();
    ::close(controller);
}

}  // namespace

// A reader that takes nothing holds the sink's writes (and only them) until the sink is cut
// short: then the write in progress and the closing silence are dropped with one line, the
// failure is kept, and close returns.
TEST(RawmidiSink, AStalledReaderHoldsItOnlyUntilItIsCutShort) {
    fifo_dir dir;
    const int reader = ::open(dir.path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int pipe_bytes = fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_bytes, 0) << std::strerror(errno);
    std::string error;
    auto out = open_rawmidi(dir.path, error);
    ASSERT_TRUE(out) << error;

    bytes sent;
    for (int i = 0; sent.size() < 2 * static_cast<size_t>(pipe_bytes); ++i)
        sent.insert(sent.end(), {0x90, uint8_t(i % 128), 0x40});
    testing::internal::CaptureStderr();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 3)
            out->send({0, bytes(sent.begin() + at, sent.begin() + at + 3)});
        out->close();
        done.store(true);
    });
    // The pipe full: the writer cannot get further (a message is written whole or not at all).
    const int full = pipe_bytes - pipe_bytes % 3;
    int queued = 0;
    for (auto limit = clock_type::now() + std::chrono::seconds(10);
         queued < full && clock_type::now() < limit;
         std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        ioctl(reader, FIONREAD, &queued);
    ASSERT_EQ(queued, full);
    EXPECT_FALSE(done.load()) << "the sink finished though the reader took nothing";

    out->cut_short();
    writer.join();
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line =
        "rawmidi: " + dir.path + " is not taking its bytes; what it still holds is dropped";
    EXPECT_EQ(said, "MPU401: " + line + "\n");
    EXPECT_EQ(mpu401::sink_failures().back(), line);

    out.reset();  // the writer's end closes: the reader sees the end after what fitted
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
    bytes received(sent.size() + 256);
    size_t total = 0;
    for (ssize_t got; (got = ::read(reader, received.data() + total, received.size() - total)) > 0;)
        total += static_cast<size_t>(got);
    ::close(reader);
    received.resize(total);
    EXPECT_EQ(total, static_cast<size_t>(full));
    EXPECT_EQ(received, bytes(sent.begin(), sent.begin() + total));
}
