// The program from outside: where the main window opens, which settings file it uses, how a
// failed start ends, and the stop signals.

#include "program_process.h"

#include "platform/pm/profile.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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

// A settings file that is no profile is never replaced, however the window is placed: the
// program says so once and runs on with its settings in memory.
TEST(Startup, ASettingsFileThatIsNoProfileIsLeftAsItWas)
{
    const std::string dir = uitest::scratch_dir("startup-foreign");
    const std::string ini = dir + "/notes.bin";
    std::string bytes;
    for (int i = 0; i < 4096; ++i)
        bytes += char((i * 7919 + i / 3) & 0xFF);
    {
        std::ofstream out(ini, std::ios::binary);
        out << bytes;
    }
    const program_result result = RunUntilPlaced(dir, ini, {});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(uitest::read_text(ini) == bytes) << "the settings file was written";
    size_t said = 0;
    for (size_t at = result.err.find("tarnelio: cannot use " + ini); at != std::string::npos;
         at = result.err.find("tarnelio: cannot use " + ini, at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << result.err;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* out;  // begins the standard output
    const char* err;  // begins the standard error
};

// The options are answered before anything starts: no window, no settings file.
TEST(Startup, HelpVersionAndUsageErrorsEndAtOnce)
{
    const CommandLineCase rows[] = {
        {"help", {"--help"}, 0, "usage: tarnelio [FILE...]\n", ""},
        {"version", {"--version"}, 0, "tarnelio ", ""},
        {"unknown option", {"--bogus"}, 2, "", "tarnelio: unknown option --bogus\nusage: tarnelio [FILE...]\n"},
        {"unknown short option", {"-x", "song.mid"}, 2, "", "tarnelio: unknown option -x\n"},
        {"an option after the files", {"a.mid", "b.mid", "--bogus"}, 2, "", "tarnelio: unknown option --bogus\n"},
    };
    for (const CommandLineCase& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = uitest::scratch_dir("startup-options");
        program_child child = uitest::start_program(row.args, dir, {{"TARNELIO_INI", dir + "/tarnelio.ini"}},
                                                    {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        const program_result result = uitest::wait_program(child, 20s);
        EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
        EXPECT_EQ(result.out.rfind(row.out, 0), 0u) << result.out;
        EXPECT_EQ(result.err.rfind(row.err, 0), 0u) << result.err;
        EXPECT_TRUE(result.out.empty() || result.err.empty()) << "the answer goes to one stream";
        EXPECT_FALSE(std::filesystem::exists(dir + "/tarnelio.ini"));
    }
}

// A file whose name looks like an option opens after "--": accepted, it stores its folder.
TEST(Startup, FileNamedLikeAnOptionOpensAfterDoubleDash)
{
    const std::string dir = uitest::scratch_dir("startup-dash-file");
    const std::string ini = dir + "/tarnelio.ini";
    testsupport::smf_track track;
    track.events.push_back({0, {0x90, 60, 100}});
    track.events.push_back({480, {0x80, 60, 0}});
    testsupport::write_file(dir + "/--help", testsupport::smf_build(0, 480, {track}));
    const program_result result = RunUntilPlaced(dir, ini, {}, SIGTERM, {"--", "--help"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    const HINI profile = PrfOpenProfile(NULLHANDLE, ini.c_str());
    char openDir[512] = {};
    PrfQueryProfileString(profile, "Tarnelio", "OpenDir", "", openDir, sizeof openDir);
    PrfCloseProfile(profile);
    EXPECT_EQ(std::string(openDir), std::filesystem::canonical(dir).string() + "/");
}

// Without real-time rights the device says so once when it opens: a line of its own, not
// the window's.
std::string WithoutPriorityNotice(const std::string& err)
{
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.find("real-time priority was not granted") == std::string::npos)
            kept += line + "\n";
    return kept;
}

struct NoDisplayCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* line;
};

// Without a display to open the window says so in one line and ends with status 1, before
// anything else starts: no settings file is made.
TEST(Startup, WithoutADisplayOneLineAndStatusOne)
{
    if (std::filesystem::exists("/tmp/.X11-unix/X987"))
        GTEST_SKIP() << "an X server runs on :987 here";
    const NoDisplayCase rows[] = {
        {"DISPLAY unset", {}, "tarnelio: no display: DISPLAY is not set\n"},
        {"no server at :987", {{"DISPLAY", ":987"}}, "tarnelio: cannot open the display \":987\"\n"},
    };
    for (const NoDisplayCase& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = uitest::scratch_dir("startup-no-display");
        std::map<std::string, std::string> env = row.env;
        env.emplace("TARNELIO_INI", dir + "/tarnelio.ini");
        std::vector<std::string> unset = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"};
        if (!env.count("DISPLAY"))
            unset.push_back("DISPLAY");
        program_child child = uitest::start_program({}, dir, env, unset);
        const program_result result = uitest::wait_program(child, 20s);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(result.err, row.line);
        EXPECT_FALSE(std::filesystem::exists(dir + "/tarnelio.ini"));
    }
}

// Notes held most of the time: half a second apart, each sounding for 400 ms, for a minute.
std::string HeldNotesSong(const std::string& dir)
{
    testsupport::smf_track track;
    for (uint32_t i = 0; i < 120; ++i) {
        track.events.push_back({i * 480, {0x90, uint8_t(60 + i % 12), 100}});
        track.events.push_back({i * 480 + 384, {0x80, uint8_t(60 + i % 12), 0}});
    }
    const std::string path = dir + "/held.mid";
    testsupport::write_file(path, testsupport::smf_build(0, 480, {track}));
    return path;
}

bool HasNoteOn(const std::string& path)
{
    const std::string bytes = uitest::read_text(path);
    for (size_t i = 0; i + 2 < bytes.size(); ++i)
        if ((static_cast<uint8_t>(bytes[i]) & 0xF0) == 0x90 && bytes[i + 2] != 0)
            return true;
    return false;
}

struct LostDisplayCase {
    const char* name;
    bool play;  // else a box is up: the file named on the command line is not there
};

// The X server ends under the window, as at a logout: the program closes as its Close does
// (the player stopped, the held note ended, the capture finished and in place) and ends
// with status 1 after one line; a box that is up goes with the window.
TEST(Startup, LostDisplayClosesAsCloseDoesAndEndsWithStatusOne)
{
    if (!uitest::have_program("Xvfb") || !uitest::have_program("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool";
    for (const LostDisplayCase& row : {LostDisplayCase{"playing", true}, LostDisplayCase{"a box up", false}}) {
        SCOPED_TRACE(row.name);
        const std::string dir = uitest::scratch_dir("startup-lost-display");
        uitest::x_server server = uitest::start_x_server(dir);
        ASSERT_FALSE(server.display.empty()) << uitest::read_text(dir + "/xvfb.log");
        const std::string capture = dir + "/capture.mid";
        // The raw bytes leave as they are played, which tells when the song is under way.
        const std::string raw = dir + "/raw.bin";
        std::ofstream{raw};
        program_child child = uitest::start_program(
            {row.play ? HeldNotesSong(dir) : dir + "/absent.mid"}, dir,
            {{"DISPLAY", server.display}, {"TARNELIO_INI", dir + "/tarnelio.ini"},
             {"TARNELIO_MIDI_OUT", "smf:" + capture + ",rawmidi:" + raw}},
            {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});

        const std::string x = "DISPLAY=" + server.display + " timeout 30 xdotool ";
        const std::string pid = std::to_string(child.pid);
        std::istringstream windows(uitest::command_output(
            x + "search --sync --onlyvisible --pid " + pid + (row.play ? "" : " --name '^Error$'")));
        std::string window;
        windows >> window;
        EXPECT_FALSE(window.empty()) << "the window never showed";
        if (row.play) {
            // Ctrl+P plays; a repeated one while playing starts nothing more.
            const bool playing = !window.empty() && uitest::wait_until([&] {
                uitest::command_output(x + "windowfocus --sync " + window + " key --clearmodifiers ctrl+p");
                return uitest::wait_until([&] { return HasNoteOn(raw); }, 2s);
            }, 30s);
            EXPECT_TRUE(playing);
        }

        uitest::stop_x_server(server);
        const program_result result = uitest::wait_program(child, 30s);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(WithoutPriorityNotice(result.err), "tarnelio: the connection to the display was lost\n");

        std::string error;
        const auto messages = testsupport::channel_messages(testsupport::smf_read_timed(capture, &error));
        EXPECT_EQ(error, "");
        // Every note that sounded was ended, the one held at the loss too.
        std::set<int> held;
        int notes = 0;
        for (const auto& message : messages) {
            const int kind = message.bytes[0] & 0xF0;
            const int key = (message.bytes[0] & 0x0F) << 8 | message.bytes[1];
            if (kind == 0x90 && message.bytes[2] != 0) {
                held.insert(key);
                ++notes;
            } else if (kind == 0x80 || kind == 0x90) {
                held.erase(key);
            }
        }
        EXPECT_EQ(notes > 0, row.play) << notes << " notes";
        EXPECT_TRUE(held.empty()) << held.size() << " notes left sounding";
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string().rfind(".capture.mid", 0), 0u) << entry.path();
    }
}

}  // namespace
