// Practice in the program's own window: the keys and the Practice menu set the tempo and the
// transposition within their bounds, the strip shows them, and each file's settings are kept
// in the per-file store and found again by the file's contents.
#include "program_window.h"

#include "midi/transpose.h"
#include "mpu/mpu.h"
#include "platform/os/content_hash.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "ui/file_memory.h"
#include "ui/practice.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using program_window::ProgramWindow;

// The two songs must differ in their bytes, since settings are found by contents; the tests use
// the second as a file with nothing kept.
const std::string DEMO = TARNELIO_SOURCE_DIR "/resources/demo/minuet-in-g.mid";
const std::string OTHER_DEMO = TARNELIO_SOURCE_DIR "/resources/demo/c-major-scale.mid";

// Builds the first parameter of WM_CHAR. KC_VIRTUALKEY says that the key is to be read from the
// virtual key in the second parameter.
MPARAM key_flags(USHORT flags) { return static_cast<MPARAM>(flags | KC_VIRTUALKEY); }
// WM_CHAR carries the virtual key in the upper 16 bits of its second parameter. Widening to ULONG
// first keeps the shift out of an int's sign bit.
MPARAM virtual_key(USHORT vk) { return static_cast<MPARAM>(ULONG(vk) << 16); }

class Practice : public ProgramWindow {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = std::string(std::getenv("TEST_TMPDIR")) + "/practice";
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Set before the window is made and any file is opened, so that the settings store lies in
        // this test's fresh folder and no record from another test is found.
        setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
        ProgramWindow::SetUp();
        // No file open: the settings go back to their defaults without a record.
        command(IDM_NORMAL_TEMPO);
        command(IDM_NO_TRANSPOSITION);
    }
    void command(USHORT id) { WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(id), 0); }
    // Calls the key handler directly instead of sending WM_CHAR, because its result, whether the
    // key was taken, is part of what is tested.
    MRESULT press(USHORT vk, USHORT flags = 0)
    {
        return PracticeChar(hwndClient, key_flags(flags), virtual_key(vk));
    }
    static std::string strip()
    {
        char text[64] = {};
        WinQueryWindowText(WinWindowFromID(hwndClient, ID_PRACTICE_STRIP), sizeof text, text);
        return text;
    }
    // Gives the same contents under another name. Overwriting lets a test ask for the same name
    // twice.
    std::string copy_of(const std::string& from, const std::string& name)
    {
        const std::string to = dir + "/" + name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    static bool disabled(USHORT id)
    {
        const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
        // The client is told that the menu opens, its occasion to bring the items up to date;
        // without this the query could see the state of an earlier moment. TRUE in the query below
        // makes it search the submenus too.
        WinSendMsg(hwndClient, WM_INITMENU, MPFROMSHORT(IDM_PRACTICE), 0);
        return (static_cast<ULONG>(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE),
                                               MPFROMSHORT(MIA_DISABLED))) & MIA_DISABLED) != 0;
    }
    // A file that cannot be opened gives an empty string.
    static std::string store_text(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(PracticeText, TheStripShowsTempoFileTempoAndTransposition)
{
    struct row {
        int percent;
        double qpm;
        int transpose;
        const char* text;
    };
    // The tempo is shown as the device can play it, in 64ths. 110 % is 70.4 of them, rounded to
    // 70, which is 109.375 % and shown as 109.4; 105 % becomes 67, or 104.69 %, near enough to
    // stay 105. A file tempo of 0 leaves the qpm part out.
    const row rows[] = {
        {75, 120, 2, "Tempo 75%  120 qpm  +2 st"},
        {100, 0, 0, "Tempo 100%  0 st"},
        {105, 96.4, -12, "Tempo 105%  96 qpm  -12 st"},
        {110, 120, 12, "Tempo 109.4%  120 qpm  +12 st"},
        {25, 300, 1, "Tempo 25%  300 qpm  +1 st"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(PracticeStripText(r.percent, r.qpm, r.transpose), r.text);
        // One character of the room is for the terminating zero.
        EXPECT_LE(PracticeStripText(r.percent, r.qpm, r.transpose).size(), size_t(PRACTICE_STRIP_CHARS - 1));
    }
}

// Every step shows what the device plays, within half a percent of the figure shown.
TEST(PracticeText, EveryStepShowsWhatTheDevicePlays)
{
    double last = 0;
    for (int percent = TEMPO_PERCENT_MIN; percent <= TEMPO_PERCENT_MAX; percent += TEMPO_PERCENT_STEP) {
        const double plays = std::round(percent * 64 / 100.0) / 64 * 100;
        const std::string text = TempoPercentText(percent);
        const double shown = std::stod(text);
        EXPECT_LE(std::fabs(shown - plays), 0.005 * plays) << text << " plays " << plays;
        // A decimal point appears exactly when the figure shown is not the percentage asked for.
        EXPECT_EQ(text.find('.') == std::string::npos, shown == percent) << text;
        // One step of 5 % is 3.2 of the 64ths, so rounding cannot make two neighbouring steps play
        // alike.
        EXPECT_GT(plays, last) << "each step plays faster than the one before";
        last = plays;
    }
    EXPECT_EQ(TempoPercentText(25), "25%");
    EXPECT_EQ(TempoPercentText(200), "200%");
}

TEST_F(Practice, KeysStepTheTempoAndTranspositionWithinTheirBounds)
{
    EXPECT_EQ(strip(), "Tempo 100%  0 st");
    EXPECT_TRUE(press(VK_DOWN));
    EXPECT_EQ(PracticeTempoPercent(), 95);
    EXPECT_TRUE(press(VK_DOWN, KC_KEYUP)) << "the release is taken too";
    EXPECT_EQ(PracticeTempoPercent(), 95);
    // The first press is a fresh one and the rest are the repeats of a key held down, which must
    // step as well. Forty steps of 5 would go far below zero from 95, so the lower bound has to
    // stop them.
    for (int i = 0; i < 40; ++i)
        press(VK_DOWN, i ? KC_PREVDOWN : 0);
    EXPECT_EQ(PracticeTempoPercent(), TEMPO_PERCENT_MIN);
    EXPECT_TRUE(disabled(IDM_SLOWER));
    for (int i = 0; i < 40; ++i)
        press(VK_UP);
    EXPECT_EQ(PracticeTempoPercent(), TEMPO_PERCENT_MAX);
    EXPECT_TRUE(disabled(IDM_FASTER));
    EXPECT_FALSE(disabled(IDM_SLOWER));

    EXPECT_TRUE(press(VK_UP, KC_SHIFT));
    EXPECT_TRUE(press(VK_UP, KC_SHIFT));
    EXPECT_EQ(midi::transposeSemitones.load(), 2);
    EXPECT_EQ(strip(), "Tempo 200%  +2 st");
    for (int i = 0; i < 30; ++i)
        press(VK_DOWN, KC_SHIFT);
    EXPECT_EQ(midi::transposeSemitones.load(), midi::TRANSPOSE_MIN);
    EXPECT_TRUE(disabled(IDM_TRANSPOSE_DOWN));

    // Not ours: other keys and Ctrl or Alt with the arrows go to the next taker.
    EXPECT_FALSE(press(VK_UP, KC_CTRL));
    EXPECT_FALSE(press(VK_LEFT));
    // A character without KC_VIRTUALKEY has no virtual key to look at and must be left alone.
    EXPECT_FALSE(PracticeChar(hwndClient, static_cast<MPARAM>(KC_CHAR), static_cast<MPARAM>('a')));
    EXPECT_EQ(PracticeTempoPercent(), TEMPO_PERCENT_MAX);

    command(IDM_NORMAL_TEMPO);
    command(IDM_NO_TRANSPOSITION);
    EXPECT_EQ(strip(), "Tempo 100%  0 st");
    EXPECT_TRUE(disabled(IDM_NORMAL_TEMPO));
    EXPECT_TRUE(disabled(IDM_NO_TRANSPOSITION));
    EXPECT_TRUE(disabled(IDM_FORGET_FILE_SETTINGS)) << "no file open";
}

TEST_F(Practice, EachFileKeepsItsSettingsByItsContents)
{
    const std::string song = copy_of(DEMO, "song.mid");
    OpenChosenFile(song);
    ASSERT_NE(midiFile, nullptr);
    // Five steps of 5 take the tempo from 100 to 75.
    for (int i = 0; i < 5; ++i)
        command(IDM_SLOWER);
    command(IDM_TRANSPOSE_UP);
    command(IDM_TRANSPOSE_UP);
    EXPECT_EQ(strip(), "Tempo 75%  +2 st");
    EXPECT_FALSE(disabled(IDM_FORGET_FILE_SETTINGS));

    OpenChosenFile(copy_of(OTHER_DEMO, "other.mid"));
    EXPECT_EQ(PracticeTempoPercent(), 100) << "another file has its own settings";
    EXPECT_EQ(midi::transposeSemitones.load(), 0);

    const std::string renamed = dir + "/renamed.mid";
    fs::rename(song, renamed);
    OpenChosenFile(renamed);
    EXPECT_EQ(PracticeTempoPercent(), 75) << "a renamed file keeps its settings";
    EXPECT_EQ(midi::transposeSemitones.load(), 2);
    EXPECT_EQ(strip(), "Tempo 75%  +2 st");

    // One more byte gives the file another hash while it still opens as a song. The temporary
    // stream closes at the end of the statement, so the byte is in the file before it is opened.
    std::ofstream(renamed, std::ios::app) << '\0';
    OpenChosenFile(renamed);
    EXPECT_EQ(PracticeTempoPercent(), 100) << "changed contents start afresh";
    EXPECT_EQ(midi::transposeSemitones.load(), 0);

    const std::string store = dir + "/state/tarnelio/file-memory";
    std::string hash, error;
    ASSERT_TRUE(os::content_hash(DEMO, hash, error)) << error;
    // Each line of the store is the hash, a key and a value. Searching with the newline keeps 75
    // from matching a longer number; the hash of the original serves because the copies have the
    // same bytes.
    EXPECT_NE(store_text(store).find(hash + " tempo 75\n"), std::string::npos) << store_text(store);
    EXPECT_NE(store_text(store).find(hash + " transpose 2\n"), std::string::npos);

    // This name has never been opened, but the contents are those of the first song, whose record
    // the changed file left alone.
    OpenChosenFile(copy_of(DEMO, "again.mid"));
    EXPECT_EQ(PracticeTempoPercent(), 75);
    command(IDM_FORGET_FILE_SETTINGS);
    EXPECT_EQ(PracticeTempoPercent(), 100);
    EXPECT_EQ(midi::transposeSemitones.load(), 0);
    // The hash alone is searched for, so the tempo and the transposition lines must both be gone.
    EXPECT_EQ(store_text(store).find(hash), std::string::npos) << "forgotten in the store";
    // Opening again shows that the defaults hold from the store too, not just in the running
    // window.
    OpenChosenFile(copy_of(DEMO, "again.mid"));
    EXPECT_EQ(PracticeTempoPercent(), 100);
}

TEST_F(Practice, ABadStoreGivesTheDefaultsAndIsKept)
{
    std::string hash, error;
    ASSERT_TRUE(os::content_hash(DEMO, hash, error)) << error;
    const std::string store = dir + "/state/tarnelio/file-memory";
    fs::create_directories(dir + "/state/tarnelio");
    struct row {
        const char* name;
        std::string text;
    };
    // Each value is judged by itself: 77 is no multiple of 5 and gives 100, while the
    // transposition of 3 beside it is used. The garbled row cuts the 64-digit hash to 40, and it
    // must stay last, because the checks after the loop look at what it leaves behind.
    const row rows[] = {
        {"tempo off the step", hash + " tempo 77\n" + hash + " transpose 3\n"},
        {"out of range", hash + " tempo 250\n" + hash + " transpose -13\n"},
        {"not numbers", hash + " tempo fast\n" + hash + " transpose +2x\n"},
        {"garbled lines", "\x01\x02 garbage\n" + hash.substr(0, 40) + " tempo 50\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The store is replaced behind the program's back, so each opening has to read it from the
        // disk again.
        std::ofstream(store, std::ios::trunc) << r.text;
        // Removed for every row, so that the copy found after the loop can only come from the last
        // one.
        fs::remove(store + ".bad");
        OpenChosenFile(DEMO);
        EXPECT_EQ(PracticeTempoPercent(), 100);
        EXPECT_EQ(midi::transposeSemitones.load(), std::string(r.name) == "tempo off the step" ? 3 : 0);
    }
    // Lines that cannot be read: the store as it was stays beside it, and the next change
    // writes a store that reads.
    EXPECT_EQ(store_text(store + ".bad"), rows[3].text);
    command(IDM_FASTER);
    EXPECT_EQ(store_text(store).find("garbage"), std::string::npos);
    EXPECT_NE(store_text(store).find(hash + " tempo 105\n"), std::string::npos);
}

TEST(FileMemory, KnowsAFileByTheSHA256OfItsBytes)
{
    const std::string path = std::string(std::getenv("HOME")) + "/abc";
    std::ofstream(path, std::ios::trunc) << "abc";
    // The published SHA-256 example for these three bytes, so the file must be written without a
    // newline.
    EXPECT_EQ(FileMemoryHash(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(FileMemoryHash(path + ".missing"), "");
    // The empty hash of an unreadable file is refused by reading and writing alike, so a caller
    // may pass it on without a check.
    EXPECT_EQ(FileMemoryGet("", "tempo"), "") << "an unreadable file has nothing kept";
    EXPECT_FALSE(FileMemorySet("", "tempo", "90"));
    fs::remove(path);
}

TEST(FileMemory, KeepsAnyKeyAndValueForAFile)
{
    const std::string home = std::getenv("HOME");
    // 64 hexadecimal digits have the form of a hash, and the store asks for no file behind it.
    const std::string hash(64, 'a');
    setenv("XDG_STATE_HOME", (home + "/kept").c_str(), 1);
    EXPECT_EQ(FileMemoryDir(), home + "/kept/tarnelio");
    EXPECT_EQ(FileMemoryGet(hash, "encoding"), "");
    EXPECT_TRUE(FileMemorySet(hash, "encoding", "windows-1252 (a guess)"));
    EXPECT_EQ(FileMemoryGet(hash, "encoding"), "windows-1252 (a guess)");
    // Either of these would break the line format: a newline splits the record in two, and a space
    // in the key moves the border between key and value.
    EXPECT_FALSE(FileMemorySet(hash, "encoding", "two\nlines"));
    EXPECT_FALSE(FileMemorySet(hash, "a key", "x"));
    EXPECT_FALSE(FileMemorySet("not-a-hash", "encoding", "x"));
    // An empty value is accepted and then reads the same as a key that was never set.
    EXPECT_TRUE(FileMemorySet(hash, "encoding", ""));
    EXPECT_EQ(FileMemoryGet(hash, "encoding"), "");

    // Without the variable, or with a relative path (which the XDG base-directory rules ignore):
    // the place in the home folder.
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(FileMemoryDir(), home + "/.local/state/tarnelio");
    EXPECT_TRUE(FileMemorySet(hash, "tempo", "90"));
    EXPECT_TRUE(fs::exists(home + "/.local/state/tarnelio/file-memory"));
    setenv("XDG_STATE_HOME", "relative/state", 1);
    // The value written under the home folder is found again, which shows that the relative path
    // was ignored and not merely refused.
    EXPECT_EQ(FileMemoryGet(hash, "tempo"), "90");
    fs::remove_all(home + "/.local/state/tarnelio");
    fs::remove_all(home + "/kept");
}

}  // namespace
