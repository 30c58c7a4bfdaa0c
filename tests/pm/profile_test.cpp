// The profile service on real files in the test's own directory, with a second program
// (profile_writer) where another process is needed: values read back as written, what reads
// as missing, a write on disk without a close and at a normal exit, a writer killed at any
// moment, two programs writing at once, paths that are not regular files, a failing write,
// files that are no profile, lines kept by a rewrite, binary values old and new, the problems
// told to the hook.

#include "platform/pm/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* APP = "Tarnelio";
constexpr auto STATE_LIMIT = std::chrono::seconds(20);

// A fresh directory for each run of a test: a profile that fails is said once in a process,
// so a repeated run must not meet the paths of the one before.
std::string scratch(const std::string& name) {
    static int runs = 0;
    std::string dir = testing::TempDir() + "/profile-" + name + "-" + std::to_string(++runs);
    std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return dir;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Starts profile_writer; with out_path, its standard output goes to that file.
pid_t start_writer(const std::vector<std::string>& args, const std::string& out_path = {}) {
    std::vector<std::string> all = {PROFILE_WRITER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out_path.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PROFILE_WRITER, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string random_bytes(size_t count) {
    std::mt19937 generator(4096);
    std::string bytes;
    for (size_t i = 0; i < count; ++i) bytes += char(generator() & 0xFF);
    return bytes;
}

// The exit status, or -1 for a process ended by a signal.
int wait_writer(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads a 4-byte value through a handle of its own, as another program would.
bool read_int(const std::string& path, const char* key, int32_t& value) {
    HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    ULONG size = sizeof value;
    bool found = PrfQueryProfileData(hini, APP, key, &value, &size) == TRUE;
    PrfCloseProfile(hini);
    return found;
}

template <class Condition>
bool wait_for(Condition&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + STATE_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Profile, ValuesReadBackAsWritten) {
    const std::string path = scratch("round-trip") + "/tarnelio.ini";
    const int32_t velocity = 127;
    const uint16_t filters = 0x8041;
    const int32_t placement[4] = {-5, 288, 1024, 192};
    const std::string odd_text = "quote \" backslash \\ tab \t line\nGr\xc3\xb6\xc3\x9f" "e";

    HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    ASSERT_NE(hini, NULLHANDLE);
    EXPECT_TRUE(PrfWriteProfileData(hini, APP, "Velo", &velocity, sizeof velocity));
    EXPECT_TRUE(PrfWriteProfileData(hini, APP, "Filter", &filters, sizeof filters));
    EXPECT_TRUE(PrfWriteProfileData(hini, APP, "MWPos", placement, sizeof placement));
    EXPECT_TRUE(PrfWriteProfileString(hini, APP, "OpenDir", "/home/me/midi/"));
    EXPECT_TRUE(PrfWriteProfileString(hini, "other [app] = x", " key with = and blanks ", odd_text.c_str()));
    // What the handle wrote reads back at once, before it is on disk.
    int32_t read_velocity = 0;
    ULONG size = sizeof read_velocity;
    EXPECT_TRUE(PrfQueryProfileData(hini, APP, "Velo", &read_velocity, &size));
    EXPECT_EQ(read_velocity, 127);
    ASSERT_TRUE(PrfCloseProfile(hini));
    EXPECT_FALSE(PrfCloseProfile(hini)) << "a closed handle is refused";

    // The file is text a user can read.
    const std::vector<std::string> lines = lines_of(read_text(path));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Tarnelio]"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Velo = hex:7f000000"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "OpenDir = \"/home/me/midi/\""), lines.end());

    hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    ASSERT_NE(hini, NULLHANDLE);
    int32_t v = 0;
    uint16_t f = 0;
    int32_t p[4] = {};
    ULONG v_size = 4, f_size = 2, p_size = 16;
    EXPECT_TRUE(PrfQueryProfileData(hini, APP, "Velo", &v, &v_size));
    EXPECT_TRUE(PrfQueryProfileData(hini, APP, "Filter", &f, &f_size));
    EXPECT_TRUE(PrfQueryProfileData(hini, APP, "MWPos", p, &p_size));
    EXPECT_EQ(v, velocity);
    EXPECT_EQ(f, filters);
    EXPECT_EQ(std::vector<int32_t>(p, p + 4), std::vector<int32_t>(placement, placement + 4));
    char text[256];
    EXPECT_EQ(PrfQueryProfileString(hini, APP, "OpenDir", "", text, sizeof text), 15u);
    EXPECT_STREQ(text, "/home/me/midi/");
    PrfQueryProfileString(hini, "other [app] = x", " key with = and blanks ", "", text, sizeof text);
    EXPECT_EQ(std::string(text), odd_text);
    // A string reads as data with its NUL.
    char dir[15];
    ULONG dir_size = sizeof dir;
    EXPECT_TRUE(PrfQueryProfileData(hini, APP, "OpenDir", dir, &dir_size));
    EXPECT_EQ(std::string(dir, sizeof dir), std::string("/home/me/midi/\0", 15));
    // Null data removes a key.
    EXPECT_TRUE(PrfWriteProfileData(hini, APP, "Velo", nullptr, 0));
    EXPECT_FALSE(PrfQueryProfileData(hini, APP, "Velo", &v, &v_size));
    PrfCloseProfile(hini);
    int32_t removed = 0;
    EXPECT_FALSE(read_int(path, "Velo", removed));
}

struct missing_row {
    const char* name;
    const char* file;  // nullptr: no file at all
    const char* key;
    ULONG size;
};

// A query while the writer puts a change on disk still sees it: the file read and the changes
// laid over it are taken together. Many rounds, each a write and then reads, so the writer
// lands in the middle of some of them; with the two taken apart a read found nothing there.
TEST(Profile, AValueWrittenReadsBackWhileItGoesToDisk) {
    const std::string path = scratch("read-while-writing") + "/tarnelio.ini";
    HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    ASSERT_NE(hini, NULLHANDLE);
    int missed = 0;
    for (uint16_t round = 1; round <= 300; ++round) {
        const std::string key = "Key" + std::to_string(round);
        ASSERT_TRUE(PrfWriteProfileData(hini, APP, key.c_str(), &round, sizeof round));
        for (int read = 0; read < 20; ++read) {
            uint16_t value = 0;
            ULONG size = sizeof value;
            if (!PrfQueryProfileData(hini, APP, key.c_str(), &value, &size) || value != round)
                ++missed;
        }
    }
    EXPECT_EQ(missed, 0);
    PrfCloseProfile(hini);
}

TEST(Profile, MissingGarbageAndWrongSizeReadAsMissing) {
    const std::string dir = scratch("missing");
    const std::string good = "[Tarnelio]\nVelo = hex:64000000\nOpenDir = \"/music/\"\n";
    const std::string garbage = std::string("\x7f" "ELF\x02\x01\x00\x00[Tarnelio\n\xff\xfe=hex:zz\n", 24);
    const missing_row rows[] = {
        {"no file", nullptr, "Velo", 4},
        {"garbage", garbage.c_str(), "Velo", 4},
        {"a 4-byte value asked as 2", good.c_str(), "Velo", 2},
        {"a 4-byte value asked as 16", good.c_str(), "Velo", 16},
        {"a string asked with the wrong size", good.c_str(), "OpenDir", 4},
        {"a key under a garbled section", "[Tarnelio\nVelo = hex:64000000\n", "Velo", 4},
        {"a value cut in the middle of a hex pair", "[Tarnelio]\nVelo = hex:6400000\n", "Velo", 4},
        {"an unterminated string", "[Tarnelio]\nOpenDir = \"/music/\n", "OpenDir", 8},
        {"no such key", good.c_str(), "Filter", 2},
    };
    int index = 0;
    for (const missing_row& row : rows) {
        const std::string path = dir + "/" + std::to_string(index++) + ".ini";
        if (row.file) write_text(path, row.file);
        HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
        ASSERT_NE(hini, NULLHANDLE) << row.name;
        uint8_t buffer[16];
        std::memset(buffer, 0xAA, sizeof buffer);
        ULONG size = row.size;
        EXPECT_FALSE(PrfQueryProfileData(hini, APP, row.key, buffer, &size)) << row.name;
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), std::vector<uint8_t>(16, 0xAA))
            << row.name << ": the buffer was touched";
        PrfCloseProfile(hini);
    }

    // A garbled line costs only itself: the good ones around it read.
    const std::string mixed = dir + "/mixed.ini";
    write_text(mixed, "# edited by hand\n[Tarnelio]\nthis line is no setting\nVelo = hex:64000000\n");
    int32_t velocity = 0;
    EXPECT_TRUE(read_int(mixed, "Velo", velocity));
    EXPECT_EQ(velocity, 100);
}

TEST(Profile, StringsReadAsStoredOrAsTheDefault) {
    const std::string path = scratch("strings") + "/tarnelio.ini";
    write_text(path, "[Tarnelio]\nOpenDir = \"/music/\"\nLong = \"" + std::string(300, 'x') + "\"\n");
    HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    ASSERT_NE(hini, NULLHANDLE);
    char buffer[256];
    EXPECT_EQ(PrfQueryProfileString(hini, APP, "OpenDir", "default", buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "/music/");
    // The default and the buffer may be one array: a missing key leaves it as it was.
    std::strcpy(buffer, "/kept/");
    EXPECT_EQ(PrfQueryProfileString(hini, APP, "Missing", buffer, buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "/kept/");
    // A string longer than the buffer is never cut: it reads as missing.
    EXPECT_EQ(PrfQueryProfileString(hini, APP, "Long", buffer, buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "/kept/");
    EXPECT_EQ(PrfQueryProfileString(hini, APP, "Missing", nullptr, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
    PrfCloseProfile(hini);
}

TEST(Profile, AWriteIsOnDiskWithoutACloseAndAtANormalExit) {
    const std::string dir = scratch("durable");
    const std::string path = dir + "/tarnelio.ini";
    HINI writer = PrfOpenProfile(NULLHANDLE, path.c_str());
    const int32_t velocity = 64;
    PrfWriteProfileData(writer, APP, "Velo", &velocity, sizeof velocity);
    int32_t seen = 0;
    EXPECT_TRUE(wait_for([&] { return read_int(path, "Velo", seen) && seen == 64; }))
        << "the value did not reach the file while the handle stayed open";
    PrfCloseProfile(writer);

    // The writer returns from main right after its write: what is pending goes out at exit.
    const std::string at_exit = dir + "/exit.ini";
    EXPECT_EQ(wait_writer(start_writer({"exit", at_exit})), 0);
    EXPECT_TRUE(read_int(at_exit, "Velo", seen));
    EXPECT_EQ(seen, 99);
}

TEST(Profile, AWriterKilledAtAnyMomentLeavesAReadableFile) {
    const std::string dir = scratch("killed");
    const std::string path = dir + "/tarnelio.ini";
    int32_t last = 0;
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = start_writer({"loop", path});
        ASSERT_GT(pid, 0);
        // Killed after it has replaced the file a few times, each round a little later into
        // the writer's cycle.
        int replaced = 0;
        int32_t previous = -1;
        auto record_now = [&] {
            HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
            int32_t record[4] = {};
            ULONG size = sizeof record;
            bool found = PrfQueryProfileData(hini, APP, "Pos", record, &size) == TRUE;
            PrfCloseProfile(hini);
            return found ? record[0] : -1;
        };
        ASSERT_TRUE(wait_for([&] {
            int32_t now = record_now();
            if (now > 0 && now != previous) ++replaced;
            previous = now;
            return replaced >= 3;
        })) << "round " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
        kill(pid, SIGKILL);
        EXPECT_EQ(wait_writer(pid), -1);

        HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
        ASSERT_NE(hini, NULLHANDLE) << "round " << round;
        int32_t record[4] = {};
        ULONG size = sizeof record;
        ASSERT_TRUE(PrfQueryProfileData(hini, APP, "Pos", record, &size))
            << "round " << round << ": no whole record after the kill";
        EXPECT_TRUE(record[0] > 0 && record[1] == record[0] && record[2] == record[0] &&
                    record[3] == record[0])
            << "round " << round << ": a record that was never written";
        PrfCloseProfile(hini);
        last = record[0];
    }
    EXPECT_GT(last, 0);
}

TEST(Profile, TwoProgramsWritingDifferentKeysLoseNone) {
    const std::string path = scratch("two-writers") + "/tarnelio.ini";
    constexpr int KEYS = 40;
    const pid_t a = start_writer({"keys", path, "A", std::to_string(KEYS)});
    const pid_t b = start_writer({"keys", path, "B", std::to_string(KEYS)});
    EXPECT_EQ(wait_writer(a), 0);
    EXPECT_EQ(wait_writer(b), 0);
    HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    std::vector<std::string> lost;
    for (const char* prefix : {"A", "B"}) {
        for (int32_t i = 0; i < KEYS; ++i) {
            const std::string key = prefix + std::to_string(i);
            int32_t value = -1;
            ULONG size = sizeof value;
            if (!PrfQueryProfileData(hini, APP, key.c_str(), &value, &size) || value != i)
                lost.push_back(key);
        }
    }
    PrfCloseProfile(hini);
    EXPECT_TRUE(lost.empty()) << lost.size() << " keys lost, the first " << lost.front();
}

TEST(Profile, PathsThatAreNotRegularFilesAreRefusedAndLinksFollowed) {
    const std::string dir = scratch("paths");
    const std::string fifo = dir + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link_to_fifo = dir + "/link-to-fifo.ini";
    ASSERT_EQ(symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
    const std::string link_to_device = dir + "/link-to-device.ini";
    ASSERT_EQ(symlink("/dev/null", link_to_device.c_str()), 0);
    // Each is said once, and what is written lives in memory for the run.
    for (const std::string& path : {dir, fifo, link_to_device, link_to_fifo}) {
        testing::internal::CaptureStderr();
        HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
        ASSERT_NE(hini, NULLHANDLE) << path;
        const int32_t value = 1;
        EXPECT_TRUE(PrfWriteProfileData(hini, APP, "Velo", &value, sizeof value));
        int32_t seen = 0;
        ULONG size = sizeof seen;
        EXPECT_TRUE(PrfQueryProfileData(hini, APP, "Velo", &seen, &size)) << path;
        EXPECT_EQ(seen, value) << path;
        PrfCloseProfile(hini);
        const std::vector<std::string> said = lines_of(testing::internal::GetCapturedStderr());
        ASSERT_EQ(said.size(), 1u) << path;
        EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
    }
    struct stat status {};
    ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO was replaced";

    // A link is followed: the file it names gets the value and the link stays a link.
    const std::string real = dir + "/real.ini";
    const std::string link = dir + "/link.ini";
    write_text(real, "[Tarnelio]\nFilter = hex:0100\n");
    ASSERT_EQ(symlink("real.ini", link.c_str()), 0);
    HINI hini = PrfOpenProfile(NULLHANDLE, link.c_str());
    ASSERT_NE(hini, NULLHANDLE);
    const int32_t velocity = 42;
    PrfWriteProfileData(hini, APP, "Velo", &velocity, sizeof velocity);
    PrfCloseProfile(hini);
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced by a file";
    int32_t seen = 0;
    EXPECT_TRUE(read_int(real, "Velo", seen));
    EXPECT_EQ(seen, 42);
    uint16_t filters = 0;
    hini = PrfOpenProfile(NULLHANDLE, real.c_str());
    ULONG size = sizeof filters;
    EXPECT_TRUE(PrfQueryProfileData(hini, APP, "Filter", &filters, &size)) << "a key was lost";
    PrfCloseProfile(hini);
}

TEST(Profile, AFailingWriteIsSaidOnceAndKeptForTheRun) {
    const std::string path = scratch("failing") + "/no-such-directory/tarnelio.ini";
    testing::internal::CaptureStderr();
    // Each close writes what is pending: two handles, two failed writes.
    for (const int32_t velocity : {1, 2}) {
        HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
        ASSERT_NE(hini, NULLHANDLE) << "a profile that does not exist yet opens";
        PrfWriteProfileData(hini, APP, "Velo", &velocity, sizeof velocity);
        int32_t value = 0;
        ULONG size = sizeof value;
        EXPECT_TRUE(PrfQueryProfileData(hini, APP, "Velo", &value, &size));
        EXPECT_EQ(value, velocity) << "the value is kept for this run";
        PrfCloseProfile(hini);
    }
    const std::vector<std::string> said = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
}

struct foreign_row {
    const char* name;
    std::string text;
};

// A file that is no profile stays as it was, byte for byte, however much is written; what is
// written reads back for the rest of the run, and the file is said once.
TEST(Profile, AFileThatIsNoProfileIsNeverWritten) {
    const std::string dir = scratch("foreign");
    const foreign_row rows[] = {
        {"4,096 random bytes", random_bytes(4096)},
        {"text with a NUL", std::string("[Tarnelio]\nVelo = hex:64000000\n\0\n", 33)},
        {"notes without a section or setting", "shopping:\n  milk\n  bread = 2\n"},
        {"a shell profile", "export PATH=/usr/bin\nalias ll='ls -l'\n"},
        {"a section among bytes that are no UTF-8", "[Tarnelio]\n\xe9t\xe9 \xff\xfe\n"},
    };
    int index = 0;
    for (const foreign_row& row : rows) {
        const std::string path = dir + "/" + std::to_string(index++) + ".ini";
        write_text(path, row.text);
        testing::internal::CaptureStderr();
        HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
        ASSERT_NE(hini, NULLHANDLE) << row.name;
        for (int32_t velocity = 1; velocity <= 20; ++velocity)
            EXPECT_TRUE(PrfWriteProfileData(hini, APP, "Velo", &velocity, sizeof velocity));
        const int32_t placement[4] = {10, 20, 300, 400};
        EXPECT_TRUE(PrfWriteProfileData(hini, APP, "MWPos", placement, sizeof placement));
        EXPECT_TRUE(PrfWriteProfileString(hini, APP, "OpenDir", "/music/"));
        int32_t velocity = 0, read_placement[4] = {};
        ULONG v_size = sizeof velocity, p_size = sizeof read_placement;
        EXPECT_TRUE(PrfQueryProfileData(hini, APP, "Velo", &velocity, &v_size)) << row.name;
        EXPECT_EQ(velocity, 20) << row.name;
        EXPECT_TRUE(PrfQueryProfileData(hini, APP, "MWPos", read_placement, &p_size)) << row.name;
        EXPECT_EQ(std::vector<int32_t>(read_placement, read_placement + 4),
                  std::vector<int32_t>(placement, placement + 4)) << row.name;
        char text[256];
        PrfQueryProfileString(hini, APP, "OpenDir", "", text, sizeof text);
        EXPECT_STREQ(text, "/music/") << row.name;
        PrfCloseProfile(hini);
        // A second handle finds it no profile either: nothing to read, nothing said again.
        EXPECT_FALSE(read_int(path, "Velo", velocity)) << row.name;
        const std::vector<std::string> said = lines_of(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(read_text(path) == row.text) << row.name << ": the file was changed";
        ASSERT_EQ(said.size(), 1u) << row.name;
        EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
    }
}

// An empty file, blank lines or comments alone: a profile with nothing in it yet, written
// without a word.
TEST(Profile, AnEmptyFileOrCommentsAloneAreAProfile) {
    const std::string dir = scratch("empty");
    int index = 0;
    for (const char* text : {"", "\n\n", "# mine\n; also mine\n"}) {
        const std::string path = dir + "/" + std::to_string(index++) + ".ini";
        write_text(path, text);
        testing::internal::CaptureStderr();
        HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
        const int32_t velocity = 64;
        PrfWriteProfileData(hini, APP, "Velo", &velocity, sizeof velocity);
        PrfCloseProfile(hini);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << '"' << text << '"';
        const std::string written = read_text(path);
        EXPECT_EQ(written.rfind(text, 0), 0u) << written;
        int32_t seen = 0;
        EXPECT_TRUE(read_int(path, "Velo", seen)) << written;
        EXPECT_EQ(seen, 64);
    }
}

// Comments, blank lines, lines that give no value and other applications' sections stay where
// they are; a changed key keeps its place, a new one joins its application's section.
TEST(Profile, ARewriteKeepsCommentsAndLinesItCannotRead) {
    const std::string path = scratch("kept-lines") + "/tarnelio.ini";
    write_text(path,
               "# my settings\n"
               "; edited by hand\n"
               "\n"
               "[Tarnelio]\n"
               "Velo = hex:64000000\n"
               "this line is no setting\n"
               "Filter = hex:0100\n"
               "[Garbled\n"
               "Velo = hex:01000000\n"
               "\n"
               "[Tarnelio]\n"
               "OpenDir = \"/music/\"\r\n"
               "Velo = hex:65000000\n"
               "# the end");
    HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    ASSERT_NE(hini, NULLHANDLE);
    const int32_t velocity = 127;
    const int32_t placement[4] = {1, 2, 3, 4};
    PrfWriteProfileData(hini, APP, "Velo", &velocity, sizeof velocity);
    PrfWriteProfileData(hini, APP, "Filter", nullptr, 0);
    PrfWriteProfileData(hini, APP, "FWPos", placement, sizeof placement);
    PrfWriteProfileString(hini, "Other", "Key", "x");
    PrfCloseProfile(hini);
    EXPECT_EQ(read_text(path),
              "# my settings\n"
              "; edited by hand\n"
              "\n"
              "[Tarnelio]\n"
              "Velo = hex:7f000000\n"
              "this line is no setting\n"
              "[Garbled\n"
              "Velo = hex:01000000\n"
              "\n"
              "[Tarnelio]\n"
              "OpenDir = \"/music/\"\r\n"
              "FWPos = hex:01000000020000000300000004000000\n"
              "# the end\n"
              "\n"
              "[Other]\n"
              "Key = \"x\"\n");
    int32_t seen = 0;
    EXPECT_TRUE(read_int(path, "Velo", seen));
    EXPECT_EQ(seen, 127);
}

struct old_value_row {
    const char* name;
    const char* line;  // under [Tarnelio], as an earlier version wrote it
    const char* key;
    std::string bytes;
};

// Every binary value is written in hex, printable or not; the quoted form that earlier
// versions gave a value of printable bytes ending with its only NUL still reads as its bytes.
TEST(Profile, BinaryValuesAreWrittenInHexAndTheirOldQuotedFormReads) {
    const std::string dir = scratch("binary");
    const std::string path = dir + "/tarnelio.ini";
    const uint16_t filters = 'Q';  // 51 00: a printable byte and a NUL
    const char velocity[4] = {'A', 'B', 'C', '\0'};
    const std::string odd_dir = "/m\xe9/";  // a folder name that is no UTF-8
    HINI hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    PrfWriteProfileData(hini, APP, "Filter", &filters, sizeof filters);
    PrfWriteProfileData(hini, APP, "Velo", velocity, sizeof velocity);
    PrfWriteProfileString(hini, APP, "OpenDir", odd_dir.c_str());
    PrfCloseProfile(hini);
    const std::vector<std::string> lines = lines_of(read_text(path));
    for (const char* line : {"Filter = hex:5100", "Velo = hex:41424300", "OpenDir = \"/m\\xe9/\""})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n" << read_text(path);
    hini = PrfOpenProfile(NULLHANDLE, path.c_str());
    char text[256];
    PrfQueryProfileString(hini, APP, "OpenDir", "", text, sizeof text);
    EXPECT_EQ(std::string(text), odd_dir);
    PrfCloseProfile(hini);

    const old_value_row rows[] = {
        {"a filter word of one letter", "Filter = \"Q\"", "Filter", std::string("Q\0", 2)},
        {"a velocity of three letters", "Velo = \"ABC\"", "Velo", std::string("ABC\0", 4)},
        {"a placement with control bytes",
         "MWPos = \"\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x09\\x0a\\x0b\\x0c\\x0d\\x0e\\x0f\"",
         "MWPos", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\0", 16)},
        {"a velocity in hex", "Velo = hex:7f000000", "Velo", std::string("\x7f\0\0\0", 4)},
        {"a folder name in Latin-1", "OpenDir = \"/m\xe9/\"", "OpenDir", std::string("/m\xe9/\0", 5)},
    };
    int index = 0;
    for (const old_value_row& row : rows) {
        const std::string old_path = dir + "/old-" + std::to_string(index++) + ".ini";
        write_text(old_path, std::string("[Tarnelio]\n") + row.line + "\n");
        hini = PrfOpenProfile(NULLHANDLE, old_path.c_str());
        // A write of another key leaves the old line as it was, and it still reads.
        PrfWriteProfileString(hini, APP, "Note", "written");
        PrfCloseProfile(hini);
        ASSERT_EQ(lines_of(read_text(old_path)).size(), 3u) << row.name << ": no line added";
        EXPECT_EQ(lines_of(read_text(old_path))[1], row.line) << row.name;
        hini = PrfOpenProfile(NULLHANDLE, old_path.c_str());
        std::string buffer(row.bytes.size(), '\xAA');
        ULONG size = ULONG(buffer.size());
        EXPECT_TRUE(PrfQueryProfileData(hini, APP, row.key, buffer.data(), &size)) << row.name;
        EXPECT_EQ(buffer, row.bytes) << row.name;
        PrfCloseProfile(hini);
    }
}

struct problem_row {
    const char* name;
    const char* told;  // in the one text told
    // Makes the problem at path in dir; the file's contents afterwards must be what it leaves.
    std::function<void(const std::string& dir, const std::string& path)> make;
};

// Each problem with the settings file is told once to the hook, whether it was met at the
// open (before the hook was set) or by a write (on the writer thread); the values written
// still read back. Run as an unprivileged user, for whom permissions hold.
TEST(Profile, EachProblemWithTheFileIsToldOnceToTheHook) {
    const problem_row rows[] = {
        {"a directory", "is a directory",
         [](const std::string&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"an unreadable file", "Permission denied",
         [](const std::string&, const std::string& path) {
             write_text(path, "[Tarnelio]\nVelo = hex:64000000\n");
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         }},
        {"a read-only folder", "cannot save settings",
         [](const std::string& dir, const std::string&) { ASSERT_EQ(chmod(dir.c_str(), 0555), 0); }},
        {"a profile in a read-only folder", "cannot save settings",
         [](const std::string& dir, const std::string& path) {
             write_text(path, "[Tarnelio]\nVelo = hex:64000000\n");
             ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
         }},
        {"a link loop", "Too many levels of symbolic links",
         [](const std::string& dir, const std::string& path) {
             ASSERT_EQ(symlink((dir + "/other.ini").c_str(), path.c_str()), 0);
             ASSERT_EQ(symlink(path.c_str(), (dir + "/other.ini").c_str()), 0);
         }},
        {"no profile", "binary data",
         [](const std::string&, const std::string& path) { write_text(path, random_bytes(4096)); }},
        {"a file too large", "too large",
         [](const std::string&, const std::string& path) { write_text(path, std::string((1 << 20) + 1, '#')); }},
    };
    for (const problem_row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = scratch("problem");
        const std::string path = dir + "/tarnelio.ini";
        row.make(dir, path);
        const std::string before = read_text(path);
        const std::string told_path = scratch("problem-told") + "/told.txt";
        const int status = wait_writer(start_writer({"problems", path}, told_path));
        chmod(dir.c_str(), 0755);
        if (status == 77) GTEST_SKIP() << "running as root, and the test cannot leave root: "
                                          "permissions would not stop it";
        EXPECT_EQ(status, 0) << "2: no handle, 3: the write refused, 4: not read back";
        const std::vector<std::string> told = lines_of(read_text(told_path));
        ASSERT_EQ(told.size(), 1u) << read_text(told_path);
        EXPECT_NE(told[0].find(path), std::string::npos) << told[0];
        EXPECT_NE(told[0].find(row.told), std::string::npos) << told[0];
        EXPECT_TRUE(read_text(path) == before) << "the file was changed";
    }
}

}  // namespace
