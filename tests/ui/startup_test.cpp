// The program from outside: where the main window opens, which settings file it uses, how a
// failed start ends, and the stop signals.

#include "program_process.h"

#include "platform/pm/profile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using uitest::program_child;
using uitest::program_result;

struct Rect {
    int32_t x, y, cx, cy;
    bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r)
{
    return out << "{" << r.x << "," << r.y << " " << r.cx << "x" << r.cy << "}";
}

bool QueryRect(const std::string& ini, const char* key, Rect& rect)
{
    if (!std::filesystem::exists(ini))
        return false;
    const HINI profile = PrfOpenProfile(NULLHANDLE, ini.c_str());
    ULONG size = sizeof rect;
    const bool found = PrfQueryProfileData(profile, "Tarnelio", key, &rect, &size) && size == sizeof rect;
    PrfCloseProfile(profile);
    return found;
}

void StoreRect(const std::string& ini, const char* key, const Rect& rect)
{
    const HINI profile = PrfOpenProfile(NULLHANDLE, ini.c_str());
    ASSERT_TRUE(PrfWriteProfileData(profile, "Tarnelio", key, &rect, sizeof rect));
    PrfCloseProfile(profile);
}

// Runs the program and ends it with signal.
program_result RunUntilPlaced(const std::string& dir, const std::string& ini,
                              std::map<std::string, std::string> env, int signal = SIGTERM,
                              const std::vector<std::string>& args = {})
{
    env.emplace("TARNELIO_INI", ini);
    program_child child = uitest::start_program(args, dir, env);
    // The window is placed before the loop starts, so a signal sent as soon as the program
    // watches for it still finds a placement stored.
    const bool watched = uitest::wait_signals_watched(child, 20s);
    kill(child.pid, signal);
    program_result result = uitest::wait_program(child, 20s);
    EXPECT_TRUE(watched) << result.err;
    return result;
}

struct ScreenCase {
    const char* name;
    int cx, cy;
};

TEST(Startup, DefaultPlacementIsTheScreensMiddleQuarterFullWidth)
{
    for (const ScreenCase& row : {ScreenCase{"1024x768", 1024, 768}, ScreenCase{"1920x1080", 1920, 1080}}) {
        SCOPED_TRACE(row.name);
        const std::string dir = uitest::scratch_dir("startup-default");
        const std::string ini = dir + "/tarnelio.ini";
        const program_result result =
            RunUntilPlaced(dir, ini, {{"QT_QPA_PLATFORM", uitest::offscreen_screen(dir, row.cx, row.cy)}});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        Rect placed{};
        ASSERT_TRUE(QueryRect(ini, "MWPos", placed));
        EXPECT_EQ(placed, (Rect{0, row.cy * 3 / 8, row.cx, row.cy / 4}));
    }
}

struct StoredCase {
    const char* name;
    Rect stored;
    bool kept;
};

TEST(Startup, StoredPlacementIsUsedUnlessNobodyCouldReachIt)
{
    const StoredCase rows[] = {
        {"on the screen", {100, 200, 600, 150}, true},
        {"partly off the screen", {900, -50, 400, 150}, true},
        {"wholly right of the screen", {1100, 200, 600, 150}, false},
        {"wholly below the screen", {100, -400, 600, 150}, false},
        {"zero width", {100, 200, 0, 150}, false},
        {"negative height", {100, 200, 600, -150}, false},
    };
    for (const StoredCase& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = uitest::scratch_dir("startup-stored");
        const std::string ini = dir + "/tarnelio.ini";
        StoreRect(ini, "MWPos", row.stored);
        const program_result result =
            RunUntilPlaced(dir, ini, {{"QT_QPA_PLATFORM", uitest::offscreen_screen(dir, 1024, 768)}});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        Rect placed{};
        ASSERT_TRUE(QueryRect(ini, "MWPos", placed));
        EXPECT_EQ(placed, row.kept ? row.stored : (Rect{0, 288, 1024, 192}));
    }
}

TEST(Startup, EmptyTarnelioIniMeansTheFileInTheCurrentDirectory)
{
    const std::string dir = uitest::scratch_dir("startup-empty-ini");
    const program_result result = RunUntilPlaced(dir, "", {});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Rect placed{};
    EXPECT_TRUE(QueryRect(dir + "/tarnelio.ini", "MWPos", placed));
}

// Started outside a login session (no XDG_RUNTIME_DIR), the program gives Qt a runtime
// folder of its own, so Qt has nothing to say on standard error, and the folder is gone
// after the program.
TEST(Startup, QtSaysNothingAtAStartWithoutARuntimeFolder)
{
    const std::string dir = uitest::scratch_dir("startup-quiet");
    const std::string ini = dir + "/tarnelio.ini";
    program_child child = uitest::start_program(
        {}, dir, {{"TARNELIO_INI", ini}, {"TMPDIR", dir}, {"QT_QPA_PLATFORM", uitest::offscreen_screen(dir, 1024, 768)}},
        {"XDG_RUNTIME_DIR"});
    EXPECT_TRUE(uitest::wait_signals_watched(child, 20s));
    kill(child.pid, SIGTERM);
    const program_result result = uitest::wait_program(child, 20s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Rect placed{};
    EXPECT_TRUE(QueryRect(ini, "MWPos", placed)) << "the window was placed";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().rfind("tarnelio-runtime-", 0), std::string::npos)
            << entry.path() << " left behind";
}

// Each stop signal closes the window and ends with status 0, a message box that is up (the
// refusal of a file named on the command line that is not there) dismissed first.
TEST(Startup, StopSignalsCloseTheWindowThroughAnOpenBox)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string dir = uitest::scratch_dir("startup-signal");
        const std::string ini = dir + "/tarnelio.ini";
        const program_result result = RunUntilPlaced(dir, ini, {}, signal, {dir + "/absent.mid"});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }
}

struct FailureCase {
    const char* name;
    const char* midi_out;  // %s: the test's directory
    const char* reason;    // in the one line said
};

// A device that cannot open ends the program with status 1 and its reason, before any
// window: no placement is ever stored. Standard error is no terminal here, so the reason is
// also in a box, which the stop signal dismisses.
TEST(Startup, DeviceThatCannotOpenEndsWithStatusOneAndItsReason)
{
    const FailureCase rows[] = {
        {"unknown sink", "bogus", "unknown MIDI OUT sink \"bogus\""},
        {"capture in a missing folder", "smf:%s/missing/capture.mid,clock=virtual",
         "cannot open MIDI OUT sink smf: cannot create"},
    };
    for (const FailureCase& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = uitest::scratch_dir("startup-fail");
        const std::string ini = dir + "/tarnelio.ini";
        std::string midi_out = row.midi_out;
        if (const size_t at = midi_out.find("%s"); at != std::string::npos)
            midi_out.replace(at, 2, dir);
        program_child child = uitest::start_program({}, dir, {{"TARNELIO_INI", ini}, {"TARNELIO_MIDI_OUT", midi_out}});
        EXPECT_TRUE(uitest::wait_signals_watched(child, 20s));
        kill(child.pid, SIGTERM);
        const program_result result = uitest::wait_program(child, 20s);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        // One line of ours says it all (the toolkit may add its own).
        size_t lines = 0;
        for (size_t at = result.err.find("tarnelio: "); at != std::string::npos; at = result.err.find("tarnelio: ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << result.err;
        EXPECT_NE(result.err.find(std::string("tarnelio: ") + row.reason), std::string::npos) << result.err;
        Rect placed{};
        EXPECT_FALSE(QueryRect(ini, "MWPos", placed));
    }
}

struct LauncherCase {
    const char* name;
    std::map<std::string, std::string> env;  // %s: the test's directory
    std::vector<std::string> unset;
    const char* ini;  // where the settings end up
};

// The desktop's launcher gives the program a settings file in the user's configuration
// folder, made when missing, unless TARNELIO_INI names one already.
TEST(Startup, LauncherKeepsTheSettingsInTheConfigurationFolder)
{
    const LauncherCase rows[] = {
        {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "%s/config"}}, {"TARNELIO_INI"}, "%s/config/tarnelio/tarnelio.ini"},
        {"no XDG_CONFIG_HOME", {{"HOME", "%s"}}, {"TARNELIO_INI", "XDG_CONFIG_HOME"}, "%s/.config/tarnelio/tarnelio.ini"},
        {"TARNELIO_INI set", {{"TARNELIO_INI", "%s/mine.ini"}, {"XDG_CONFIG_HOME", "%s/config"}}, {}, "%s/mine.ini"},
    };
    for (const LauncherCase& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = uitest::scratch_dir("startup-launcher");
        const auto in_dir = [&](std::string text) {
            for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s"))
                text.replace(at, 2, dir);
            return text;
        };
        // The launcher starts the tarnelio beside it, as installed.
        std::filesystem::create_symlink(TARNELIO_BINARY_DIR "/tarnelio", dir + "/tarnelio");
        std::filesystem::copy_file(TARNELIO_SOURCE_DIR "/desktop/tarnelio-launch", dir + "/tarnelio-launch");
        std::map<std::string, std::string> env;
        for (const auto& [name, value] : row.env)
            env[name] = in_dir(value);
        program_child child = uitest::start_program({}, dir, env, row.unset, dir + "/tarnelio-launch");
        EXPECT_TRUE(uitest::wait_signals_watched(child, 20s));
        kill(child.pid, SIGTERM);
        const program_result result = uitest::wait_program(child, 20s);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        Rect placed{};
        EXPECT_TRUE(QueryRect(in_dir(row.ini), "MWPos", placed));
    }
}

}  // namespace
