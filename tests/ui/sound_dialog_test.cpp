// The Sound dialog and the sound kept in the profile, on the program's window with a synth
// of the test's own at MIDI OUT (it takes sound settings as the synth sink does, and keeps
// what it was opened with): a change in the dialog reaches the device at once and is kept;
// the profile's choice applies at start unless the environment decides; a bad profile value
// reads as its default; a SoundFont dropped on the window switches to it, and a file that is
// not one is refused with a box while the synth in use plays on.
#include "program_window.h"

#include "platform/mpu401/sink.h"
#include "platform/pm/controls.h"
#include "platform/pm/drop.h"
#include "ui/sound_settings.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QSpinBox>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

using namespace program_window;
namespace fs = std::filesystem;

// The two files must both be installed and be different: the device opens with the small one and
// SetUp returns to it, so a switch to the large one can be told from no switch at all.
constexpr const char* SMALL_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* LARGE_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// What one open was given: the text after the kind's name, and the options by key. An option that
// was not passed has no entry here, so the cases read one with at(), which throws on a missing
// key.
struct opened_synth {
    std::string soundfont;
    std::map<std::string, std::string> options;
};

std::mutex synths_lock;
// Grows by one entry at each open and is never cleared, so a case counts from the size that SetUp
// took and not from zero.
std::vector<opened_synth> synths;

class test_synth : public mpu401::sink {
public:
    explicit test_synth(opened_synth opened) : opened_(std::move(opened)) {}
    void send(const mpu401::midi_message&) override {}
    // Rebuilds the settings from the options of the open, so what is read back is what the program
    // passed in. Options {gain: "0.9", reverb: "off"} give gain 0.9, reverb off, chorus on and
    // pulseaudio.
    bool sound(mpu401::sound_settings& settings) const override {
        // A missing key and an empty value both come back as an empty string, which is what
        // selects the defaults below.
        const auto option = [&](const char* key) {
            auto it = opened_.options.find(key);
            return it == opened_.options.end() ? std::string() : it->second;
        };
        settings = {opened_.soundfont, option("gain").empty() ? 0.4 : std::stod(option("gain")),
                    option("reverb") != "off", option("chorus") != "off",
                    option("audio").empty() ? "pulseaudio" : option("audio")};
        return true;
    }

private:
    opened_synth opened_;
};

// Accepts any argument and leaves the error text untouched, so a refusal seen in a case was made
// before the open got this far. The lock is held until the synth has its copy, because
// synths.back() refers into a vector that another open could reallocate.
std::unique_ptr<mpu401::sink> open_test_synth(const std::string& argument,
                                              const mpu401::sink_context& context, std::string&) {
    std::lock_guard guard(synths_lock);
    synths.push_back({argument, context.options});
    return std::make_unique<test_synth>(synths.back());
}

// Hands out a copy made under the lock, so a caller can keep looking at it while later opens add
// to the list.
std::vector<opened_synth> Opened()
{
    std::lock_guard guard(synths_lock);
    return synths;
}

class SoundDialog : public ProgramWindow {
protected:
    static void SetUpTestSuite()
    {
        // The kind has to be registered before the base class sets up the suite, since the device
        // is opened there and the environment names uisynth as its sink.
        mpu401::register_sink_kind({"uisynth", "uisynth:SOUNDFONT", "the test's synth", open_test_synth, nullptr});
        // The device reads its configuration at the open only: afterwards the environment
        // is the test's to set.
        setenv("TARNELIO_MIDI_OUT", (std::string("uisynth:") + SMALL_SOUNDFONT + ",clock=virtual").c_str(), 1);
        ProgramWindow::SetUpTestSuite();
        unsetenv("TARNELIO_MIDI_OUT");
    }
    void SetUp() override
    {
        if (!fs::exists(SMALL_SOUNDFONT) || !fs::exists(LARGE_SOUNDFONT))
            GTEST_SKIP() << "needs timgm6mb-soundfont and fluid-soundfont-gm";
        // A value inherited from the shell would otherwise decide the sound and keep the profile
        // from being applied.
        unsetenv("TARNELIO_SOUNDFONT");
        InstallWindowMessageBoxes();
        ProgramWindow::SetUp();
        // Each case starts from the SoundFont of the open and the defaults.
        SoundChoice start;
        start.soundFont = SMALL_SOUNDFONT;
        ASSERT_TRUE(UseSound(start));
        // The profile is closed before its file is removed and opened again under the same path,
        // so each case begins with no stored keys, whatever the step above or an earlier case
        // left.
        PrfCloseProfile(hini);
        std::remove(path.c_str());
        hini = PrfOpenProfile(hab, path.c_str());
        SetSongResetKind(SongResetKind::none);
        // Taken last, after UseSound, so an open caused by the preparation is already counted and
        // before + 1 means exactly one open by the case itself.
        before = Opened().size();
    }
    void TearDown() override
    {
        unsetenv("TARNELIO_SOUNDFONT");
        // The reset kind outlives a case: without this the XG reset that one case loads from its
        // profile would still be set after it.
        SetSongResetKind(SongResetKind::none);
        ProgramWindow::TearDown();
    }
    // Opens the Sound dialog from the menu, runs step on it and closes it.
    static void InDialog(const std::function<void(QWidget*)>& step)
    {
        // The watch is set up before the message is sent, because the dialog is modal and the send
        // returns only once it has closed. Step therefore runs inside that call, and closing the
        // dialog afterwards lets it return.
        QPointer<QTimer> watch = when_modal([&](QWidget* dialog) {
            step(dialog);
            dialog->close();
        });
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SOUND), 0);
        // The QPointer turns null if the timer has already been destroyed, and deleting null does
        // nothing.
        delete watch;
    }
    static QCheckBox* Box(QWidget* dialog, const char* text)
    {
        // Captions may carry a mnemonic mark, so "&Reverb" is compared as "Reverb". The mark is
        // removed from the copy that text() returns, not from the box.
        for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
            if (box->text().remove('&') == text)
                return box;
        return nullptr;
    }
    static std::string Text(ULONG id)
    {
        // Looks the control up in the active window, so it gives the dialog's text only when
        // called from a step of InDialog, while the dialog is up.
        char text[512] = "";
        WinQueryWindowText(WinWindowFromID(WinQueryActiveWindow(HWND_DESKTOP), id), sizeof text, text);
        return text;
    }
    std::string ProfileString(PSZ key)
    {
        char text[512] = "";
        PrfQueryProfileString(hini, PROFILE_APP, key, "", text, sizeof text);
        return text;
    }
    bool ProfileInt(PSZ key, int32_t& value)
    {
        ULONG size = sizeof value;
        // The size goes in as the room available and comes back as the length stored, so a value
        // of fewer than four bytes counts as not found.
        return PrfQueryProfileData(hini, PROFILE_APP, key, &value, &size) && size == sizeof value;
    }

    size_t before = 0;
};

TEST_F(SoundDialog, ReverbUntickedReachesTheSynthAtOnceAndIsKept)
{
    InDialog([&](QWidget* dialog) {
        QCheckBox* reverb = Box(dialog, "Reverb");
        ASSERT_NE(reverb, nullptr);
        EXPECT_TRUE(reverb->isChecked());
        reverb->click();
        EXPECT_EQ(Text(IDC_SOUND_NOTE), "Changes apply at once and are kept for later sessions.");
    });
    const auto opened = Opened();
    // An assertion and not an expectation, since back() is this case's synth only if exactly one
    // was opened.
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back().options.at("reverb"), "off");
    EXPECT_EQ(opened.back().soundfont, SMALL_SOUNDFONT);
    // Starts at a value that is neither on nor off, so the 0 expected below can only have come
    // from the profile.
    int32_t reverb = -1;
    ASSERT_TRUE(ProfileInt(KEY_SOUND_REVERB, reverb));
    EXPECT_EQ(reverb, 0);
    // The SoundFont was not touched in the dialog, yet it is stored along with the changed
    // setting.
    EXPECT_EQ(ProfileString(KEY_SOUND_FONT), SMALL_SOUNDFONT);
}

TEST_F(SoundDialog, NextSoundFontInTheListPlaysAndIsKept)
{
    const std::vector<std::string> installed = InstalledSoundFonts();
    ASSERT_GE(installed.size(), 2u);
    // Compares the files and not their paths, as the list may name the same SoundFont through a
    // link.
    size_t at = 0;
    while (at < installed.size() && !fs::equivalent(installed[at], SMALL_SOUNDFONT)) ++at;
    ASSERT_LT(at, installed.size());
    // At the end of the list there is no next entry, so the case steps back instead. With two
    // SoundFonts, the small one at 0 takes Up to entry 1, and at 1 it takes Down to entry 0.
    const bool last = at + 1 == installed.size();
    InDialog([&](QWidget*) {
        auto* font = qobject_cast<QSpinBox*>(pm::widget_of(WinWindowFromID(WinQueryActiveWindow(HWND_DESKTOP), IDC_SOUND_FONT)));
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->text().toStdString(), fs::path(SMALL_SOUNDFONT).filename().string());
        QTest::keyClick(font, last ? Qt::Key_Down : Qt::Key_Up);
    });
    const std::string chosen = installed[last ? at - 1 : at + 1];
    const auto opened = Opened();
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back().soundfont, chosen);
    EXPECT_EQ(ProfileString(KEY_SOUND_FONT), chosen);
}

TEST_F(SoundDialog, WithTheEnvironmentSetAChangeLastsForTheSession)
{
    setenv("TARNELIO_SOUNDFONT", SMALL_SOUNDFONT, 1);
    InDialog([&](QWidget* dialog) {
        Box(dialog, "Chorus")->click();
        EXPECT_EQ(Text(IDC_SOUND_NOTE),
                  "TARNELIO_SOUNDFONT is set and decides the sound at every start: changes here "
                  "last until Tarnelio ends.");
    });
    ASSERT_EQ(Opened().size(), before + 1);
    EXPECT_EQ(Opened().back().options.at("chorus"), "off");
    int32_t chorus = -1;
    // The synth was reopened with chorus off, but no key was written: the change is not kept while
    // the variable is set.
    EXPECT_FALSE(ProfileInt(KEY_SOUND_CHORUS, chorus));
}

TEST_F(SoundDialog, ProfileAppliesAtStartUnlessTheEnvironmentDecides)
{
    PrfWriteProfileString(hini, PROFILE_APP, KEY_SOUND_FONT, LARGE_SOUNDFONT);
    // The gain is stored in thousandths, so 900 reaches the synth as 0.9.
    const int32_t gain = 900, xg = 3;
    PrfWriteProfileData(hini, PROFILE_APP, KEY_SOUND_GAIN, &gain, sizeof gain);
    PrfWriteProfileData(hini, PROFILE_APP, KEY_RESET_KIND, &xg, sizeof xg);

    setenv("TARNELIO_SOUNDFONT", SMALL_SOUNDFONT, 1);
    ApplyStartupSound();
    // The profile names another SoundFont and gain, yet no synth is opened while the variable is
    // set.
    EXPECT_EQ(Opened().size(), before);
    EXPECT_EQ(GetSongResetKind(), SongResetKind::xg);  // the reset is no part of the sound

    unsetenv("TARNELIO_SOUNDFONT");
    ApplyStartupSound();
    ASSERT_EQ(Opened().size(), before + 1);
    EXPECT_EQ(Opened().back().soundfont, LARGE_SOUNDFONT);
    // Exact comparison works here because "0.9" and "0.900" both parse to the same double as the
    // literal.
    EXPECT_EQ(std::stod(Opened().back().options.at("gain")), 0.9);
}

// One row: write fills a fresh profile, and expected is the whole choice that must be read from
// it, including the keys the row leaves out.
struct profile_case {
    const char* name;
    std::function<void(HINI)> write;
    SoundChoice expected;
};

// Starts from the defaults, so a row states only the fields in which it differs from them.
SoundChoice With(std::function<void(SoundChoice&)> change)
{
    SoundChoice choice;
    change(choice);
    return choice;
}

void WriteInt(HINI profile, PSZ key, int32_t value)
{
    PrfWriteProfileData(profile, PROFILE_APP, key, &value, sizeof value);
}

TEST_F(SoundDialog, BadProfileValuesReadAsTheirDefaults)
{
    const profile_case cases[] = {
        {"Nothing", [](HINI) {}, SoundChoice{}},
        {"Everything",
         [](HINI p) {
             // This path is only read back as text; loading the choice does not depend on a
             // SoundFont being there.
             PrfWriteProfileString(p, PROFILE_APP, KEY_SOUND_FONT, "/x.sf3");
             WriteInt(p, KEY_SOUND_GAIN, 1500);
             WriteInt(p, KEY_SOUND_REVERB, 0);
             WriteInt(p, KEY_SOUND_CHORUS, 0);
             PrfWriteProfileString(p, PROFILE_APP, KEY_AUDIO_OUT, "jack");
             WriteInt(p, KEY_RESET_KIND, 2);
         },
         With([](SoundChoice& c) {
             c.soundFont = "/x.sf3";
             c.gainMilli = 1500;
             c.reverb = c.chorus = false;
             c.audio = "jack";
             c.reset = SongResetKind::gs;
         })},
        {"GainAboveTen", [](HINI p) { WriteInt(p, KEY_SOUND_GAIN, 10001); }, SoundChoice{}},
        {"NegativeGain", [](HINI p) { WriteInt(p, KEY_SOUND_GAIN, -1); }, SoundChoice{}},
        {"GainOfAnotherSize",
         [](HINI p) {
             // 800 would be an acceptable gain, but it is stored in two bytes where four are
             // expected, so the size alone makes it read as the default.
             const int16_t gain = 800;
             PrfWriteProfileData(p, PROFILE_APP, KEY_SOUND_GAIN, &gain, sizeof gain);
         },
         SoundChoice{}},
        {"ReverbNeitherOnNorOff", [](HINI p) { WriteInt(p, KEY_SOUND_REVERB, 2); }, SoundChoice{}},
        {"UnknownAudioOutput",
         [](HINI p) { PrfWriteProfileString(p, PROFILE_APP, KEY_AUDIO_OUT, "oss"); }, SoundChoice{}},
        {"ResetKindOutOfRange", [](HINI p) { WriteInt(p, KEY_RESET_KIND, 4); }, SoundChoice{}},
    };
    for (const profile_case& row : cases) {
        SCOPED_TRACE(row.name);
        // Every row needs its own empty profile: the values stored by "Everything" would otherwise
        // show up in the rows after it, which expect defaults. LoadSoundChoice takes no profile
        // argument, so hini itself is replaced.
        PrfCloseProfile(hini);
        std::remove(path.c_str());
        hini = PrfOpenProfile(hab, path.c_str());
        row.write(hini);
        const SoundChoice read = LoadSoundChoice();
        EXPECT_EQ(read.soundFont, row.expected.soundFont);
        EXPECT_EQ(read.gainMilli, row.expected.gainMilli);
        EXPECT_EQ(read.reverb, row.expected.reverb);
        EXPECT_EQ(read.chorus, row.expected.chorus);
        EXPECT_EQ(read.audio, row.expected.audio);
        EXPECT_EQ(read.reset, row.expected.reset);
    }
}

// Drops path on the window as the drop layer delivers it; the box shown meanwhile, if any.
std::string Drop(const std::string& path)
{
    std::string box;
    QPointer<QTimer> watch = when_modal([&](QWidget* modal) {
        // Any modal window is closed, or the send below would not return, but only a message box
        // is recorded. An empty result therefore means that no message box came up.
        if (auto* b = qobject_cast<QMessageBox*>(modal))
            box = modal->windowTitle().toStdString() + ": " + b->text().toStdString();
        modal->close();
    });
    // The item points into path's own buffer, which stays valid because the message is handled
    // before WinSendMsg returns.
    const DROPITEM item{path.c_str(), TRUE};
    WinSendMsg(hwndClient, WM_DROPFILES, MPFROMLONG(1), MPFROMP(&item));
    delete watch;
    return box;
}

TEST_F(SoundDialog, DroppedSoundFontPlaysAndAFakeOneIsRefused)
{
    EXPECT_EQ(Drop(LARGE_SOUNDFONT), "");
    ASSERT_EQ(Opened().size(), before + 1);
    EXPECT_EQ(Opened().back().soundfont, LARGE_SOUNDFONT);
    EXPECT_EQ(ProfileString(KEY_SOUND_FONT), LARGE_SOUNDFONT);

    const std::string fake = std::string(std::getenv("TEST_TMPDIR")) + "/fake.sf2";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before it is dropped.
    std::ofstream(fake) << "no samples here\n";
    EXPECT_EQ(Drop(fake), "Error: Cannot read SoundFont " + fake +
                              ": not a SoundFont (SF2 or SF3). The sound in use plays on.");
    // The test's synth would have accepted the fake file, so an unchanged count shows that it was
    // turned down before any open.
    EXPECT_EQ(Opened().size(), before + 1);
    SoundChoice inUse;
    ASSERT_TRUE(ReadSound(inUse));
    EXPECT_EQ(inUse.soundFont, LARGE_SOUNDFONT);
    EXPECT_EQ(ProfileString(KEY_SOUND_FONT), LARGE_SOUNDFONT);
}

}  // namespace
