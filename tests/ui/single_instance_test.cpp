// One program per session, with real programs on a session bus of the test's own: a start
// while one runs hands its files to the running window (relative names taken from where it
// was started) and ends with status 0; a start without files only brings the window to the
// front. Without a session bus each start is a program of its own, as before.
#include "program_process.h"

#include "platform/pm/profile.h"
#include "tests/support/session_bus.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using uitest::program_child;
using uitest::program_result;

// One key goes down at tick 0 and up at tick 480. With 480 ticks to the quarter note, that is half
// a second at the default tempo.
void Song(const std::string& path)
{
    testsupport::smf_track track;
    track.events.push_back({0, {0x90, 60, 100}});
    track.events.push_back({480, {0x80, 60, 0}});
    testsupport::write_file(path, testsupport::smf_build(0, 480, {track}));
}

// gdbus on the test's bus; its answer.
std::string Gdbus(const std::string& arguments)
{
    // Error output is merged into the answer, so a failed call returns its error text, which the
    // callers' comparisons don't match.
    return testsupport::shell_output(std::string(testsupport::GDBUS) + " " + arguments + " 2>&1");
}

bool NameOwned(const std::string& name)
{
    // The whole printed tuple is compared, newline included. Both "(false,)" and an error text
    // therefore count as not owned.
    return Gdbus("call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                 "org.freedesktop.DBus.NameHasOwner " + name) == "(true,)\n";
}

// The value comes back as gdbus prints a variant inside a tuple, so a true boolean reads
// "(<true>,)" and a newline. Callers compare it whole or search in it.
std::string PlayerProperty(const std::string& name)
{
    return Gdbus("call --session -d org.mpris.MediaPlayer2.tarnelio -o /org/mpris/MediaPlayer2 -m "
                 "org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player " + name);
}

std::string StoredOpenDir(const std::string& ini)
{
    const HINI profile = PrfOpenProfile(NULLHANDLE, ini.c_str());
    char openDir[512] = {};
    // A missing key gives the empty default, which no folder comparison accepts.
    PrfQueryProfileString(profile, "Tarnelio", "OpenDir", "", openDir, sizeof openDir);
    PrfCloseProfile(profile);
    return openDir;
}

// Each test gets a bus, a scratch folder and the environment for its programs. A test that starts
// a program in first may leave it running when an assertion returns early; TearDown ends it.
class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::have_bus_tools())
            GTEST_SKIP() << "dbus-daemon or gdbus is not installed (scripts/setup installs them)";
        bus.start();
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        dir = uitest::scratch_dir("single-instance");
        env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address},
               {"TARNELIO_MIDI_OUT", "null"},
               {"TARNELIO_INI", dir + "/tarnelio.ini"}};
    }
    void TearDown() override
    {
        // This runs after a skip or a failed assertion too. The check matters because kill with
        // pid -1 signals every process the user may signal, and with 0 the test's own process
        // group.
        if (first.pid > 0) {
            kill(first.pid, SIGTERM);
            uitest::wait_program(first, 20s);
        }
        bus.stop();
    }

    testsupport::session_bus bus;
    std::string dir;
    std::map<std::string, std::string> env;
    program_child first;
};

TEST_F(SingleInstance, ALaterStartHandsItsFilesToTheRunningWindow)
{
    Song(dir + "/a.mid");
    Song(dir + "/b.mid");
    Song(dir + "/c.mid");
    first = uitest::start_program({dir + "/a.mid"}, dir, env);
    // The later start must not come before this, or there may be no running program to take its
    // files.
    ASSERT_TRUE(uitest::wait_until([] { return NameOwned("org.mpris.MediaPlayer2.tarnelio"); }, 20s))
        << "the first program offers media control once its window is there";
    // This is asked once, without waiting: the program's own name has to be there by the time the
    // media control name is.
    EXPECT_TRUE(NameOwned("io.github.tarnelio.Tarnelio"));
    EXPECT_NE(PlayerProperty("Metadata").find("'xesam:title': <'a.mid'>"), std::string::npos);

    // Relative names, from the folder the later start runs in.
    program_child second = uitest::start_program({"b.mid", "c.mid"}, dir, env);
    const program_result handed = uitest::wait_program(second, 20s);
    EXPECT_FALSE(handed.timed_out);
    EXPECT_EQ(handed.exit_code, 0) << handed.err;
    // The second program can end before the first has opened the file, so the title is polled.
    EXPECT_TRUE(uitest::wait_until(
        [] { return PlayerProperty("Metadata").find("'xesam:title': <'b.mid'>") != std::string::npos; }, 20s))
        << PlayerProperty("Metadata");
    EXPECT_EQ(PlayerProperty("CanGoNext"), "(<true>,)\n") << "the two files make a play list";

    program_child bare = uitest::start_program({}, dir, env);
    const program_result raised = uitest::wait_program(bare, 20s);
    EXPECT_EQ(raised.exit_code, 0) << raised.err;
    EXPECT_NE(PlayerProperty("Metadata").find("'xesam:title': <'b.mid'>"), std::string::npos)
        << "a start without files leaves the open file open";

    kill(first.pid, SIGTERM);
    const program_result ended = uitest::wait_program(first, 20s);
    // The program has been waited for and its pid may be reused, so TearDown must not signal it.
    first.pid = -1;
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_TRUE(uitest::wait_until([] { return !NameOwned("io.github.tarnelio.Tarnelio"); }, 20s))
        << "the name goes with the program";
}

TEST_F(SingleInstance, WithoutASessionBusEachStartIsItsOwnProgram)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> bus;
        std::vector<std::string> unset;
    };
    // The first row removes the variable; the second sets it to a socket path that nothing in this
    // test creates.
    const Case rows[] = {
        {"no address", {}, {"DBUS_SESSION_BUS_ADDRESS"}},
        {"nobody at the address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}}, {}},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<program_child> children;
        std::vector<std::string> folders;
        for (const char* name : {"one", "two"}) {
            // Each program has a folder and a profile of its own, so a stored OpenDir tells which
            // program opened a file.
            const std::string folder = dir + "/" + row.name + "-" + name;
            std::filesystem::create_directories(folder);
            Song(folder + "/song.mid");
            // This starts from the row's entries and not from the fixture's env, which holds the
            // address of the working bus.
            std::map<std::string, std::string> own = row.bus;
            own["TARNELIO_MIDI_OUT"] = "null";
            own["TARNELIO_INI"] = folder + "/tarnelio.ini";
            children.push_back(uitest::start_program({folder + "/song.mid"}, folder, own, row.unset));
            folders.push_back(folder);
            // Each is running its own window before the next starts.
            ASSERT_TRUE(uitest::wait_signals_watched(children.back(), 20s));
        }
        // Both programs are signalled only after both have started, so the second started while
        // the first was running.
        for (program_child& child : children) {
            kill(child.pid, SIGTERM);
            const program_result result = uitest::wait_program(child, 20s);
            EXPECT_EQ(result.exit_code, 0) << result.err;
        }
        // The profiles are read after both programs have ended. Had the second start handed its
        // song to the first, the profile in its folder would lack its own folder as OpenDir. The
        // stored value ends in a slash, hence the one added to the canonical path.
        for (const std::string& folder : folders)
            EXPECT_EQ(StoredOpenDir(folder + "/tarnelio.ini"), std::filesystem::canonical(folder).string() + "/")
                << "each program opened its own file";
    }
}

}  // namespace
