// MIDI IN through the driver: the in= option, a source that cannot open, the thru stream on
// the virtual clock (a source of the test's own feeding it), and the real sources end to
// end: bytes written into a FIFO or a serial port, messages from an ALSA port, each seen
// again at MIDI OUT (midi_in_jack_test.cpp does the same for JACK).

#include "platform/mpu401/config.h"
#include "platform/mpu401/driver.h"
#include "platform/mpu401/device_core.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/source.h"
#include "platform/os/os.h"
#include "tests/mpu401/jack_server.h"
#include "tests/mpu401/midi_in_host.h"

#include <alsa/asoundlib.h>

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

using namespace midiintest;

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
    // Only the first colon parts name from argument: "alsa:20:0" gives "alsa" and "20:0", and a
    // path keeps its own colons.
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
        // The message is built only on failure, when there is at least one warning, so front()
        // never meets an empty list.
        EXPECT_TRUE(warnings.empty()) << r.name << ": " << warnings.front();
        ASSERT_EQ(config.midi_in.has_value(), r.has_source) << r.name;
        // The checks below read through the optional, which is empty in the row without a source.
        if (!r.has_source) continue;
        EXPECT_EQ(config.midi_in->name, r.source) << r.name;
        EXPECT_EQ(config.midi_in->argument, r.argument) << r.name;
        // Holds for the rows that name no sink at all as well, such as "in=rawmidi:/tmp/a:b": one
        // sink is expected there too.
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
    // Two kinds of failure: a name nobody registered is a bad parameter, while a known source that
    // cannot open counts as a file not found. The list of valid names ends in probe because the
    // test's own kind is registered before main.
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
    // The message is only predictable where the sequencer device is absent; with it present, the
    // open could succeed.
    if (access("/dev/snd/seq", F_OK) != 0) {
        rows.push_back({"null,in=alsa", ERROR_FILE_NOT_FOUND,
                        "MPU401: cannot open MIDI IN source alsa: cannot open ALSA sequencer: No "
                        "such file or directory (no /dev/snd/seq: load the snd-seq kernel module)\n"});
    }
    // The process id keeps the name from matching a JACK server that is really running, so the
    // connection has to fail. The variable is set for this scope only.
    const std::string absent_server = "tarnelio-absent-" + std::to_string(getpid());
    jacktest::scoped_env server("JACK_DEFAULT_SERVER", absent_server);
    rows.push_back({"null,in=jack", ERROR_FILE_NOT_FOUND,
                    "MPU401: cannot open MIDI IN source jack: cannot connect to JACK server: no "
                    "JACK server named " + absent_server +
                        " is running (start one with jackd or qjackctl)\n"});
    // A new device for each row, with stderr compared as a whole: a second line, or one missing,
    // fails the row just as a wrong wording does.
    for (const row& r : rows) {
        mpu_device device;
        testing::internal::CaptureStderr();
        EXPECT_EQ(device.open(r.config), r.code) << r.config;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.said) << r.config;
    }
    // The smf sink is named ahead of in=probe:fail in its row, so this shows that the refusal of
    // the source leaves no capture file behind.
    EXPECT_FALSE(fs::exists(capture)) << "the sinks of a failed open leave nothing";
    mpu_device device;
    EXPECT_EQ(device.open("null,clock=virtual,in=probe"), NO_ERROR) << "a failed open leaves it free";
}

TEST(MidiInOpen, HelpListsTheSources) {
    mpu_device device;
    testing::internal::CaptureStdout();
    // Asking for help prints to stdout and still does not open the device, so any error code will
    // do here.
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
    // One track is active, so the device has one request at a time to make and each read() below
    // expects a single 0xF0.
    ASSERT_EQ(device.command_data(mpu401::CMD_ACTIVE_TRACKS, {0x01}), NO_ERROR);
    ASSERT_EQ(device.command(mpu401::CMD_CLEAR_PLAY_COUNTERS), NO_ERROR);
    ASSERT_EQ(device.command(mpu401::CMD_START_PLAY), NO_ERROR);
    ASSERT_EQ(device.read(), bytes{0xF0});
    // The first byte is the time in ticks to wait before the message, here 10. At 5 ms a tick the
    // event falls at 50 ms, and the 20 ticks of the next one bring the song to 150 ms.
    ASSERT_EQ(device.write({10, 0x91, 48, 80}), NO_ERROR);  // 10 ticks: 50 ms
    ASSERT_EQ(device.read(), bytes{0xF0});                  // device time jumped to 50 ms
    // The status comes from the first feed: 0x90 still applies to 62 and 100, although the song
    // has sent a 0x91 to MIDI OUT in between. 0xFE and 0xF8 fall inside the message without
    // breaking it and do not come through.
    feed({0xFE, 62, 0xF8, 100});  // running status, with active sensing and a clock in it
    ASSERT_EQ(device.write({20, 0x81, 48, 0}), NO_ERROR);
    ASSERT_EQ(device.read(), bytes{0xF0});  // 150 ms
    // One status with two pairs of data bytes, which become two messages: 0x80 60 0 and 0x80 62 0.
    feed({0x80, 60, 0, 62, 0});
    ASSERT_EQ(device.write({0, mpu401::MARK_DATA_END}), NO_ERROR);
    ASSERT_EQ(device.read(), bytes{mpu401::MARK_ALL_END});
    device.close();
    // At equal times the order is that of arrival: the song's 48 was out before 62 was fed. Every
    // note has had its note off by the end, so the close adds nothing to the list.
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
    // Note 60 arrives while thru is off and must leave no trace: neither its note on nor, at the
    // close, a note off for it.
    feed({0x90, 60, 100});
    ASSERT_EQ(device.command(mpu401::CMD_THRU_ON), NO_ERROR);
    feed({0x90, 62, 100});
    device.close();
    // Only 62 reached MIDI OUT, so only 62 is silenced. Both entries are at 0 because nothing was
    // played to move the virtual clock on.
    EXPECT_EQ(captured(capture),
              (std::vector<heard>{{0, {0x90, 62, 100}},
                                  {0, {0x80, 62, mpu401::SILENCE_RELEASE_VELOCITY}}}));
}

// ---------------------------------------------------------------------------------------
// The real sources, end to end on the real clock.

// A FIFO in a folder of its own, removed with it.
struct fifo_dir {
    fs::path folder;
    std::string path;
    fifo_dir() {
        // mkdtemp writes the final name over the X characters, so it needs a string it may change.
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
    // Without a reader the non-blocking open fails at once with ENXIO, so a source that does not
    // hold the FIFO shows up here as a failure instead of a hang.
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    // Writes this small go into a FIFO whole or not at all, so a message is split only where the
    // test splits it.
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
    // From the first write only 0x90 60 100 is complete. The trailing 64 is the first data byte of
    // a note under running status and has to wait for its velocity.
    ASSERT_TRUE(arrivals().wait_for(1));
    // After the clock byte, 100 completes the pending note as 0x90 64 100. Then come 0xC1 5, 0x80
    // 60 0 and, again by running status, 0x80 64 0, which makes five messages in all.
    write_fifo(fifo.path, {0xF8, 100, 0xC1, 5, 0x80, 60, 0, 64, 0, 0xFE});
    ASSERT_TRUE(arrivals().wait_for(5)) << arrivals().taken().size() << " of 5 came through";
    device.close();
    const std::vector<heard> heard_back = captured(capture);
    const std::vector<bytes> expected = {
        {0x90, 60, 100}, {0x90, 64, 100}, {0xC1, 5}, {0x80, 60, 0}, {0x80, 64, 0}};
    ASSERT_EQ(heard_back.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(heard_back[i].data, expected[i]) << "message " << i;
        // On the real clock the exact times are unknown, so only their order is checked: no
        // message may be stamped before the one ahead of it.
        if (i > 0) {
            EXPECT_GE(heard_back[i].time_us, heard_back[i - 1].time_us) << "message " << i;
        }
    }
}

// A pseudo-terminal stands in for a serial port. Cooked, its line discipline would hold
// the bytes back for a newline, turn 0x0D into one and take 0x7F for an erase.
TEST(MidiInRawmidi, SerialPortIsReadRaw) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int controller = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller, 0);
    // Access has to be granted and the other end unlocked before the driver can open it by name.
    ASSERT_EQ(grantpt(controller), 0);
    ASSERT_EQ(unlockpt(controller), 0);
    const std::string port = ptsname(controller);
    mpu_device device;
    ASSERT_EQ(device.open("arrivals,in=rawmidi:" + port), NO_ERROR);
    // A whole note on whose two data bytes are the ones cooked mode would change, with no newline
    // to release them.
    const bytes message = {0x90, 0x0D, 0x7F};
    ASSERT_EQ(::write(controller, message.data(), message.size()), ssize_t(message.size()));
    ASSERT_TRUE(arrivals().wait_for(1)) << "the bytes were held back";
    EXPECT_EQ(arrivals().taken().front().data, message);
    // The driver lets go of the port first; closing the controller before that would hang up the
    // line under a source still reading it.
    device.close();
    ::close(controller);
}

TEST(MidiInAlsa, MessagesFromASequencerPortPlayThrough) {
    if (access("/dev/snd/seq", F_OK) != 0)
        GTEST_SKIP() << "no /dev/snd/seq (the snd-seq kernel module is not loaded)";
    snd_seq_t* raw = nullptr;
    ASSERT_GE(snd_seq_open(&raw, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
    // Closes the sequencer on each way out, including a failed assertion. Declared before the
    // device, it is also destroyed after it.
    std::unique_ptr<snd_seq_t, int (*)(snd_seq_t*)> seq(raw, snd_seq_close);
    snd_seq_set_client_name(raw, "tarnelio-test-keyboard");
    // Both capabilities are needed: they let another client read from the port and subscribe to
    // it, which is how the driver gets the events.
    const int port = snd_seq_create_simple_port(raw, "keys",
                                                SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    ASSERT_GE(port, 0);
    // The client and port numbers in the form the in=alsa: argument takes, for example "128:0".
    const std::string sender = std::to_string(snd_seq_client_id(raw)) + ":" + std::to_string(port);

    const std::string capture = temp_path("alsa_thru.mid");
    mpu_device device;
    ASSERT_EQ(device.open("smf:" + capture + ",arrivals,in=alsa:" + sender), NO_ERROR);
    // Clears the event before set() fills it in, since clearing afterwards would wipe the message.
    // The event goes to whoever subscribed to the port, past any queue and without waiting in an
    // output buffer.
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
    // Sent between the two notes to show that active sensing is dropped: the capture below must
    // hold exactly two messages.
    send([](snd_seq_event_t& e) { e.type = SND_SEQ_EVENT_SENSING; });
    send([](snd_seq_event_t& e) { snd_seq_ev_set_noteoff(&e, 2, 60, 0); });
    ASSERT_TRUE(arrivals().wait_for(2));
    device.close();
    const std::vector<heard> heard_back = captured(capture);
    ASSERT_EQ(heard_back.size(), 2u);
    // The sequencer counts channels from 0, so channel 2 goes into the low nibble of the status:
    // 0x90 | 2 is 0x92, and the note off is 0x82.
    EXPECT_EQ(heard_back[0].data, (bytes{0x92, 60, 100}));
    EXPECT_EQ(heard_back[1].data, (bytes{0x82, 60, 0}));
}

}  // namespace
