// A MIDI keyboard played into the program's own window: its bytes go into a FIFO that the
// software MPU-401 reads as MIDI IN (in=rawmidi), MIDI OUT goes into another FIFO that a
// thread of the test reads, as a receiver at the far end of a cable would. The keyboard's
// notes light the piano and go dark again, while a file plays or not; MIDI OUT carries the
// keyboard's messages and the file's whole, each with its own status, a note never inside
// the file's system exclusive, and none of the keyboard's clock or active sensing. Every
// wait is for a state.
#include "playing_window.h"

#include "mpu/mpu.h"
#include "tests/support/smf_file.h"
#include "ui/keyboard_view.h"
#include "ui/note_lights.h"

#include <QImage>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr int WAIT_MS = 20000;

// What a receiver reads off the MIDI OUT byte stream: whole messages (running status
// followed), and what no well-formed stream has.
struct wire_reading {
    std::vector<bytes> messages;
    std::vector<std::string> faults;
    size_t realtime = 0;  // clock, active sensing and the rest, anywhere
};

size_t ChannelDataLength(uint8_t status)
{
    return (status & 0xE0) == 0xC0 ? 1 : 2;
}

wire_reading ReadWire(const bytes& wire)
{
    wire_reading r;
    bytes message;
    uint8_t running = 0;
    bool sysex = false;
    auto fault = [&](const std::string& what, size_t at) {
        r.faults.push_back(what + " at byte " + std::to_string(at));
    };
    for (size_t i = 0; i < wire.size(); ++i) {
        const uint8_t b = wire[i];
        if (b >= 0xF8) {
            ++r.realtime;
            continue;
        }
        if (sysex) {
            if (b < 0x80) {
                message.push_back(b);
                continue;
            }
            if (b != 0xF7)
                fault("a status byte inside a system exclusive", i);
            message.push_back(0xF7);
            r.messages.push_back(message);
            message.clear();
            sysex = false;
            if (b == 0xF7)
                continue;
        }
        if (b == 0xF0) {
            if (!message.empty())
                fault("a message cut short", i);
            message = {b};
            sysex = true;
            running = 0;
            continue;
        }
        if (b >= 0x80) {
            if (!message.empty())
                fault("a message cut short", i);
            message = {b};
            running = b < 0xF0 ? b : 0;
            continue;
        }
        if (message.empty()) {
            if (running == 0) {
                fault("a data byte with no status", i);
                continue;
            }
            message = {running};
        }
        message.push_back(b);
        if (message.size() == 1 + ChannelDataLength(message[0])) {
            r.messages.push_back(message);
            message.clear();
        }
    }
    return r;
}

// Everything MIDI OUT wrote into its FIFO, read by a thread from before the output opens to
// the end of the program. A hook, when set, is called on that thread at the first 0xF0 read
// after it was set, so that the keyboard can play in the middle of a system exclusive.
class MidiOutReader {
public:
    bool Start(const std::string& path)
    {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop()
    {
        reading_.store(false);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bytes Wire()
    {
        std::lock_guard guard(lock_);
        return wire_;
    }
    void OnSysExStart(std::function<void()> hook)
    {
        std::lock_guard guard(lock_);
        hook_ = std::move(hook);
    }

private:
    void Run()
    {
        while (reading_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1)
                continue;
            uint8_t buffer[4096];
            const ssize_t count = read(fd_, buffer, sizeof buffer);
            if (count <= 0)
                continue;
            std::function<void()> hook;
            {
                std::lock_guard guard(lock_);
                wire_.insert(wire_.end(), buffer, buffer + count);
                if (hook_ && std::find(buffer, buffer + count, 0xF0) != buffer + count)
                    hook = std::exchange(hook_, nullptr);
            }
            if (hook)
                hook();
        }
    }

    int fd_ = -1;
    std::atomic<bool> reading_{true};
    std::thread thread_;
    std::mutex lock_;
    bytes wire_;
    std::function<void()> hook_;
};

// The keyboard's end of the MIDI IN FIFO.
class Keyboard {
public:
    void Open(const std::string& path) { path_ = path; }
    // Writes the bytes as one piece; the source holds the FIFO open, so this never blocks.
    bool Play(const bytes& data)
    {
        if (fd_ < 0)
            fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0 && write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

MidiOutReader midiOut;
Keyboard keyboard;
// Set by the reader's hook, which may still run as a failed case ends.
std::atomic<bool> pressedInSysEx{false};

// Before any suite opens the output path: MIDI IN from one FIFO, MIDI OUT into another, on
// the real-time clock.
class KeyboardFifos : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string dir = std::getenv("TEST_TMPDIR");
        const std::string in = dir + "/keyboard.fifo", out = dir + "/midi-out.fifo";
        for (const std::string& path : {in, out}) {
            unlink(path.c_str());
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        }
        ASSERT_TRUE(midiOut.Start(out));
        keyboard.Open(in);
        setenv("TARNELIO_MIDI_OUT", ("rawmidi:" + out + ",in=rawmidi:" + in).c_str(), 1);
    }
    void TearDown() override
    {
        keyboard.Close();
        midiOut.Stop();
    }
};
const auto* keyboardFifos = ::testing::AddGlobalTestEnvironment(new KeyboardFifos);

std::string Listed(const wire_reading& r)
{
    std::string text;
    char hex[4];
    for (const bytes& m : r.messages) {
        for (uint8_t b : m) {
            std::snprintf(hex, sizeof hex, "%02X ", b);
            text += hex;
        }
        text += "| ";
    }
    return text;
}

BYTE Held(int channel)
{
    return static_cast<BYTE>(channel | MPU_KEY_HELD);
}

class MidiKeyboard : public playing_window::PlayingWindow {
protected:
    void TearDown() override
    {
        midiOut.OnSysExStart(nullptr);
        PlayingWindow::TearDown();
    }

    // The messages MIDI OUT carried on one channel (0..15), in order.
    static std::vector<bytes> OnChannel(const wire_reading& r, int channel)
    {
        std::vector<bytes> out;
        for (const bytes& m : r.messages)
            if (m[0] < 0xF0 && (m[0] & 0x0F) == channel)
                out.push_back(m);
        return out;
    }
    // Waits until MIDI OUT has carried at least `count` messages on the channel.
    static ::testing::AssertionResult Carried(int channel, size_t count)
    {
        if (QTest::qWaitFor([&] { return OnChannel(ReadWire(midiOut.Wire()), channel).size() >= count; }, WAIT_MS))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "MIDI OUT carried "
                                             << OnChannel(ReadWire(midiOut.Wire()), channel).size() << " of " << count
                                             << " messages on channel " << channel + 1;
    }
    static QRgb Pixel(LONG x, LONG y)
    {
        const QImage* image = pm::backing_image(hwndClient);
        return image->pixel(x, image->height() - 1 - y) & 0xFFFFFF;
    }
    // Waits until white key `note` is in state (0: dark) and its face shows it.
    static ::testing::AssertionResult Shows(int note, BYTE state)
    {
        const int k = note - BASE_NOTE;
        const LONG x = static_cast<LONG>(static_cast<double>(keyUnit) * keyTable[k].xFactor) +
                       static_cast<LONG>(keyUnit) / 2;
        const LONG y = KeyboardHeight() / 5;
        const QRgb want = state == 0 ? 0xFFFFFF : KeyLightColour(state, false);
        if (QTest::qWaitFor([&] { return litKeys[note] == state && Pixel(x, y) == want; }, WAIT_MS))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "key " << note << " is " << int(litKeys[note]) << " and shows "
                                             << std::hex << Pixel(x, y) << ", not " << int(state) << " in " << want;
    }
};

// With nothing playing: a note-on lights its key in its channel's colour and the note-off
// (running status, velocity 0) darkens it; the keyboard's clock and active sensing, also
// inside a message, reach no output, and the messages come out whole.
TEST_F(MidiKeyboard, ANoteLightsItsKeyAndItsReleaseDarkensIt)
{
    ASSERT_TRUE(showNotes);
    const size_t before = OnChannel(ReadWire(midiOut.Wire()), 1).size();
    ASSERT_TRUE(keyboard.Play({0xFE, 0x91, 0x3C, 0x64}));
    EXPECT_TRUE(Shows(60, Held(1)));
    ASSERT_TRUE(keyboard.Play({0xF8, 0x3C, 0xFE, 0x00}));
    EXPECT_TRUE(Shows(60, 0));

    // A second of a keyboard's clock at 120 bpm and its active sensing, many times over,
    // then a note to know that all of it has been through the device.
    bytes chatter;
    for (int i = 0; i < 2000; ++i)
        chatter.push_back(i % 8 == 0 ? 0xFE : 0xF8);
    ASSERT_TRUE(keyboard.Play(chatter));
    ASSERT_TRUE(keyboard.Play({0x91, 0x3E, 0x64, 0xF8, 0x3E, 0x00}));
    ASSERT_TRUE(Carried(1, before + 4));
    const wire_reading r = ReadWire(midiOut.Wire());
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.realtime, 0u) << "the keyboard's real-time bytes reached MIDI OUT";
    const std::vector<bytes> played = OnChannel(r, 1);
    EXPECT_EQ(std::vector<bytes>(played.begin() + static_cast<long>(before), played.end()),
              (std::vector<bytes>{{0x91, 0x3C, 0x64}, {0x91, 0x3C, 0x00}, {0x91, 0x3E, 0x64}, {0x91, 0x3E, 0x00}}));
}

// While a song plays on channel 1, a chord from the keyboard on channel 3 in running status
// lights its keys and sounds through the song's notes, and its release darkens them: both
// streams reach MIDI OUT whole, the song's notes between the keyboard's.
TEST_F(MidiKeyboard, AChordSoundsAndLightsWhileASongPlays)
{
    OpenChosenFile(playing_window::LongSong());
    ASSERT_NE(midiFile, nullptr);
    Command(IDM_PLAY);
    const size_t song_before = OnChannel(ReadWire(midiOut.Wire()), 0).size();
    ASSERT_TRUE(Carried(0, song_before + 1)) << "the song plays";
    const size_t chord_before = OnChannel(ReadWire(midiOut.Wire()), 2).size();

    ASSERT_TRUE(keyboard.Play({0x92, 0x30, 0x64, 0x34, 0x64, 0x37, 0x64}));  // C3, E3, G3
    for (int note : {48, 52, 55})
        EXPECT_TRUE(Shows(note, Held(2)));
    EXPECT_TRUE(Playing());
    // Two of the song's messages more, the chord still held.
    const size_t song_during = OnChannel(ReadWire(midiOut.Wire()), 0).size();
    ASSERT_TRUE(Carried(0, song_during + 2));
    for (int note : {48, 52, 55})
        EXPECT_EQ(litKeys[note], Held(2)) << note;

    ASSERT_TRUE(keyboard.Play({0x30, 0x00, 0x34, 0x00, 0x37, 0x00}));
    for (int note : {48, 52, 55})
        EXPECT_TRUE(Shows(note, 0));
    EXPECT_TRUE(Playing());
    ASSERT_TRUE(Carried(2, chord_before + 6));

    const wire_reading r = ReadWire(midiOut.Wire());
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    const std::vector<bytes> chord = OnChannel(r, 2);
    EXPECT_EQ(std::vector<bytes>(chord.begin() + static_cast<long>(chord_before), chord.end()),
              (std::vector<bytes>{{0x92, 0x30, 0x64}, {0x92, 0x34, 0x64}, {0x92, 0x37, 0x64},
                                  {0x92, 0x30, 0x00}, {0x92, 0x34, 0x00}, {0x92, 0x37, 0x00}}));
    // The song's notes, each whole: keys 60 to 71, struck at 90 and released at 0.
    const std::vector<bytes> song = OnChannel(r, 0);
    for (size_t i = song_before; i < song.size(); ++i) {
        const bytes& m = song[i];
        if ((m[0] & 0xE0) != 0x80)
            continue;
        EXPECT_TRUE(m[1] >= 60 && m[1] <= 71 && (m[2] == 90 || m[2] == 0))
            << "song message " << i << ": " << std::hex << int(m[0]) << " " << int(m[1]) << " " << int(m[2]);
    }
    // The song went on between the keyboard's chord and its release.
    size_t first_off = 0, last_on = 0, index = 0;
    for (const bytes& m : r.messages) {
        if (m == bytes{0x92, 0x37, 0x64})
            last_on = index;
        if (m == bytes{0x92, 0x30, 0x00})
            first_off = index;
        ++index;
    }
    size_t between = 0;
    for (size_t i = last_on + 1; i < first_off; ++i)
        between += (r.messages[i][0] & 0x0F) == 0 ? 1 : 0;
    EXPECT_GE(between, 2u);
}

// The song's system exclusive comes in two parts, 50 ms apart; a key pressed the moment the
// first part is on the wire leaves after the second, so the message stays whole.
TEST_F(MidiKeyboard, ANoteNeverLandsInsideTheSongsSystemExclusive)
{
    testsupport::smf_track track;
    track.events.push_back({12, {0xF0, 0x41, 0x10, 0x42}});                          // no 0xF7 yet
    track.events.push_back({24, {0xF7, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}});  // the rest
    track.events.push_back({48, {0x90, 0x3B, 90}});
    track.events.push_back({72, {0x80, 0x3B, 0}});
    const std::string path = playing_window::TestFile("sysex_in_parts.mid");
    testsupport::write_file(path, testsupport::smf_build(0, 120, {track}));

    // What MIDI OUT carries from here on.
    const long start = static_cast<long>(ReadWire(midiOut.Wire()).messages.size());
    pressedInSysEx.store(false);
    midiOut.OnSysExStart([] { pressedInSysEx.store(keyboard.Play({0x93, 0x48, 0x64})); });
    OpenChosenFile(path);
    ASSERT_NE(midiFile, nullptr);
    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor([] { return pressedInSysEx.load(); }, WAIT_MS))
        << "the first part never reached MIDI OUT";
    // The song's note, after the system exclusive, and the key.
    auto carried = [&](const bytes& message) {
        const wire_reading r = ReadWire(midiOut.Wire());
        return std::find(r.messages.begin() + start, r.messages.end(), message) != r.messages.end();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return carried({0x90, 0x3B, 90}) && carried({0x93, 0x48, 0x64}); }, WAIT_MS))
        << Listed(ReadWire(midiOut.Wire()));
    ASSERT_TRUE(keyboard.Play({0x93, 0x48, 0x00}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return carried({0x93, 0x48, 0x00}); }, WAIT_MS));

    const wire_reading r = ReadWire(midiOut.Wire());
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    const bytes sysex = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
    const auto whole = std::find(r.messages.begin() + start, r.messages.end(), sysex);
    ASSERT_NE(whole, r.messages.end()) << "the system exclusive did not come out whole: " << Listed(r);
    const auto key = std::find(r.messages.begin() + start, r.messages.end(), bytes{0x93, 0x48, 0x64});
    ASSERT_NE(key, r.messages.end());
    EXPECT_GT(key, whole) << "the key left before the end of the system exclusive";
}

}  // namespace
