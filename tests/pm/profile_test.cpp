// The profile service on real files in the test's own directory, with a second program
// (profile_writer) where another process is needed: values read back as written, what reads
// as missing, a write on disk without a close and at a normal exit, a writer killed at any
// moment, two programs writing at once, paths that are not regular files, a failing write.

#include "platform/pm/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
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

pid_t start_writer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {PROFILE_WRITER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PROFILE_WRITER, nullptr, nullptr, argv.data(), environ), 0);
    return pid;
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

}  // namespace
