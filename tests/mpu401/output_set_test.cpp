// MIDI OUT's sinks and MIDI IN's source replaced while a song plays (category 0x81, 0x25 and
// 0x26): an output added hears each channel's state before the song's next note, one
// removed gets All Notes Off and hears nothing after, one kept plays on; a port that is not
// there is left out while the rest applies; a line of no known kind changes nothing; an
// output or input whose far end goes is said once, and used again once it is back. Through
// FIFOs read by the test, and through JACK ports of a jackd with its dummy backend that the
// test starts itself (skipped where jackd is not installed).
// Linked with mpu401_driver: the driver is registered before main.

#include "device_host.h"
#include "platform/mpu401/driver.h"
#include "platform/mpu401/report.h"
#include "tests/mpu401/device_file.h"
#include "tests/mpu401/jack_server.h"

#include <gtest/gtest.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using devicehost::host_event;
using bytes = std::vector<uint8_t>;

constexpr uint8_t SONG_TEMPO_BPM = 120;
constexpr auto DELIVERY_LIMIT = std::chrono::seconds(20);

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
std::vector<host_event> song() {
    return {
        {0, {0xB1, 0, 1}},  {0, {0xC1, 5}},        {0, {0xB1, 7, 90}},  {0, {0xE1, 0x00, 0x50}},
        {0, {0x91, 60, 100}}, {48, {0x81, 60, 0}}, {24, {0x91, 62, 100}}, {48, {0x81, 62, 0}},
        {24, {0x91, 64, 100}}, {48, {0x81, 64, 0}},
    };
}
constexpr size_t ADD_AT = 6;     // before note 62
constexpr size_t REMOVE_AT = 8;  // before note 64

APIRET set_outputs(HFILE device, const std::string& lines, std::string* reason = nullptr) {
    ULONG length = static_cast<ULONG>(lines.size());
    char text[400] = {};
    ULONG text_length = sizeof text;
    std::string request = lines;
    const APIRET rc = DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_SET_OUTPUTS,
                                  request.data(), length, &length, text, sizeof text, &text_length);
    if (reason) *reason = text;
    return rc;
}

std::string read_outputs(HFILE device) {
    std::vector<char> text(1 << 16);
    ULONG length = static_cast<ULONG>(text.size());
    if (DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_READ_OUTPUTS, text.data(),
                    length, &length, nullptr, 0, nullptr) != NO_ERROR)
        return "(failed)";
    return text.data();
}

bool has(const std::vector<bytes>& heard, const bytes& message) {
    return std::find(heard.begin(), heard.end(), message) != heard.end();
}

size_t index_of(const std::vector<bytes>& heard, const bytes& message) {
    return static_cast<size_t>(std::find(heard.begin(), heard.end(), message) - heard.begin());
}

// The output added hears the state first, then the song's next note; the one removed has
// All Notes Off on every channel after its last note and nothing of the song after it.
void expect_added_and_removed(const std::vector<bytes>& added, const std::vector<bytes>& removed_then) {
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

TEST(OutputSet, RawMidiOutputsAddedAndRemovedWhileASongPlays) {
    const fs::path folder = testing::TempDir();
    fifo_reader first(folder / ("outputs_first_" + std::to_string(getpid())));
    fifo_reader second(folder / ("outputs_second_" + std::to_string(getpid())));
    fifo_reader kept(folder / ("outputs_kept_" + std::to_string(getpid())));
    ASSERT_TRUE(first.ready() && second.ready() && kept.ready()) << "cannot make FIFOs in " << folder;
    devicehost::host host;
    ASSERT_EQ(host.open(kept.line() + "," + first.line() + ",clock=virtual"), NO_ERROR);
    size_t asked = 0;
    APIRET added = 0xFFFF, removed = 0xFFFF;
    std::string error;
    ASSERT_TRUE(host.play(song(), SONG_TEMPO_BPM, 24, error, [&] {
        const size_t at = asked++;
        if (at == ADD_AT) added = set_outputs(host.handle(), kept.line() + "\n" + first.line() + "\n" + second.line());
        if (at == REMOVE_AT) removed = set_outputs(host.handle(), kept.line() + "\n" + second.line());
    })) << error;
    const std::string in_use = read_outputs(host.handle());
    host.close();
    EXPECT_EQ(added, NO_ERROR);
    EXPECT_EQ(removed, NO_ERROR);
    EXPECT_NE(in_use.find("use " + kept.line() + "\nuse " + second.line() + "\n"), std::string::npos) << in_use;
    EXPECT_EQ(in_use.find("use " + first.line()), std::string::npos) << in_use;
    ASSERT_TRUE(second.heard.wait_for({0xBF, 123, 0}));
    ASSERT_TRUE(first.heard.wait_for({0xBF, 123, 0}));
    ASSERT_TRUE(kept.heard.wait_for({0xBF, 123, 0}));
    // The output in both sets plays the whole song, each message once.
    const std::vector<bytes> whole = kept.heard.messages();
    for (const host_event& event : song())
        EXPECT_EQ(std::count(whole.begin(), whole.end(), bytes(event.bytes)), 1) << int(event.bytes[1]);
    expect_added_and_removed(second.heard.messages(), first.heard.messages());
}

// A FIFO without a reader cannot be opened: it is left out and said, the rest applies; a
// line of no known kind changes nothing at all.
TEST(OutputSet, MissingOutputIsLeftOutAndUnknownKindChangesNothing) {
    const fs::path folder = testing::TempDir();
    fifo_reader present(folder / ("outputs_present_" + std::to_string(getpid())));
    ASSERT_TRUE(present.ready());
    const fs::path lonely = folder / ("outputs_lonely_" + std::to_string(getpid()));
    fs::remove(lonely);
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
    devicehost::host host;
    ASSERT_EQ(host.open("null,clock=virtual"), NO_ERROR);
    std::string reason;
    EXPECT_EQ(set_outputs(host.handle(), "rawmidi:" + lonely.string() + "\n" + present.line(), &reason),
              mpu401::MPU_ERROR_NO_OUTPUT);
    EXPECT_NE(reason.find("no reader on FIFO " + lonely.string()), std::string::npos) << reason;
    EXPECT_EQ(read_outputs(host.handle()).substr(0, present.line().size() + 5), "use " + present.line() + "\n");
    EXPECT_EQ(set_outputs(host.handle(), "null\nwhatever:1", &reason), ERROR_INVALID_PARAMETER);
    EXPECT_NE(reason.find("unknown MIDI OUT sink \"whatever\""), std::string::npos) << reason;
    EXPECT_EQ(set_outputs(host.handle(), "null\nclock=real", &reason), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(read_outputs(host.handle()).substr(0, present.line().size() + 5), "use " + present.line() + "\n");
    host.close();
    fs::remove(lonely);
}

// MIDI IN replaced: bytes written to the new source's FIFO reach MIDI OUT through thru; the
// old source is closed and "in=" leaves none.
TEST(OutputSet, InputIsReplacedAndRemoved) {
    const fs::path folder = testing::TempDir();
    fifo_reader out(folder / ("outputs_thru_" + std::to_string(getpid())));
    ASSERT_TRUE(out.ready());
    const fs::path keys = folder / ("outputs_keys_" + std::to_string(getpid()));
    fs::remove(keys);
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    devicehost::host host;
    ASSERT_EQ(host.open(out.line()), NO_ERROR);
    EXPECT_EQ(set_outputs(host.handle(), out.line() + "\nin=rawmidi:" + keys.string()), NO_ERROR);
    EXPECT_NE(read_outputs(host.handle()).find("use in=rawmidi:" + keys.string() + "\n"), std::string::npos);
    {
        const int writer = ::open(keys.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const uint8_t note[] = {0x90, 67, 90};
        ASSERT_EQ(::write(writer, note, sizeof note), static_cast<ssize_t>(sizeof note));
        ::close(writer);
    }
    EXPECT_TRUE(out.heard.wait_for({0x90, 67, 90}));
    EXPECT_EQ(set_outputs(host.handle(), out.line() + "\nin="), NO_ERROR);
    EXPECT_EQ(read_outputs(host.handle()).find("use in="), std::string::npos);
    host.close();
    fs::remove(keys);
}

// What the driver says, kept for the test (report.h's hook).
struct said_lines {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
};
said_lines& said() {
    static said_lines instance;
    return instance;
}
void keep_line(const std::string& text) {
    std::lock_guard guard(said().lock);
    said().lines.push_back(text);
    said().changed.notify_all();
}
size_t lines_with(const std::string& part) {
    std::lock_guard guard(said().lock);
    return static_cast<size_t>(std::count_if(said().lines.begin(), said().lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}
bool wait_for_line(const std::string& part) {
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
bool wait_for_outputs(HFILE device, const std::string& wanted_start) {
    const auto limit = std::chrono::steady_clock::now() + DELIVERY_LIMIT;
    while (read_outputs(device).rfind(wanted_start, 0) != 0) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A message that leaves MIDI OUT at once (0xD0: want to send data).
void send_now(devicefile::mpu_device& device, const bytes& message) {
    ASSERT_EQ(device.command(0xD0), NO_ERROR);
    ULONG written = 0;
    ASSERT_EQ(DosWrite(device.hf, message.data(), static_cast<ULONG>(message.size()), &written), NO_ERROR);
}

// A FIFO whose reader goes and which is removed is said once, the other output plays on;
// made again with a reader, it is used again and hears the channels' state first.
TEST(OutputSet, FifoThatGoesAndComesBackIsSaidOnceAndUsedAgain) {
    const fs::path folder = testing::TempDir();
    const fs::path path = folder / ("outputs_replug_" + std::to_string(getpid()));
    fifo_reader other(folder / ("outputs_other_" + std::to_string(getpid())));
    ASSERT_TRUE(other.ready());
    kept_reports reports;
    devicefile::mpu_device device;
    ASSERT_EQ(device.open(other.line()), NO_ERROR);
    const std::string line = "rawmidi:" + path.string();
    {
        fifo_reader first(path);
        ASSERT_TRUE(first.ready());
        ASSERT_EQ(set_outputs(device.hf, other.line() + "\n" + line), NO_ERROR);
        send_now(device, {0xC3, 7});
        ASSERT_TRUE(first.heard.wait_for({0xC3, 7}));
    }  // the reader closes and the FIFO is removed
    send_now(device, {0x93, 60, 100});
    ASSERT_TRUE(wait_for_line(path.string() + " has gone"));
    ASSERT_TRUE(wait_for_outputs(device.hf, "use " + other.line() + "\nout "));
    send_now(device, {0x83, 60, 0});
    EXPECT_TRUE(other.heard.wait_for({0x83, 60, 0}));

    fifo_reader again(path);
    ASSERT_TRUE(again.ready());
    ASSERT_TRUE(wait_for_outputs(device.hf, "use " + other.line() + "\nuse " + line + "\n"));
    send_now(device, {0x93, 62, 100});
    ASSERT_TRUE(again.heard.wait_for({0x93, 62, 100}));
    device.close();
    const std::vector<bytes> heard = again.heard.messages();
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], (bytes{0xC3, 7}));
    EXPECT_EQ(heard[1], (bytes{0x93, 62, 100}));
    EXPECT_EQ(lines_with(path.string()), 1u);
}

// An ALSA port named by its client's and its own name, as the profile keeps it: found, and
// added while the device plays. Where the machine has no sequencer, only that nothing of
// ALSA is offered can be shown.
TEST(OutputSet, AlsaPortByClientAndPortName) {
    if (access("/dev/snd/seq", F_OK) != 0) {
        devicehost::host host;
        ASSERT_EQ(host.open("null,clock=virtual"), NO_ERROR);
        EXPECT_EQ(read_outputs(host.handle()).find("out alsa:"), std::string::npos);
        host.close();
        GTEST_SKIP() << "no /dev/snd/seq (load the snd-seq kernel module): only the empty listing is checked";
    }
    snd_seq_t* seq = nullptr;
    ASSERT_EQ(snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK), 0);
    snd_seq_set_client_name(seq, "Outputs Test");
    const int port = snd_seq_create_simple_port(seq, "Receiver Port", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE(port, 0);
    devicefile::mpu_device device;
    ASSERT_EQ(device.open("null"), NO_ERROR);
    EXPECT_NE(read_outputs(device.hf).find("out alsa:Outputs Test:Receiver Port\n"), std::string::npos);
    send_now(device, {0xC2, 11});
    std::string reason;
    ASSERT_EQ(set_outputs(device.hf, "null\nalsa:Outputs Test:Receiver Port", &reason), NO_ERROR) << reason;
    send_now(device, {0x92, 64, 90});
    // The state first, then the note.
    std::vector<int> types;
    const auto limit = std::chrono::steady_clock::now() + DELIVERY_LIMIT;
    while (types.size() < 2 && std::chrono::steady_clock::now() < limit) {
        snd_seq_event_t* event = nullptr;
        if (snd_seq_event_input(seq, &event) >= 0) {
            types.push_back(event->type);
            continue;
        }
        pollfd ready{};
        snd_seq_poll_descriptors(seq, &ready, 1, POLLIN);
        ::poll(&ready, 1, 100);
    }
    EXPECT_EQ(types, (std::vector<int>{SND_SEQ_EVENT_PGMCHANGE, SND_SEQ_EVENT_NOTEON}));
    device.close();
    snd_seq_close(seq);
}

// Two JACK receivers of the test's own.
class JackOutputs : public testing::Test {
protected:
    struct receiver {
        jack_port_t* port = nullptr;
        heard_log heard;
    };
    void SetUp() override {
        const std::string jack_wait = jacktest::find_program("jack_wait");
        if (jack_wait.empty()) GTEST_SKIP() << "jackd is not installed (apt-get install jackd2)";
        const std::string name = "tarnelio_outputs_test_" + std::to_string(getpid());
        const std::string log = (fs::path(testing::TempDir()) / (name + ".log")).string();
        server_env_.emplace("JACK_DEFAULT_SERVER", name);
        std::string why;
        if (!server_.start(name, 48000, 256, log, why)) GTEST_SKIP() << why;
        const std::string wait = jack_wait + " -s " + name + " -w -t 10 >/dev/null 2>&1";
        if (std::system(wait.c_str()) != 0) GTEST_SKIP() << "jackd -d dummy did not come up (see " << log << ")";
        client_ = server_.open_client("receivers", std::chrono::seconds(10));
        ASSERT_NE(client_, nullptr);
        for (receiver* each : {&a_, &b_}) {
            const char* port_name = each == &a_ ? "a" : "b";
            each->port = jack_port_register(client_, port_name, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
            ASSERT_NE(each->port, nullptr);
        }
        jack_set_process_callback(client_, process, this);
        ASSERT_EQ(jack_activate(client_), 0);
    }
    void TearDown() override {
        if (client_) jack_client_close(client_);
    }
    // A test's receiver: a lock on JACK's thread is acceptable here, nothing measures time.
    static int process(jack_nframes_t frames, void* self) {
        auto* test = static_cast<JackOutputs*>(self);
        for (receiver* each : {&test->a_, &test->b_}) {
            void* buffer = jack_port_get_buffer(each->port, frames);
            const uint32_t count = jack_midi_get_event_count(buffer);
            for (uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) == 0)
                    each->heard.add(bytes(event.buffer, event.buffer + event.size));
            }
        }
        return 0;
    }

    jacktest::server server_;
    std::optional<jacktest::scoped_env> server_env_;
    jack_client_t* client_ = nullptr;
    receiver a_, b_;
};

TEST_F(JackOutputs, AddedPortHearsTheStateAndRemovedOneItsNotesOff) {
    devicehost::host host;
    ASSERT_EQ(host.open("jack:receivers:a,clock=virtual"), NO_ERROR);
    const std::string listed = read_outputs(host.handle());
    EXPECT_NE(listed.find("out jack:receivers:a\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("out jack:receivers:b\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("out jack:tarnelio"), std::string::npos) << listed;
    size_t asked = 0;
    APIRET added = 0xFFFF, removed = 0xFFFF;
    std::string error;
    ASSERT_TRUE(host.play(song(), SONG_TEMPO_BPM, 24, error, [&] {
        const size_t at = asked++;
        if (at == ADD_AT) added = set_outputs(host.handle(), "jack:receivers:a\njack:receivers:b");
        if (at == REMOVE_AT) removed = set_outputs(host.handle(), "jack:receivers:b");
    })) << error;
    host.close();
    EXPECT_EQ(added, NO_ERROR);
    EXPECT_EQ(removed, NO_ERROR);
    ASSERT_TRUE(b_.heard.wait_for({0xBF, 123, 0}));
    ASSERT_TRUE(a_.heard.wait_for({0xBF, 123, 0}));
    expect_added_and_removed(b_.heard.messages(), a_.heard.messages());
}

// A port unregistered is said once and let go, the other plays on; registered again, it is
// used again and hears the channels' state before the next note.
struct comeback_port {
    std::atomic<jack_port_t*> port{nullptr};
    heard_log heard;
};

int comeback_process(jack_nframes_t frames, void* self) {
    auto* receiver = static_cast<comeback_port*>(self);
    jack_port_t* port = receiver->port.load();
    if (port == nullptr) return 0;
    void* buffer = jack_port_get_buffer(port, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) == 0)
            receiver->heard.add(bytes(event.buffer, event.buffer + event.size));
    }
    return 0;
}

TEST_F(JackOutputs, PortThatGoesAndComesBackIsSaidOnceAndUsedAgain) {
    kept_reports reports;
    devicefile::mpu_device device;
    ASSERT_EQ(device.open("jack:receivers:a"), NO_ERROR);
    comeback_port receiver;
    jack_client_t* second = server_.open_client("second", std::chrono::seconds(10));
    ASSERT_NE(second, nullptr);
    jack_set_process_callback(second, comeback_process, &receiver);
    jack_port_t* port = jack_port_register(second, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(jack_activate(second), 0);
    ASSERT_EQ(set_outputs(device.hf, "jack:receivers:a\njack:second:in"), NO_ERROR);
    send_now(device, {0xC3, 9});
    ASSERT_TRUE(a_.heard.wait_for({0xC3, 9}));

    ASSERT_EQ(jack_port_unregister(second, port), 0);
    ASSERT_TRUE(wait_for_line("jack:second:in has gone"));
    ASSERT_TRUE(wait_for_outputs(device.hf, "use jack:receivers:a\nout "));
    send_now(device, {0x93, 60, 100});
    EXPECT_TRUE(a_.heard.wait_for({0x93, 60, 100}));

    port = jack_port_register(second, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ASSERT_NE(port, nullptr);
    receiver.port.store(port);
    ASSERT_TRUE(wait_for_outputs(device.hf, "use jack:receivers:a\nuse jack:second:in\n"));
    send_now(device, {0x93, 62, 100});
    ASSERT_TRUE(receiver.heard.wait_for({0x93, 62, 100}));
    device.close();
    jack_client_close(second);
    const std::vector<bytes> heard = receiver.heard.messages();
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], (bytes{0xC3, 9}));
    EXPECT_EQ(heard[1], (bytes{0x93, 62, 100}));
    EXPECT_EQ(lines_with("jack:second:in"), 1u);
}

// The JACK port MIDI IN comes from, unregistered and registered again: said once, then used
// again, its notes reaching MIDI OUT through thru.
struct sender_port {
    std::atomic<jack_port_t*> port{nullptr};
    std::atomic<int> note{-1};  // the note to send in the next cycle
};

int sender_process(jack_nframes_t frames, void* self) {
    auto* sender = static_cast<sender_port*>(self);
    jack_port_t* port = sender->port.load();
    if (port == nullptr) return 0;
    void* buffer = jack_port_get_buffer(port, frames);
    jack_midi_clear_buffer(buffer);
    const int note = sender->note.exchange(-1);
    if (note >= 0) {
        const jack_midi_data_t on[] = {0x90, static_cast<jack_midi_data_t>(note), 80};
        jack_midi_event_write(buffer, 0, on, sizeof on);
    }
    return 0;
}

TEST_F(JackOutputs, InputPortThatGoesAndComesBackIsSaidOnceAndUsedAgain) {
    kept_reports reports;
    devicefile::mpu_device device;
    ASSERT_EQ(device.open("jack:receivers:a"), NO_ERROR);
    sender_port sender;
    jack_client_t* keyboard = server_.open_client("keyboard", std::chrono::seconds(10));
    ASSERT_NE(keyboard, nullptr);
    jack_set_process_callback(keyboard, sender_process, &sender);
    jack_port_t* port = jack_port_register(keyboard, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    ASSERT_NE(port, nullptr);
    sender.port.store(port);
    ASSERT_EQ(jack_activate(keyboard), 0);
    ASSERT_EQ(set_outputs(device.hf, "jack:receivers:a\nin=jack:keyboard:out"), NO_ERROR);
    sender.note.store(60);
    ASSERT_TRUE(a_.heard.wait_for({0x90, 60, 80}));

    sender.port.store(nullptr);
    ASSERT_EQ(jack_port_unregister(keyboard, port), 0);
    ASSERT_TRUE(wait_for_line("MIDI IN jack:keyboard:out has gone"));
    port = jack_port_register(keyboard, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    ASSERT_NE(port, nullptr);
    sender.port.store(port);
    ASSERT_TRUE(wait_for_outputs(device.hf, "use jack:receivers:a\nuse in=jack:keyboard:out\n"));
    sender.note.store(62);
    EXPECT_TRUE(a_.heard.wait_for({0x90, 62, 80}));
    device.close();
    jack_client_close(keyboard);
    EXPECT_EQ(lines_with("jack:keyboard:out"), 1u);
}

TEST_F(JackOutputs, PortThatIsNotThereIsLeftOut) {
    devicehost::host host;
    ASSERT_EQ(host.open("jack:receivers:a,clock=virtual"), NO_ERROR);
    std::string reason;
    EXPECT_EQ(set_outputs(host.handle(), "jack:receivers:a\njack:nobody:here", &reason),
              mpu401::MPU_ERROR_NO_OUTPUT);
    EXPECT_NE(reason.find("jack:nobody:here"), std::string::npos) << reason;
    EXPECT_EQ(read_outputs(host.handle()).substr(0, 27), "use jack:receivers:a\nout sy");
    host.close();
}

}  // namespace
