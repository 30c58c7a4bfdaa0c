// The MIDI Outputs dialog and the outputs kept in the profile, on the program's window with
// a JACK server of the test's own (jackd -d dummy; skipped where jackd is not installed)
// holding a client "keys" with a MIDI input and output port: the dialog lists what exists,
// a box ticked reaches the device at once and is kept by name; the profile's choice applies
// at start unless the environment decides, an output that is not there is said and left out;
// a bad profile value falls back.
#include "program_window.h"

#include "mpu/message_box.h"
#include "tests/mpu401/jack_server.h"
#include "ui/output_settings.h"

#include <QCheckBox>
#include <QSpinBox>

#include <jack/jack.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace {

using namespace program_window;
namespace fs = std::filesystem;

std::vector<std::string> boxes;  // MessageBoxWarn's "caption: text", in order

// Installed as the warning hook in SetUp. Each call adds one entry, so the size of the list is the
// number of warnings since SetUp cleared it.
void KeepBox(const char* caption, const char* text)
{
    boxes.push_back(std::string(caption) + ": " + text);
}

// The server, the JACK client and the window are shared by the whole suite, so SetUp has to put
// the outputs and the profile back before each case.
class OutputsDialog : public ProgramWindow {
protected:
    // The order matters: the server has to run before the client can join it, and both come before
    // the window opens. A step that fails puts its reason in missing and returns, which leaves the
    // later steps undone and makes SetUp skip every case.
    static void SetUpTestSuite()
    {
        const std::string jack_wait = jacktest::find_program("jack_wait");
        if (jack_wait.empty()) {
            missing = "jackd is not installed (apt-get install jackd2)";
            return;
        }
        // The process id keeps two runs at the same time from sharing a server name or a log.
        const std::string name = "tarnelio_outputs_ui_" + std::to_string(getpid());
        const std::string log = (fs::path(std::getenv("TEST_TMPDIR")) / (name + ".log")).string();
        // libjack takes the server's name from this variable when a client names none, so it is
        // set before any client opens.
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        server = new jacktest::server;
        std::string why;
        if (!server->start(name, 48000, 256, log, why)) {
            missing = why;
            return;
        }
        // A started process does not yet accept clients; jack_wait -w blocks until the server
        // answers, for at most 10 seconds.
        const std::string wait = jack_wait + " -s " + name + " -w -t 10 >/dev/null 2>&1";
        if (std::system(wait.c_str()) != 0) {
            missing = "jackd -d dummy did not come up (see " + log + ")";
            return;
        }
        keys = server->open_client("keys", std::chrono::seconds(10));
        // Directions are seen from the client: "in" is where the program can send, "out" is what
        // it can listen to. The client is activated only after both ports are registered.
        if (!keys || !jack_port_register(keys, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0) ||
            !jack_port_register(keys, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0) ||
            jack_activate(keys) != 0) {
            missing = "the test's JACK client did not open";
            return;
        }
        // The device reads its configuration at the open only: afterwards the environment
        // is the test's to set.
        setenv("TARNELIO_MIDI_OUT", "null,clock=virtual", 1);
        ProgramWindow::SetUpTestSuite();
        unsetenv("TARNELIO_MIDI_OUT");
    }
    static void TearDownTestSuite()
    {
        // The window was set up only if missing stayed empty, so only then is it torn down. It
        // goes before the client, and the server goes last, after those that use it.
        if (missing.empty())
            ProgramWindow::TearDownTestSuite();
        // The client can be open even when missing is set, for example after a port failed to
        // register.
        if (keys)
            jack_client_close(keys);
        delete server;
        unsetenv("JACK_DEFAULT_SERVER");
    }
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp here, but googletest still calls TearDown, which therefore makes
        // the same check before undoing anything.
        if (!missing.empty())
            GTEST_SKIP() << missing;
        unsetenv("TARNELIO_MIDI_OUT");
        ProgramWindow::SetUp();
        boxes.clear();
        previousHook = SetMessageBoxWarnHook(KeepBox);
        // Each case starts from the output of the open alone.
        OutputChoice start;
        start.outputs = {"null"};
        ASSERT_TRUE(UseOutputs(start));
        // Closed, removed and opened again, the profile holds no key that an earlier case wrote.
        PrfCloseProfile(hini);
        std::remove(path.c_str());
        hini = PrfOpenProfile(hab, path.c_str());
    }
    void TearDown() override
    {
        if (!missing.empty())
            return;
        SetMessageBoxWarnHook(previousHook);
        unsetenv("TARNELIO_MIDI_OUT");
        ProgramWindow::TearDown();
    }
    // Opens the dialog from the menu, runs step on it and closes it.
    static void InDialog(const std::function<void(QWidget*)>& step)
    {
        // The watch has to be set before the message is sent, because the send does not return
        // until the modal dialog has closed. An ASSERT that fails inside a step leaves only the
        // step, so close() still runs and the case does not hang.
        QPointer<QTimer> watch = when_modal([&](QWidget* dialog) {
            step(dialog);
            dialog->close();
        });
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_MIDI_OUTPUTS), 0);
        // The QPointer is null if the timer has already been deleted, and deleting null does
        // nothing.
        delete watch;
    }
    // The visible check boxes' texts, ticked ones marked with "[x] ".
    static std::vector<std::string> Shown(QWidget* dialog)
    {
        std::vector<std::string> shown;
        // Hidden boxes are left out, and the '&' that marks a shortcut letter is removed from a
        // copy of the text. A ticked "&Foo" comes out as "[x] Foo".
        for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
            if (box->isVisible())
                shown.push_back((box->isChecked() ? "[x] " : "") + box->text().remove('&').toStdString());
        return shown;
    }
    // Takes the text without the "[x] " mark and returns null if no visible box has it.
    static QCheckBox* Box(QWidget* dialog, const std::string& text)
    {
        for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
            if (box->isVisible() && box->text().remove('&').toStdString() == text)
                return box;
        return nullptr;
    }
    // Finds the dialog as the active window, so it works only inside a step of InDialog; the same
    // holds for Input.
    static std::string Note()
    {
        char text[512] = "";
        WinQueryWindowText(WinWindowFromID(WinQueryActiveWindow(HWND_DESKTOP), IDC_OUTPUTS_NOTE), sizeof text, text);
        return text;
    }
    static QSpinBox* Input()
    {
        return qobject_cast<QSpinBox*>(
            pm::widget_of(WinWindowFromID(WinQueryActiveWindow(HWND_DESKTOP), IDC_OUTPUTS_IN)));
    }
    // A key that is absent and one that is empty both read as "".
    std::string ProfileString(PSZ key)
    {
        char text[512] = "";
        PrfQueryProfileString(hini, PROFILE_APP, key, "", text, sizeof text);
        return text;
    }
    static OutputChoice InUse()
    {
        OutputsNow now;
        // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void.
        EXPECT_TRUE(ReadOutputs(now));
        return now.inUse;
    }
    static bool Has(const std::vector<std::string>& list, const std::string& item)
    {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

    // Empty means that the suite is ready; otherwise it is the reason shown for each skipped case.
    static inline std::string missing;
    static inline jacktest::server* server = nullptr;
    static inline jack_client_t* keys = nullptr;
    MessageBoxWarnHook previousHook = nullptr;
};

TEST_F(OutputsDialog, ListsWhatExistsAndATickedPortPlaysAtOnceAndIsKept)
{
    InDialog([&](QWidget* dialog) {
        const std::vector<std::string> shown = Shown(dialog);
        EXPECT_EQ(shown.at(0), "[x] Nothing (null)");
        EXPECT_TRUE(Has(shown, "Synthesizer (FluidSynth)"));
        EXPECT_TRUE(Has(shown, "JACK: keys:in"));
        // Our own ports are not somewhere to send to.
        for (const std::string& each : shown)
            EXPECT_EQ(each.find("tarnelio"), std::string::npos) << each;
        EXPECT_EQ(Note(), "Changes apply at once and are kept for later sessions, by name: a device "
                          "plugged in again is found again.");
        QCheckBox* jack = Box(dialog, "JACK: keys:in");
        ASSERT_NE(jack, nullptr);
        jack->click();
        EXPECT_TRUE(Box(dialog, "JACK: keys:in")->isChecked());

        QSpinBox* input = Input();
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->text().toStdString(), "None");
        QTest::keyClick(input, Qt::Key_Up);
        EXPECT_EQ(Input()->text().toStdString(), "JACK: keys:out");
    });
    const OutputChoice inUse = InUse();
    // The newly ticked port comes after the output already in use. The dialog's "JACK: keys:in" is
    // kept as "jack:keys:in", one output per line in the profile.
    EXPECT_EQ(inUse.outputs, (std::vector<std::string>{"null", "jack:keys:in"}));
    EXPECT_EQ(inUse.input, "jack:keys:out");
    EXPECT_EQ(ProfileString(KEY_MIDI_OUTPUTS), "null\njack:keys:in");
    EXPECT_EQ(ProfileString(KEY_MIDI_INPUT), "jack:keys:out");
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(boxes.empty()) << boxes.front();
}

TEST_F(OutputsDialog, TheLastOutputStaysTicked)
{
    InDialog([&](QWidget* dialog) {
        // This is the only ticked box, so the click would leave no output at all; the dialog has
        // to keep it ticked.
        Box(dialog, "Nothing (null)")->click();
        EXPECT_TRUE(Box(dialog, "Nothing (null)")->isChecked());
    });
    EXPECT_EQ(InUse().outputs, std::vector<std::string>{"null"});
}

TEST_F(OutputsDialog, ProfileAppliesAtStartAndAPortNotThereIsSaidAndShown)
{
    // The absent port stands between two that can be opened, which shows that its failure does not
    // stop the ones after it.
    PrfWriteProfileString(hini, PROFILE_APP, KEY_MIDI_OUTPUTS, "jack:keys:in\njack:gone:in\nnull");
    PrfWriteProfileString(hini, PROFILE_APP, KEY_MIDI_INPUT, "jack:keys:out");

    setenv("TARNELIO_MIDI_OUT", "null", 1);
    ApplyStartupOutputs();
    // The profile would have given jack:keys:in first, so "null" alone shows that it was not
    // applied.
    EXPECT_EQ(InUse().outputs, std::vector<std::string>{"null"});
    InDialog([&](QWidget*) {
        EXPECT_EQ(Note(), "TARNELIO_MIDI_OUT is set and decides the outputs at every start: changes "
                          "here last until Tarnelio ends.");
    });
    unsetenv("TARNELIO_MIDI_OUT");

    ApplyStartupOutputs();
    const OutputChoice inUse = InUse();
    EXPECT_EQ(inUse.outputs, (std::vector<std::string>{"jack:keys:in", "null"}));
    EXPECT_EQ(inUse.input, "jack:keys:out");
    ASSERT_EQ(boxes.size(), 1u);
    // rfind from position 0 tests for a prefix; the reason that follows the last colon is left
    // open.
    EXPECT_EQ(boxes[0].rfind("Warning: Cannot open MIDI OUT jack:gone:in: ", 0), 0u) << boxes[0];
    InDialog([&](QWidget* dialog) {
        const std::vector<std::string> shown = Shown(dialog);
        // The chosen outputs come first, in the profile's order, and the absent one stays ticked
        // although InUse leaves it out.
        ASSERT_GE(shown.size(), 3u);
        EXPECT_EQ(shown[0], "[x] JACK: keys:in");
        EXPECT_EQ(shown[1], "[x] JACK: gone:in (not present)");
        EXPECT_EQ(shown[2], "[x] Nothing (null)");
    });
    // Still remembered by name, for when it is back.
    EXPECT_EQ(ProfileString(KEY_MIDI_OUTPUTS), "jack:keys:in\njack:gone:in\nnull");
}

TEST_F(OutputsDialog, WithTheEnvironmentSetAChangeLastsForTheSession)
{
    setenv("TARNELIO_MIDI_OUT", "null", 1);
    InDialog([&](QWidget* dialog) { Box(dialog, "JACK: keys:in")->click(); });
    EXPECT_EQ(InUse().outputs, (std::vector<std::string>{"null", "jack:keys:in"}));
    // SetUp emptied the profile, so "" shows that the click wrote nothing there.
    EXPECT_EQ(ProfileString(KEY_MIDI_OUTPUTS), "");
}

struct profile_case {
    const char* name;
    const char* outputs;  // null: no key
    const char* input;
    std::optional<OutputChoice> expected;  // none: the profile has no choice
};

TEST_F(OutputsDialog, ProfileRoundTripsAndABadValueFallsBack)
{
    // Entries are split at line ends and only the first colon ends the kind, so names may hold
    // spaces and further colons. One bad output rejects the whole choice, even beside a good
    // "synth", while a bad input is only dropped.
    const profile_case cases[] = {
        {"Nothing", nullptr, nullptr, std::nullopt},
        {"Everything", "synth\nalsa:FLUID Synth (123):Synth input port (123:0)\njack:keys:in\nrawmidi:/dev/midi1",
         "alsa:USB Keyboard:USB Keyboard MIDI 1",
         OutputChoice{{"synth", "alsa:FLUID Synth (123):Synth input port (123:0)", "jack:keys:in", "rawmidi:/dev/midi1"},
                      "alsa:USB Keyboard:USB Keyboard MIDI 1"}},
        {"NoInput", "synth", nullptr, OutputChoice{{"synth"}, ""}},
        {"Empty", "", "jack:keys:out", std::nullopt},
        {"UnknownKind", "synth\noss:/dev/dsp", "", std::nullopt},
        {"KindWithoutName", "jack:", "", std::nullopt},
        {"BadInputAlone", "jack:keys:in", "synth", OutputChoice{{"jack:keys:in"}, ""}},
    };
    for (const profile_case& row : cases) {
        SCOPED_TRACE(row.name);
        PrfCloseProfile(hini);
        std::remove(path.c_str());
        hini = PrfOpenProfile(hab, path.c_str());
        // A null leaves the key unwritten, which differs from the "Empty" row, where the key
        // exists with no text.
        if (row.outputs)
            PrfWriteProfileString(hini, PROFILE_APP, KEY_MIDI_OUTPUTS, row.outputs);
        if (row.input)
            PrfWriteProfileString(hini, PROFILE_APP, KEY_MIDI_INPUT, row.input);
        OutputChoice read;
        // A mismatch ends the whole case, so the rows after it are not tried.
        ASSERT_EQ(LoadOutputChoice(read), row.expected.has_value());
        if (!row.expected)
            continue;
        EXPECT_EQ(read, *row.expected);
        // What is saved reads back the same.
        PrfCloseProfile(hini);
        // Without this second emptying, the row's own keys could satisfy the read below even if
        // SaveOutputChoice wrote nothing.
        std::remove(path.c_str());
        hini = PrfOpenProfile(hab, path.c_str());
        SaveOutputChoice(read);
        OutputChoice again;
        ASSERT_TRUE(LoadOutputChoice(again));
        EXPECT_EQ(again, read);
    }
}

}  // namespace
