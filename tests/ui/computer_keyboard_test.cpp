// Playing the piano from the computer keyboard. The first suite sends the client WM_CHAR and
// WM_SETFOCUS as the windowing layer gives them and reads what reaches the output queue; the
// second types real Qt key events into the program's own window.
#include "keyboard_window.h"
#include "program_window.h"

#include "midi/decoder.h"
#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/controls.h"
#include "platform/pm/resources.h"
#include "ui/computer_keyboard.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// "on 0 60 127", "off 0 60", "program 0 5": what was queued, in order.
Strings Describe(const std::vector<QueueEntry>& entries)
{
    Strings out;
    for (const QueueEntry& e : entries) {
        // Byte 0 is not looked at: the MIDI message starts at bytes[1], so a kind of 4 goes with
        // three message bytes and 3 with two. A note end is read as status 0x90 with velocity 0;
        // one sent as 0x80 would come out as "other" and fail the comparison.
        const int status = e.bytes[1] & 0xF0;
        const int channel = e.bytes[1] & 0x0F;
        if (e.kind == 4 && status == 0x90)
            out.push_back((e.bytes[3] ? "on " : "off ") + std::to_string(channel) + " " +
                          std::to_string(e.bytes[2]) + (e.bytes[3] ? " " + std::to_string(e.bytes[3]) : ""));
        else if (e.kind == 3 && status == 0xC0)
            out.push_back("program " + std::to_string(channel) + " " + std::to_string(e.bytes[2]));
        else
            out.push_back("other");
    }
    return out;
}

// Scan codes of the keys the tests press.
constexpr BYTE Z = 0x2C, S = 0x1F, X = 0x2D, C = 0x2E, COMMA = 0x33, Q = 0x10, I = 0x17, O = 0x18;
constexpr BYTE ISO_LESS = 0x56, SPACE = 0x39, KEYPAD_MINUS = 0x4A, KEYPAD_PLUS = 0x4E;

// The client of keyboard_window with the main window's keyboard cases.
MRESULT KeysClientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_CREATE:
        // SetUp opens the profile before the base creates the window, so hini is ready when the
        // octave is read here.
        LoadKeyOctave();
        return keyboard_window::ClientWndProc(hwnd, msg, mp1, mp2);
    case WM_CHAR:
        // The answer tells whether the key was taken. The tests read it through WinSendMsg: TRUE
        // for a piano key, and for the rest whatever the default procedure returns, which they
        // expect to be FALSE.
        if (ComputerKeyboardChar(hwnd, mp1, mp2))
            return TRUE;
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_SETFOCUS:
        ComputerKeyboardFocus(mp2);
        return 0;
    default:
        return keyboard_window::ClientWndProc(hwnd, msg, mp1, mp2);
    }
}

// Each test starts with a fresh profile, silent keys and a recorder on the output queue. The
// helpers use WinSendMsg, which returns once the client has dealt with the message, so played()
// can be read straight after a key without waiting.
class ComputerKeys : public keyboard_window::KeyboardWindow {
protected:
    static void SetUpTestSuite()
    {
        // GoogleTest calls only the SetUpTestSuite it finds in the fixture itself, and this one
        // hides the base's, so the base's has to be called by hand.
        KeyboardWindow::SetUpTestSuite();
        WinRegisterClass(hab, "KeyboardClient", KeysClientProc, CS_SIZEREDRAW, 0);
    }
    void SetUp() override
    {
        profile = std::string(std::getenv("TEST_TMPDIR")) + "/keys.ini";
        // A profile left by an earlier test could hold a KeyOctave; without it the window starts
        // at the default octave, on which the expected notes rest.
        std::remove(profile.c_str());
        hini = PrfOpenProfile(hab, profile.c_str());
        // These globals outlive a test, so each is set again. Channel and program count from 1
        // here but from 0 in the MIDI bytes: channel 1 is queued as "on 0 ...", and velocity 100
        // is the last number of the expected strings.
        keyVelocity = 100;
        filterFlags = 0;
        midiChannel = 1;
        midiProgram = 1;
        for (KeyEntry& key : keyTable)
            key.sounding = 0;
        // The recorder keeps the address of this fixture's member, so it must be detached before
        // the fixture is destroyed.
        mpu::record_queue(&queued);
        KeyboardWindow::SetUp();
        size_client(1020, 200);
    }
    void TearDown() override
    {
        // Whatever a test leaves held ends, as at a focus loss.
        focus(false);
        // Detached only after the focus loss above, so that the note ends it causes still go to
        // the recorder.
        mpu::record_queue(nullptr);
        KeyboardWindow::TearDown();
        PrfCloseProfile(hini);
        hini = NULLHANDLE;
    }

    // Takes what was queued since the last call and leaves the vector empty, so each comparison
    // covers only the keys after the one before. The vector object itself stays in place, as the
    // recorder writes through its address.
    Strings played() { return Describe(std::exchange(queued, {})); }

    MRESULT key(BYTE scan, USHORT flags, USHORT chr = 0, USHORT vk = 0)
    {
        // Packs WM_CHAR's first parameter: the flags in the low word, a repeat count of 1 above
        // them and the scan code in the top byte. A plain press of Z is 0x2C010000 plus the
        // KC_SCANCODE flag. KC_VIRTUALKEY is set only when a virtual key is given, so that a zero
        // is not taken for one.
        const MPARAM mp1 = static_cast<MPARAM>((flags | KC_SCANCODE | (vk ? KC_VIRTUALKEY : 0)) | (1u << 16) |
                                               (ULONG(scan) << 24));
        return WinSendMsg(client, WM_CHAR, mp1, MPFROM2SHORT(chr, vk));
    }
    MRESULT press(BYTE scan, USHORT mods = 0) { return key(scan, mods); }
    // An auto-repeat is one more press without KC_KEYUP, told from the first by KC_PREVDOWN alone.
    MRESULT repeat(BYTE scan) { return key(scan, KC_PREVDOWN); }
    MRESULT release(BYTE scan, USHORT mods = 0) { return key(scan, KC_KEYUP | mods); }
    void strike(BYTE scan)
    {
        press(scan);
        release(scan);
    }
    // Made for the two Page keys only: a vk other than VK_PAGEUP gets the scan code of Page Down.
    MRESULT page(USHORT vk, USHORT flags = 0) { return key(vk == VK_PAGEUP ? 0x68 : 0x6D, flags, 0, vk); }
    void focus(bool gained) { WinSendMsg(client, WM_SETFOCUS, 0, MPFROMSHORT(gained ? TRUE : FALSE)); }
    void user_sets(HWND spin, ULONG id, LONG value)
    {
        // The value goes in before the notification, so that a client which reads the spin button
        // on SPBN_CHANGE finds the new number.
        WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(value), 0);
        WinSendMsg(client, WM_CONTROL, MPFROM2SHORT(static_cast<USHORT>(id), SPBN_CHANGE), MPFROMHWND(spin));
    }
    static USHORT SustainLamp() { return WinQueryWindowUShort(hwndSustainLamp, QWS_LEDSTATE); }
    int32_t stored_octave()
    {
        int32_t value = 0;
        ULONG size = sizeof value;
        // -1 stands for no stored value; it cannot be confused with an octave, as the valid ones
        // run from 1 to 6.
        return PrfQueryProfileData(hini, PROFILE_APP, "KeyOctave", &value, &size) ? value : -1;
    }

    std::vector<QueueEntry> queued;
    std::string profile;
};

TEST_F(ComputerKeys, TwoRowPairsPlayTwoOctavesLikeAPiano)
{
    ASSERT_EQ(keyOctave, KEY_OCTAVE_DEFAULT);
    ASSERT_EQ(KEY_OCTAVE_DEFAULT, 3) << "the key right of left Shift plays C3, MIDI 48";
    struct row {
        const char* name;
        BYTE scan;
        int note;  // -1: no note, and the key is not the computer keyboard's
    };
    // With octave 3, Z is 12 * (3 + 1) = 48 and Q lies 12 above it at 60. The rows overlap: the
    // lower pair runs from 47 to 64 and the upper from 60 to 79, so the comma and Q are both 60.
    const row rows[] = {
        {"ISO <>: the B below", ISO_LESS, 47},
        {"Z", Z, 48}, {"S", S, 49}, {"X", X, 50}, {"D", 0x20, 51}, {"C", C, 52}, {"V", 0x2F, 53},
        {"G", 0x22, 54}, {"B", 0x30, 55}, {"H", 0x23, 56}, {"N", 0x31, 57}, {"J", 0x24, 58},
        {"M", 0x32, 59}, {",", COMMA, 60}, {"L", 0x26, 61}, {".", 0x34, 62}, {";", 0x27, 63},
        {"/", 0x35, 64},
        {"Q", Q, 60}, {"2", 0x03, 61}, {"W", 0x11, 62}, {"3", 0x04, 63}, {"E", 0x12, 64},
        {"R", 0x13, 65}, {"5", 0x06, 66}, {"T", 0x14, 67}, {"6", 0x07, 68}, {"Y", 0x15, 69},
        {"7", 0x08, 70}, {"U", 0x16, 71}, {"I", I, 72}, {"9", 0x0A, 73}, {"O", O, 74},
        {"0", 0x0B, 75}, {"P", 0x19, 76}, {"[", 0x1A, 77}, {"=", 0x0D, 78}, {"]", 0x1B, 79},
        {"A: between B and C", 0x1E, -1}, {"F: between E and F", 0x21, -1},
        {"K: between B and C", 0x25, -1}, {"': beyond E", 0x28, -1}, {"1: before C", 0x02, -1},
        {"4: between E and F", 0x05, -1}, {"8: between B and C", 0x09, -1},
        {"-: between E and F", 0x0C, -1}, {"Tab", 0x0F, -1}, {"Enter", 0x1C, -1},
        {"Backspace", 0x0E, -1},
    };
    for (const row& r : rows) {
        const bool mine = r.note >= 0;
        EXPECT_EQ(press(r.scan), mine ? TRUE : FALSE) << r.name;
        EXPECT_EQ(release(r.scan), mine ? TRUE : FALSE) << r.name;
        const Strings want = mine ? Strings{"on 0 " + std::to_string(r.note) + " 100", "off 0 " + std::to_string(r.note)}
                                  : Strings{};
        // played() empties the record in each round, so a stray note is reported under the key
        // that caused it.
        EXPECT_EQ(played(), want) << r.name;
    }
}

TEST_F(ComputerKeys, OctaveKeysMoveBothRowsAndStopAtTheEndsOfThePiano)
{
    // Up to the highest octave: its C is the piano's last key, what lies above plays nothing.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(page(VK_PAGEUP), TRUE);
    // Three of the five steps lead from 3 to 6; the other two are still taken but move nothing.
    EXPECT_EQ(keyOctave, KEY_OCTAVE_HIGHEST);
    EXPECT_EQ(stored_octave(), KEY_OCTAVE_HIGHEST);
    strike(Z);
    strike(I);
    EXPECT_EQ(press(O), TRUE) << "a note key beyond the piano is still the computer keyboard's";
    release(O);
    EXPECT_EQ(played(), (Strings{"on 0 84 100", "off 0 84", "on 0 108 100", "off 0 108"}));

    // Down with the keypad's minus; a held Page key does not run on.
    key(KEYPAD_MINUS, 0, '-');
    page(VK_PAGEDOWN);
    page(VK_PAGEDOWN, KC_PREVDOWN);
    // One step by the minus and one by the first Page Down make 6 - 2 = 4; the press with
    // KC_PREVDOWN does not count.
    EXPECT_EQ(keyOctave, 4);
    for (int i = 0; i < 5; ++i)
        key(KEYPAD_MINUS, 0, '-');
    EXPECT_EQ(keyOctave, KEY_OCTAVE_LOWEST);
    EXPECT_EQ(stored_octave(), KEY_OCTAVE_LOWEST);
    // In octave 1 Z is 24, the lowest key, so the key below it would be 23.
    strike(ISO_LESS);
    strike(Z);
    EXPECT_EQ(played(), (Strings{"on 0 24 100", "off 0 24"})) << "the B below the piano plays nothing";

    key(KEYPAD_PLUS, 0, '+');
    EXPECT_EQ(keyOctave, 2);
    EXPECT_EQ(stored_octave(), 2);
}

TEST_F(ComputerKeys, TheStoredOctaveIsReadBackAndABadOneIsTheDefault)
{
    struct row {
        const char* name;
        std::vector<uint8_t> stored;  // little-endian int32 unless said
        int32_t octave;
    };
    // The rows of the wrong size both begin with a 5, a valid octave, so a reader that ignored the
    // size would give 5 instead of the default.
    const row rows[] = {
        {"a valid octave", {5, 0, 0, 0}, 5},
        {"the lowest", {1, 0, 0, 0}, 1},
        {"below the lowest", {0, 0, 0, 0}, KEY_OCTAVE_DEFAULT},
        {"above the highest", {7, 0, 0, 0}, KEY_OCTAVE_DEFAULT},
        {"negative", {0xFF, 0xFF, 0xFF, 0xFF}, KEY_OCTAVE_DEFAULT},
        {"two bytes", {5, 0}, KEY_OCTAVE_DEFAULT},
        {"eight bytes", {5, 0, 0, 0, 0, 0, 0, 0}, KEY_OCTAVE_DEFAULT},
    };
    for (const row& r : rows) {
        // 2 is neither the default nor the result of any row, so a load that left the variable
        // untouched would show.
        keyOctave = 2;
        PrfWriteProfileData(hini, PROFILE_APP, "KeyOctave", r.stored.data(), static_cast<ULONG>(r.stored.size()));
        LoadKeyOctave();
        EXPECT_EQ(keyOctave, r.octave) << r.name;
    }
    keyOctave = 2;
    // A null data pointer removes the entry from the profile.
    PrfWriteProfileData(hini, PROFILE_APP, "KeyOctave", nullptr, 0);
    LoadKeyOctave();
    EXPECT_EQ(keyOctave, KEY_OCTAVE_DEFAULT) << "none stored";
}

TEST_F(ComputerKeys, AnAutoRepeatNeverSoundsTheNoteAgain)
{
    press(Z);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(repeat(Z), TRUE);
    release(Z);
    EXPECT_EQ(played(), (Strings{"on 0 48 100", "off 0 48"}));
}

TEST_F(ComputerKeys, AHeldKeyEndsTheNoteItStartedWhateverChangedMeanwhile)
{
    press(Z);
    // The held key has to remember both its note and its channel. It started 48 on channel 0;
    // after the change to channel 5 and octave 4 its release must still end exactly that, and only
    // the next strike gives 60 on channel 4.
    user_sets(hwndChannelSpin, ID_CHANNEL_SPIN, 5);
    page(VK_PAGEUP);
    press(Z, KC_CTRL);  // a shortcut: not the computer keyboard's, and the held note stays
    release(Z, KC_CTRL);  // a release ends the note whatever is held with it
    strike(Z);
    EXPECT_EQ(played(), (Strings{"on 0 48 100", "off 0 48", "on 4 60 100", "off 4 60"}));
}

TEST_F(ComputerKeys, ModifiedPressesAreLeftToShortcuts)
{
    // FALSE matters as much as the silence: it passes the key on to the default procedure, where a
    // shortcut can still use it.
    EXPECT_EQ(press(Z, KC_CTRL), FALSE);
    EXPECT_EQ(press(X, KC_ALT), FALSE);
    EXPECT_EQ(press(SPACE, KC_CTRL), FALSE);
    EXPECT_EQ(page(VK_PAGEUP, KC_ALT), FALSE);
    EXPECT_TRUE(played().empty());
    EXPECT_EQ(keyOctave, KEY_OCTAVE_DEFAULT);
    EXPECT_EQ(SustainLamp(), LED_OFF);
    press(Z, KC_SHIFT);
    release(Z, KC_SHIFT);
    EXPECT_EQ(played(), (Strings{"on 0 48 100", "off 0 48"})) << "Shift plays: only Ctrl and Alt are left";
}

TEST_F(ComputerKeys, TwoKeysOnOneNoteSoundItUntilTheLastIsLetGo)
{
    press(COMMA);
    press(Q);  // the same C: struck again
    // Q still holds the C, so this release queues nothing. The "off" in the list below comes from
    // Q's press, which ends the sounding note before striking it again.
    release(COMMA);
    EXPECT_EQ(played(), (Strings{"on 0 60 100", "off 0 60", "on 0 60 100"}));
    release(Q);
    EXPECT_EQ(played(), (Strings{"off 0 60"}));
}

TEST_F(ComputerKeys, TheSpaceBarIsASustainPedalBesideButtonTwo)
{
    press(SPACE);
    repeat(SPACE);
    EXPECT_EQ(SustainLamp(), LED_ON);
    // C (52) is struck before Z (48), so the ascending order of the ends differs from the order of
    // the strikes. X stays pressed, and the pedal's release must therefore pass it over.
    strike(C);
    strike(Z);
    press(X);
    EXPECT_EQ(played(), (Strings{"on 0 52 100", "on 0 48 100", "on 0 50 100"}));
    release(SPACE);
    EXPECT_EQ(SustainLamp(), LED_OFF);
    EXPECT_EQ(played(), (Strings{"off 0 48", "off 0 52"})) << "in ascending order; a key still down sounds on";
    release(X);
    EXPECT_EQ(played(), (Strings{"off 0 50"})) << "its own release ends it, once";

    // Both pedals: the one let go last ends the keys.
    press(SPACE);
    mouse(WM_BUTTON2DOWN, 5, 5);
    strike(Z);
    release(SPACE);
    EXPECT_EQ(SustainLamp(), LED_ON);
    EXPECT_EQ(played(), (Strings{"on 0 48 100"}));
    mouse(WM_BUTTON2UP, 5, 5);
    EXPECT_EQ(SustainLamp(), LED_OFF);
    EXPECT_EQ(played(), (Strings{"off 0 48"}));

    // The space bar holds what the mouse plays, too.
    press(SPACE);
    // White keys are counted from 0 at C1, seven to the octave, so number 14 is C3; the half puts
    // the point in the middle of the key. Counted with the black keys it is 24, and 24 + 24 = 48
    // is its MIDI note.
    const LONG white14 = static_cast<LONG>(14.5 * keyUnit);  // C3, key 24
    mouse(WM_BUTTON1DOWN, white14, 10);
    mouse(WM_BUTTON1UP, white14, 10);
    EXPECT_EQ(played(), (Strings{"on 0 48 100"}));
    release(SPACE);
    EXPECT_EQ(played(), (Strings{"off 0 48"}));
}

TEST_F(ComputerKeys, LosingTheFocusEndsEveryKeyAndThePedalOnce)
{
    press(Z);
    press(X);
    press(SPACE);
    strike(C);  // held by the pedal only
    // Called only to throw away the four note starts, so that the next comparison holds the ends
    // alone.
    played();
    focus(false);
    EXPECT_EQ(played(), (Strings{"off 0 48", "off 0 50", "off 0 52"}));
    EXPECT_EQ(SustainLamp(), LED_OFF);
    // The releases come once the focus is back, or never: either way nothing more.
    focus(true);
    release(Z);
    release(SPACE);
    // This repeat has no press before it since the focus came back. It must not start a note, or a
    // key held through the focus change would sound by itself.
    repeat(X);
    release(X);
    EXPECT_TRUE(played().empty());
    strike(Z);
    EXPECT_EQ(played(), (Strings{"on 0 48 100", "off 0 48"})) << "and the keys play again";
}

TEST_F(ComputerKeys, MouseAndKeysOnOneKeyBalanceTheirNotes)
{
    // Each note is struck twice, once by the mouse and once by a key, in either order. The second
    // strike ends the first before it sounds, and the two releases together add one end, which
    // gives on, off, on, off for 48 and again for 50.
    const LONG white14 = static_cast<LONG>(14.5 * keyUnit);  // C3, key 24
    mouse(WM_BUTTON1DOWN, white14, 10);
    press(Z);  // the same key struck again
    mouse(WM_BUTTON1UP, white14, 10);
    release(Z);
    press(X);
    mouse(WM_BUTTON1DOWN, static_cast<LONG>(15.5 * keyUnit), 10);  // D3 under the held X
    release(X);
    mouse(WM_BUTTON1UP, static_cast<LONG>(15.5 * keyUnit), 10);
    const Strings got = played();
    EXPECT_EQ(got, (Strings{"on 0 48 100", "off 0 48", "on 0 48 100", "off 0 48", "on 0 50 100", "off 0 50",
                            "on 0 50 100", "off 0 50"}));
    EXPECT_EQ(std::count(got.begin(), got.end(), "off 0 48"), 2);
}

TEST_F(ComputerKeys, VelocityAndFiltersActAsForTheMouse)
{
    struct row {
        const char* name;
        int32_t velocity;
        uint16_t filters;
        Strings want;
    };
    // Velocity 0 expects an empty list: a note start queued with velocity 0 is itself a note end
    // in MIDI, and Describe would show it as a stray "off 0 48".
    const row rows[] = {
        {"the set velocity", 64, 0, {"on 0 48 64", "off 0 48"}},
        {"velocity 0 sounds nothing", 0, 0, {}},
        {"From keyboard leaves notes alone", 100, FILTER_KEYBOARD_PROGRAM, {"on 0 48 100", "off 0 48"}},
        {"every filter leaves notes alone", 100, 0xFFFF, {"on 0 48 100", "off 0 48"}},
    };
    for (const row& r : rows) {
        keyVelocity = r.velocity;
        filterFlags = r.filters;
        strike(Z);
        EXPECT_EQ(played(), r.want) << r.name;
    }
    // The program that the Prog: field sends is the one the keys then play with.
    filterFlags = 0;
    // The last row left all filters set, so both globals go back to their plain values first. The
    // field's 20 is then queued as program 19, counted from 0.
    keyVelocity = 100;
    user_sets(hwndProgramSpin, ID_PROGRAM_SPIN, 20);
    strike(Z);
    EXPECT_EQ(played(), (Strings{"program 0 19", "on 0 48 100", "off 0 48"}));
}

TEST_F(ComputerKeys, TheStripShowsTheOctave)
{
    paint();
    const QImage* image = pm::backing_image(client);
    ASSERT_NE(image, nullptr);
    // QImage::copy makes a deep copy, so a field taken earlier keeps its pixels when the window is
    // painted again. The strip lies above the keys, and its height is what the keyboard leaves of
    // the client.
    auto field = [&] {
        // The strip's "Oct:" field, in the image's top-down rows.
        return image->copy(QRect(25 * charWidth, 0, 6 * charWidth, clientHeight - KeyboardHeight()));
    };
    const QImage at3 = field();
    page(VK_PAGEUP);
    // Only what the key invalidated is painted.
    WinSendMsg(client, WM_PAINT, 0, 0);
    // If the octave change had not invalidated the field, the WM_PAINT would leave the old digit
    // there and the two copies would be equal.
    const QImage at4 = field();
    EXPECT_NE(at3, at4) << "the octave shown changed";
    page(VK_PAGEDOWN);
    paint();
    EXPECT_EQ(field(), at3);
    // Something is drawn there: dark text pixels on the strip's background.
    int dark = 0;
    for (int y = 0; y < at3.height(); ++y)
        for (int x = 0; x < at3.width(); ++x)
            dark += qGray(at3.pixel(x, y)) < 96;
    EXPECT_GT(dark, 20);
}

// The program's own window, typed into with QKeyEvents as the keyboard gives them.
class ProgramKeys : public program_window::ProgramWindow {
protected:
    void SetUp() override
    {
        // The lamp handles are globals which the first suite uses too, so they are cleared before
        // the program's window is made.
        hwndSustainLamp = hwndPlayLamp = NULLHANDLE;
        ProgramWindow::SetUp();
        for (KeyEntry& key : keyTable)
            key.sounding = 0;
        // key() sends to the widget with the focus, so the tests mean nothing unless the client
        // has it at the start.
        ASSERT_EQ(WinQueryFocus(HWND_DESKTOP), hwndClient);
    }
    static void key(QEvent::Type type, Qt::Key qt_key, BYTE scan, const QString& text,
                    Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        // X11 key codes lie 8 above the keyboard's scan codes for these keys, and the event
        // carries the X11 number: Z, 0x2C or 44, is sent as 52. The place of the key and its
        // letter are given separately, so that a test can set them apart.
        QKeyEvent e(type, qt_key, mods, scan + 8u, 0, 0, text);
        QWidget* to = QApplication::focusWidget();
        // An ASSERT leaves only the function it stands in: a failure here is reported, but the
        // calling test goes on to its next line.
        ASSERT_NE(to, nullptr);
        QApplication::sendEvent(to, &e);
    }
    // k counts the piano's keys from C1 with the black ones included, so 24 is C3.
    static bool sounding(int k) { return keyTable[k].sounding != 0; }
    static bool none_sounding()
    {
        return std::none_of(keyTable.begin(), keyTable.end(), [](const KeyEntry& e) { return e.sounding; });
    }
    // Until the queued input has been dispatched: a timer comes after it.
    static void settle()
    {
        bool fired = false;
        QTimer::singleShot(0, [&] { fired = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return fired; }, 5000));
        QTest::qWait(0);
    }
};

TEST_F(ProgramKeys, KeysPlayTheClientAndTypeIntoAFocusedSpinField)
{
    // QWERTZ: the key right of left Shift types y.
    key(QEvent::KeyPress, Qt::Key_Y, Z, "y");
    ASSERT_TRUE(QTest::qWaitFor([] { return sounding(24); }, 5000)) << "C3 sounds";
    key(QEvent::KeyRelease, Qt::Key_Y, Z, "y");
    ASSERT_TRUE(QTest::qWaitFor([] { return !sounding(24); }, 5000));

    WinSetFocus(HWND_DESKTOP, hwndChannelSpin);
    auto* field = pm::widget_of(hwndChannelSpin)->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // With the old number selected, the typed 5 replaces it instead of being added to it.
    field->selectAll();
    // All three would act on the piano if they reached the client: the place of 5 is the F sharp
    // 66, Z is 48 and the space bar is the pedal. In the field only the digit is accepted.
    for (auto [qt_key, scan, text] : {std::tuple{Qt::Key_5, BYTE(0x06), "5"}, std::tuple{Qt::Key_Z, Z, "z"},
                                      std::tuple{Qt::Key_Space, SPACE, " "}}) {
        key(QEvent::KeyPress, qt_key, scan, text);
        key(QEvent::KeyRelease, qt_key, scan, text);
    }
    // That nothing sounds cannot be waited for, so the queued input is run to its end before the
    // checks.
    settle();
    EXPECT_EQ(field->text().toStdString(), "5");
    EXPECT_TRUE(none_sounding()) << "typing in the field plays nothing";
    EXPECT_EQ(WinQueryWindowUShort(hwndSustainLamp, QWS_LEDSTATE), LED_OFF);
}

TEST_F(ProgramKeys, DeactivatingTheFrameEndsTheHeldKeys)
{
    key(QEvent::KeyPress, Qt::Key_Z, Z, "z");
    key(QEvent::KeyPress, Qt::Key_Space, SPACE, " ");
    ASSERT_TRUE(QTest::qWaitFor([] { return sounding(24); }, 5000));
    EXPECT_EQ(WinQueryWindowUShort(hwndSustainLamp, QWS_LEDSTATE), LED_ON);
    QWidget other;
    other.setGeometry(500, 500, 100, 100);
    other.show();
    // Neither key has been released, so what ends the note and the pedal below can only be the
    // change of the active window.
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_TRUE(QTest::qWaitFor([] { return !sounding(24); }, 5000)) << "the focus loss ends the note";
    EXPECT_EQ(WinQueryWindowUShort(hwndSustainLamp, QWS_LEDSTATE), LED_OFF) << "and the pedal";
}

TEST_F(ProgramKeys, ShortcutsAndHelpStillComeFirst)
{
    std::string opened;
    // Has to be in place before the key is sent: the dialog opens and is closed while that call
    // runs, and the title is checked right after it.
    when_modal([&](QWidget* modal) {
        opened = modal->windowTitle().toStdString();
        modal->close();
    });
    // Ctrl and the letter V, whose place is a note key.
    key(QEvent::KeyPress, Qt::Key_V, 0x2F, QString(QChar(0x16)), Qt::ControlModifier);
    EXPECT_EQ(opened, "Key Velocity");
    // The release must go to the client, and key() sends to whatever has the focus, so the focus
    // has to be back there first. A release whose press went to the shortcut must then leave the
    // piano silent.
    WinSetActiveWindow(HWND_DESKTOP, hwndFrame);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() == pm::widget_of(hwndClient); }, 5000));
    key(QEvent::KeyRelease, Qt::Key_V, 0x2F, QString(QChar(0x16)), Qt::ControlModifier);
    settle();
    EXPECT_TRUE(none_sounding()) << "the press was the shortcut's";

    key(QEvent::KeyPress, Qt::Key_F1, 0x3B, "");
    key(QEvent::KeyRelease, Qt::Key_F1, 0x3B, "");
    EXPECT_NE(help_window(), nullptr) << "F1 shows help";
    EXPECT_NE(shown(), "");
    hide_help();
}

}  // namespace
