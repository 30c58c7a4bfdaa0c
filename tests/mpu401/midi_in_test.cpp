// MIDI IN through the driver: the in= option, a source that cannot open, the thru stream on
// the virtual clock (a source of the test's own feeding it), and the real sources end to
// end: bytes written into a FIFO, events from a JACK client, messages from an ALSA port, each
// seen again in an smf: capture of MIDI OUT.

#include "platform/mpu401/config.h"
#include "platform/mpu401/driver.h"
#include "platform/mpu401/device_core.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/source.h"
#include "platform/os/os.h"
#include "tests/mpu401/jack_server.h"
#include "tests/support/smf_file.h"

#include <alsa/asoundlib.h>
#include <jack/midiport.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

constexpr auto ARRIVAL_LIMIT = 10s;

int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string temp_path(const std::string& name) {
    const std::string path = (fs::path(testing::TempDir()) / name).string();
    fs::remove(path);
    return path;
}

// ---------------------------------------------------------------------------------------
// A sink that keeps what it is handed, for waiting until MIDI IN has come through.

struct arrival {
    int64_t due_ns;
    bytes data;
};

struct arrival_log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<arrival> got;
    int64_t open_instant_ns = 0;

    bool wait_for(size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, ARRIVAL_LIMIT, [&] { return got.size() >= count; });
    }
    std::vector<arrival> taken() {
        std::lock_guard guard(lock);
        return got;
    }
};

arrival_log& arrivals() {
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

probe_line& probe() {
    static probe_line line;
    return line;
}

struct probe_source : mpu401::source {
    ~probe_source() override {
        std::lock_guard guard(probe().lock);
        probe().deliver = nullptr;
    }
};

void feed(const bytes& data) {
    std::lock_guard guard(probe().lock);
    ASSERT_TRUE(probe().deliver) << "no probe source is open";
    probe().deliver(data.data(), data.size(), monotonic_now_ns());
}

const bool kinds_registered = [] {
    mpu401::register_sink_kind(
        {"arrivals", "arrivals", "what the test waits for",
         [](const std::string&, const mpu401::sink_context& context,
            std::string&) -> std::unique_ptr<mpu401::sink> {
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

struct mpu_device {
    HFILE hf = 0;

    APIRET open(const std::string& config) {
        setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
        ULONG action = 0;
        return DosOpen("MPU401", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                       OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr);
    }
    void close() {
        if (hf != 0) DosClose(hf);
        hf = 0;
    }
    ~mpu_device() { close(); }

    APIRET command(uint8_t command) {
        return DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_COMMAND, command, nullptr, 0, nullptr,
                           nullptr, 0, nullptr);
    }
    APIRET command_data(uint8_t command, bytes data) {
        uint16_t count = static_cast<uint16_t>(data.size());
        ULONG params_len = count;
        ULONG data_len = sizeof(count);
        return DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_COMMAND, command, data.data(), count,
                           &params_len, &count, sizeof(count), &data_len);
    }
    APIRET write(const bytes& data) {
        ULONG moved = 0;
        return DosWrite(hf, data.data(), static_cast<ULONG>(data.size()), &moved);
    }
    bytes read() {
        bytes data(1);
        ULONG actual = 0;
        DosRead(hf, data.data(), 1, &actual);
        data.resize(actual);
        return data;
    }
};

// The channel messages of a capture, each with its time in us.
struct heard {
    double time_us;
    bytes data;
    bool operator==(const heard&) const = default;
};

std::ostream& operator<<(std::ostream& out, const heard& h) {
    out << "{" << h.time_us << " us:";
    for (uint8_t b : h.data) out << " " << std::hex << int(b) << std::dec;
    return out << "}";
}

std::vector<heard> captured(const std::string& path) {
    std::string error;
    const auto messages = testsupport::channel_messages(testsupport::smf_read_timed(path, &error));
    EXPECT_TRUE(error.empty()) << path << ": " << error;
    std::vector<heard> out;
    for (const auto& message : messages) out.push_back({message.time_us, message.bytes});
    return out;
}

// ---------------------------------------------------------------------------------------
// The option

TEST(MidiInConfig, InNamesTheSource) {
    struct row {
        const char* name;
        const char* text;
        bool has_source;
        const char* source;
        const char* argument;
    };
    const row rows[] = {
        {"none by default", "null", false, "", ""},
        {"a name alone", "null,in=jack", true, "jack", ""},
        {"name and argument", "in=alsa:20:0,null", true, "alsa", "20:0"},
        {"a path with a colon", "in=rawmidi:/tmp/a:b", true, "rawmidi", "/tmp/a:b"},
        {"the last one counts", "in=jack,in=rawmidi:/dev/midi1", true, "rawmidi", "/dev/midi1"},
    };
    for (const row& r : rows) {
        mpu401::driver_config config;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(mpu401::parse_config(r.text, config, warnings, error)) << r.name << ": " << error;
        EXPECT_TRUE(warnings.empty()) << r.name << ": " << warnings.front();
        ASSERT_EQ(config.midi_in.has_value(), r.has_source) << r.name;
        if (!r.has_source) continue;
        EXPECT_EQ(config.midi_in->name, r.source) << r.name;
        EXPECT_EQ(config.midi_in->argument, r.argument) << r.name;
        EXPECT_EQ(config.sinks.size(), 1u) << r.name << ": in= is not a sink";
    }
}

TEST(MidiInOpen, ASourceThatCannotOpenFailsTheOpenWithOneLine) {
    const std::string capture = temp_path("never.mid");
    struct row {
        std::string config;
        APIRET code;
        std::string said;
    };
    std::vector<row> rows = {
        {"null,in=keyboard", ERROR_INVALID_PARAMETER,
         "MPU401: unknown MIDI IN source \"keyboard\" (valid: alsa, rawmidi, jack, probe)\n"},
        {"null,in=rawmidi", ERROR_FILE_NOT_FOUND,
         "MPU401: cannot open MIDI IN source rawmidi: rawmidi needs a device path or FIFO "
         "(in=rawmidi:/dev/snd/midiC1D0)\n"},
        {"null,in=rawmidi:/no/such/midi", ERROR_FILE_NOT_FOUND,
         "MPU401: cannot open MIDI IN source rawmidi: cannot open /no/such/midi: No such file or "
         "directory\n"},
        {"smf:" + capture + ",in=probe:fail", ERROR_FILE_NOT_FOUND,
         "MPU401: cannot open MIDI IN source probe: the probe refuses\n"},
    };
    if (access("/dev/snd/seq", F_OK) != 0) {
        rows.push_back({"null,in=alsa", ERROR_FILE_NOT_FOUND,
                        "MPU401: cannot open MIDI IN source alsa: cannot open ALSA sequencer: No "
                        "such file or directory (no /dev/snd/seq: load the snd-seq kernel module)\n"});
    }
    const std::string absent_server = "tarnelio-absent-" + std::to_string(getpid());
    jacktest::scoped_env server("JACK_DEFAULT_SERVER", absent_server);
    rows.push_back({"null,in=jack", ERROR_FILE_NOT_FOUND,
                    "MPU401: cannot open MIDI IN source jack: cannot connect to JACK server: no "
                    "JACK server named " + absent_server + " is running (start one with jackd or qjackctl)\n"});
    for (const row& r : rows) {
        mpu_device device;
        testing::internal::CaptureStderr();
        EXPECT_EQ(device.open(r.config), r.code) << r.config;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.said) << r.config;
    }
    EXPECT_FALSE(fs::exists(capture)) << "the sinks of a failed open leave nothing";
    mpu_device device;
    EXPECT_EQ(device.open("null,clock=virtual,in=probe"), NO_ERROR) << "a failed open leaves it free";
}

TEST(MidiInOpen, HelpListsTheSources) {
    mpu_device device;
    testing::internal::CaptureStdout();
    EXPECT_NE(device.open("help"), NO_ERROR);
    const std::string listed = testing::internal::GetCapturedStdout();
    for (const char* word : {"in=SOURCE", "MIDI IN sources", "alsa[:SENDER]", "rawmidi:PATH",
                             "jack[:PORT]", "tarnelio-in:midi_in"}) {
        EXPECT_NE(listed.find(word), std::string::npos) << word << " in:\n" << listed;
    }
}

// ---------------------------------------------------------------------------------------
// The driver on the virtual clock: what comes in arrives at the device time of the moment.

TEST(MidiInVirtualClock, ThruJoinsTheSongAtTheDeviceTimeOfItsArrival) {
    const std::string capture = temp_path("thru.mid");
    mpu_device device;
    ASSERT_EQ(device.open("smf:" + capture + ",clock=virtual,in=probe"), NO_ERROR);
    feed({0x90, 60, 100});  // before play: device time 0
    ASSERT_EQ(device.command_data(mpu401::CMD_ACTIVE_TRACKS, {0x01}), NO_ERROR);
    ASSERT_EQ(device.command(mpu401::CMD_CLEAR_PLAY_COUNTERS), NO_ERROR);
    ASSERT_EQ(device.command(mpu401::CMD_START_PLAY), NO_ERROR);
    ASSERT_EQ(device.read(), bytes{0xF0});
    ASSERT_EQ(device.write({10, 0x91, 48, 80}), NO_ERROR);  // 10 ticks: 50 ms
    ASSERT_EQ(device.read(), bytes{0xF0});                  // device time jumped to 50 ms
    feed({0xFE, 62, 0xF8, 100});  // running status, with active sensing and a clock in it
    ASSERT_EQ(device.write({20, 0x81, 48, 0}), NO_ERROR);
    ASSERT_EQ(device.read(), bytes{0xF0});  // 150 ms
    feed({0x80, 60, 0, 62, 0});
    ASSERT_EQ(device.write({0, mpu401::MARK_DATA_END}), NO_ERROR);
    ASSERT_EQ(device.read(), bytes{mpu401::MARK_ALL_END});
    device.close();
    EXPECT_EQ(captured(capture), (std::vector<heard>{{0, {0x90, 60, 100}},
                                                     {50'000, {0x91, 48, 80}},
                                                     {50'000, {0x90, 62, 100}},
                                                     {150'000, {0x81, 48, 0}},
                                                     {150'000, {0x80, 60, 0}},
                                                     {150'000, {0x80, 62, 0}}}));
}

TEST(MidiInVirtualClock, ThruOffKeepsMidiInOffMidiOutAndCloseSilencesWhatCameIn) {
    const std::string capture = temp_path("thru_off.mid");
    mpu_device device;
    ASSERT_EQ(device.open("smf:" + capture + ",clock=virtual,in=probe"), NO_ERROR);
    ASSERT_EQ(device.command(mpu401::CMD_THRU_OFF), NO_ERROR);
    feed({0x90, 60, 100});
    ASSERT_EQ(device.command(mpu401::CMD_THRU_ON), NO_ERROR);
    feed({0x90, 62, 100});
    device.close();
    EXPECT_EQ(captured(capture),
              (std::vector<heard>{{0, {0x90, 62, 100}}, {0, {0x80, 62, mpu401::SILENCE_RELEASE_VELOCITY}}}));
}

// ---------------------------------------------------------------------------------------
// The real sources, end to end on the real clock.

// A FIFO in a folder of its own, removed with it.
struct fifo_dir {
    fs::path folder;
    std::string path;
    fifo_dir() {
        std::string pattern = testing::TempDir() + "midi-in-test-XXXXXX";
        folder = mkdtemp(pattern.data());
        path = (folder / "keyboard").string();
        if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
    }
    ~fifo_dir() { fs::remove_all(folder); }
};

void write_fifo(const std::string& path, const bytes& data) {
    // The source holds the FIFO open for reading, so this open does not wait.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ::close(fd);
}

TEST(MidiInRawmidi, BytesWrittenIntoAFifoPlayThroughToTheCapture) {
    fifo_dir fifo;
    const std::string capture = temp_path("fifo_thru.mid");
    mpu_device device;
    ASSERT_EQ(device.open("smf:" + capture + ",arrivals,in=rawmidi:" + fifo.path), NO_ERROR);
    // Two writers one after the other (the first closing leaves the FIFO open for the
    // second), a message split between them, running status, clock and active sensing.
    write_fifo(fifo.path, {0xF8, 0x90, 60, 100, 0xFE, 64});
    ASSERT_TRUE(arrivals().wait_for(1));
    write_fifo(fifo.path, {0xF8, 100, 0xC1, 5, 0x80, 60, 0, 64, 0, 0xFE});
    ASSERT_TRUE(arrivals().wait_for(5)) << arrivals().taken().size() << " of 5 came through";
    device.close();
    const std::vector<heard> heard_back = captured(capture);
    const std::vector<bytes> expected = {
        {0x90, 60, 100}, {0x90, 64, 100}, {0xC1, 5}, {0x80, 60, 0}, {0x80, 64, 0}};
    ASSERT_EQ(heard_back.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(heard_back[i].data, expected[i]) << "message " << i;
        if (i > 0) {
            EXPECT_GE(heard_back[i].time_us, heard_back[i - 1].time_us) << "message " << i;
        }
    }
}

// A pseudo-terminal stands in for a serial port. Cooked, its line discipline would hold
// the bytes back for a newline, turn 0x0D into one and take 0x7F for an erase.
TEST(MidiInRawmidi, SerialPortIsReadRaw) {
    const int controller = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller, 0);
    ASSERT_EQ(grantpt(controller), 0);
    ASSERT_EQ(unlockpt(controller), 0);
    const std::string port = ptsname(controller);
    mpu_device device;
    ASSERT_EQ(device.open("arrivals,in=rawmidi:" + port), NO_ERROR);
    const bytes message = {0x90, 0x0D, 0x7F};
    ASSERT_EQ(::write(controller, message.data(), message.size()), ssize_t(message.size()));
    ASSERT_TRUE(arrivals().wait_for(1)) << "the bytes were held back";
    EXPECT_EQ(arrivals().taken().front().data, message);
    device.close();
    ::close(controller);
}

// A JACK client of the test's with the MIDI output "out": each armed cycle writes one
// batch of events at frame 0 and keeps that frame's time.
class midi_feeder {
public:
    bool open(const jacktest::server& server, std::string& why) {
        client_ = server.open_client("feeder", 10s);
        if (!client_) {
            why = "the JACK server " + server.name() + " did not come up";
            return false;
        }
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(
            client_, [](jack_nframes_t frames, void* self) {
                return static_cast<midi_feeder*>(self)->cycle(frames);
            },
            this);
        if (port_ == nullptr || jack_activate(client_) != 0) {
            why = "cannot set up the feeder client";
            return false;
        }
        return true;
    }
    ~midi_feeder() {
        if (client_) jack_client_close(client_);
    }
    // Sets the events before the next arm(); not while armed.
    void load(std::vector<bytes> events) { events_ = std::move(events); }
    void arm() { armed_.store(true, std::memory_order_release); }
    bool sent() const { return sent_us_.load(std::memory_order_acquire) != 0; }
    jack_time_t sent_us() const { return sent_us_.load(std::memory_order_acquire); }

private:
    int cycle(jack_nframes_t frames) {
        void* buffer = jack_port_get_buffer(port_, frames);
        jack_midi_clear_buffer(buffer);
        if (!armed_.exchange(false, std::memory_order_acq_rel)) return 0;
        for (const bytes& event : events_) jack_midi_event_write(buffer, 0, event.data(), event.size());
        sent_us_.store(jack_frames_to_time(client_, jack_last_frame_time(client_)),
                       std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<bytes> events_;
    std::atomic<bool> armed_{false};
    std::atomic<jack_time_t> sent_us_{0};
};

TEST(MidiInJack, EventsFromAJackPortPlayThroughStampedWithTheirFrame) {
    jacktest::server server;
    std::string why;
    const std::string name = "tarnelio-midi-in-" + std::to_string(getpid());
    const std::string log = testing::TempDir() + name + ".log";
    if (!server.start(name, 48000, 256, log, why)) GTEST_SKIP() << why;
    jacktest::scoped_env default_server("JACK_DEFAULT_SERVER", name);
    midi_feeder feeder;
    if (!feeder.open(server, why)) {
        // JACK keeps a registry of at most eight servers a machine.
        if (jacktest::log_says(log, "Too many servers already active"))
            GTEST_SKIP() << "jackd could not start: too many JACK servers already run on this machine";
        FAIL() << why;
    }
    feeder.load({{0x90, 60, 100}, {0xF8}, {0xFE}, {0xB0, 64, 127}});

    const std::string capture = temp_path("jack_thru.mid");
    mpu_device device;
    ASSERT_EQ(device.open("smf:" + capture + ",arrivals,in=jack:feeder:out"), NO_ERROR);
    feeder.arm();
    ASSERT_TRUE(arrivals().wait_for(2));
    const auto came = arrivals().taken();
    device.close();

    ASSERT_EQ(came.size(), 2u);
    EXPECT_EQ(came[0].data, (bytes{0x90, 60, 100}));
    EXPECT_EQ(came[1].data, (bytes{0xB0, 64, 127}));
    // The stamp is the frame's own time on JACK's clock, taken over to CLOCK_MONOTONIC;
    // only the two clocks' readings can part them, by microseconds.
    const int64_t jack_offset_ns = int64_t(jack_get_time()) * 1000 - monotonic_now_ns();
    const int64_t sent_device_ns =
        int64_t(feeder.sent_us()) * 1000 - jack_offset_ns - arrivals().open_instant_ns;
    EXPECT_NEAR(double(came[0].due_ns), double(sent_device_ns), 2e6);
    EXPECT_EQ(came[1].due_ns, came[0].due_ns) << "one frame, one stamp";
    // The capture has them at that stamp (to its microsecond), and the close silenced the
    // note and the pedal that came in.
    const std::vector<heard> heard_back = captured(capture);
    const std::vector<bytes> expected = {
        {0x90, 60, 100}, {0xB0, 64, 127}, {0x80, 60, mpu401::SILENCE_RELEASE_VELOCITY}, {0xB0, 64, 0}};
    ASSERT_EQ(heard_back.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(heard_back[i].data, expected[i]) << i;
    EXPECT_EQ(heard_back[0].time_us, double(came[0].due_ns / 1000));
}

TEST(MidiInAlsa, MessagesFromASequencerPortPlayThrough) {
    if (access("/dev/snd/seq", F_OK) != 0)
        GTEST_SKIP() << "no /dev/snd/seq (the snd-seq kernel module is not loaded)";
    snd_seq_t* raw = nullptr;
    ASSERT_GE(snd_seq_open(&raw, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
    std::unique_ptr<snd_seq_t, int (*)(snd_seq_t*)> seq(raw, snd_seq_close);
    snd_seq_set_client_name(raw, "tarnelio-test-keyboard");
    const int port = snd_seq_create_simple_port(raw, "keys",
                                                SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    ASSERT_GE(port, 0);
    const std::string sender = std::to_string(snd_seq_client_id(raw)) + ":" + std::to_string(port);

    const std::string capture = temp_path("alsa_thru.mid");
    mpu_device device;
    ASSERT_EQ(device.open("smf:" + capture + ",arrivals,in=alsa:" + sender), NO_ERROR);
    const auto send = [&](auto set) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        set(event);
        snd_seq_ev_set_source(&event, port);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        ASSERT_GE(snd_seq_event_output_direct(raw, &event), 0);
    };
    send([](snd_seq_event_t& e) { snd_seq_ev_set_noteon(&e, 2, 60, 100); });
    send([](snd_seq_event_t& e) { e.type = SND_SEQ_EVENT_SENSING; });
    send([](snd_seq_event_t& e) { snd_seq_ev_set_noteoff(&e, 2, 60, 0); });
    ASSERT_TRUE(arrivals().wait_for(2));
    device.close();
    const std::vector<heard> heard_back = captured(capture);
    ASSERT_EQ(heard_back.size(), 2u);
    EXPECT_EQ(heard_back[0].data, (bytes{0x92, 60, 100}));
    EXPECT_EQ(heard_back[1].data, (bytes{0x82, 60, 0}));
}

}  // namespace
