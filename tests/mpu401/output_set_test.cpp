// MIDI OUT's sinks and MIDI IN's source replaced while a song plays (category 0x81, 0x25 and
// 0x26), through FIFOs read by the test and an ALSA sequencer port: an output added hears
// each channel's state before the song's next note, one removed gets All Notes Off and hears
// nothing after, one kept plays on; a port that is not there is left out while the rest
// applies; a line of no known kind changes nothing; an output whose far end goes is said
// once, and used again once it is back. Linked with mpu401_driver: the driver is registered
// before main.

#include "tests/mpu401/output_set_host.h"

#include <alsa/asoundlib.h>

namespace {

using namespace outputset;
namespace fs = std::filesystem;
using devicehost::host_event;
using bytes = std::vector<uint8_t>;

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

}  // namespace
