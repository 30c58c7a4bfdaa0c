/*
 * Checks that replacing a file either swaps in the whole new contents or leaves the target alone.
 * The tests lay out files, links and special files in a scratch directory, call
 * os::replace_file_contents or drive an os::replace_file by hand, then look at contents and file
 * types. Several also compare the complete directory listing, which catches a leftover temporary
 * that the contents alone would not show.
 */
#include "platform/os/replace_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace fs = std::filesystem;

namespace {

struct ReplaceFile : ::testing::Test {
    fs::path dir;

    void SetUp() override
    {
        dir = fs::path(::testing::TempDir()) / "replace_file";
        // The directory name is fixed, so whatever a run that died before TearDown left there has
        // to go first, or names() would list it.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every name in the directory: a temporary left behind shows up here.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            found.push_back(entry.path().filename().string());
        // directory_iterator gives no particular order, so the names are sorted; the lists they
        // are compared with must be written in sorted order too.
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(ReplaceFile, ReplacesTheWholeFileKeepingItsPermissions)
{
    const fs::path path = dir / "settings.ini";
    put(path, "old contents that are longer than the new ones\n");
    ::chmod(path.c_str(), 0640);

    std::string error;
    ASSERT_TRUE(os::replace_file_contents(path, "new\n", error)) << error;
    EXPECT_EQ(read(path), "new\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // st_mode also carries the file type; the mask leaves the permission bits together with
    // setuid, setgid and sticky.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"settings.ini"});
}

TEST_F(ReplaceFile, FollowsLinksToTheFileTheyName)
{
    fs::create_directories(dir / "real");
    put(dir / "real" / "song.mid", "old");
    fs::create_symlink("real/song.mid", dir / "middle");  // relative to the link's folder
    // Two hops, the first absolute and the second relative: link leads to middle, and middle to
    // real/song.mid. Resolving the second against anything but the link's own folder would miss
    // the file.
    fs::create_symlink(dir / "middle", dir / "link");
    fs::create_symlink("real/new.mid", dir / "dangling");

    std::string error;
    ASSERT_TRUE(os::replace_file_contents(dir / "link", "replaced", error)) << error;
    ASSERT_TRUE(os::replace_file_contents(dir / "dangling", "created", error)) << error;

    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::is_symlink(dir / "middle"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(read(dir / "real" / "song.mid"), "replaced");
    EXPECT_EQ(read(dir / "real" / "new.mid"), "created");
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "link", "middle", "real"}));
}

// A link planted where a fixed temporary name would be is never opened: what it points at
// keeps its contents.
TEST_F(ReplaceFile, APlantedLinkBesideTheTargetIsNotFollowed)
{
    const fs::path victim = dir / "victim";
    put(victim, "precious");
    for (const char* planted : {"out.smf.tmp", ".out.smf.tmp", "out.smf~"})
        fs::create_symlink(victim, dir / planted);

    std::string error;
    ASSERT_TRUE(os::replace_file_contents(dir / "out.smf", "capture", error)) << error;
    EXPECT_EQ(read(dir / "out.smf"), "capture");
    EXPECT_EQ(read(victim), "precious");
    // Had one of the planted links been used as the temporary and renamed into place, the target
    // itself would now be a link.
    EXPECT_FALSE(fs::is_symlink(dir / "out.smf"));
}

TEST_F(ReplaceFile, RefusesWhatIsNotARegularFile)
{
    fs::create_directories(dir / "folder.mid");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A device of the test's own where it may make one (a faulty replacement must never
    // reach the system's /dev/full), else a second link to it.
    const fs::path device = dir / "full";
    // Making a device node takes privilege. With the fallback link the row still expects "a
    // device", and is_character_file below follows the link, so both setups pass the same checks.
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) fs::create_symlink("/dev/full", device);
    fs::create_symlink("/dev/full", dir / "device-link");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");

    const struct {
        const char* name;
        fs::path path;
        // A fragment the error has to contain; the wording around it is free.
        const char* said;
    } rows[] = {
        {"directory", dir / "folder.mid", "a directory"},
        {"fifo", dir / "fifo", "a FIFO"},
        {"device", device, "a device"},
        {"link to a device", dir / "device-link", "a device"},
        {"link loop", dir / "loop-a", "symbolic links"},
        {"missing folder", dir / "none" / "out.wav", "No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_FALSE(os::replace_file_contents(row.path, "x", error));
        EXPECT_NE(error.find(row.said), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder.mid"));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_character_file(device));
    // The refused calls must add nothing: no temporary, and no folder "none" made for the sake of
    // the last row.
    EXPECT_EQ(names(), (std::vector<std::string>{"device-link", "fifo", "folder.mid", "full", "loop-a", "loop-b"}));
}

// A write that fails (here the file size limit, with SIGXFSZ ignored so the write reports
// EFBIG) and a replacement dropped without commit both leave the target as it was and no
// temporary behind.
TEST_F(ReplaceFile, AFailedOrAbandonedReplacementLeavesTheTargetAsItWas)
{
    const fs::path path = dir / "out.wav";
    put(path, "before");

    {
        // The inner scope ends without a commit, so the destructor has to discard the seven bytes
        // already written before the checks below run.
        os::replace_file file;
        std::string error;
        ASSERT_TRUE(file.open(path, error)) << error;
        ASSERT_TRUE(os::write_all(file.fd(), "partial", 7));
    }
    EXPECT_EQ(read(path), "before");
    EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process, so it is ignored before the limit goes down.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered; the hard one stays, which lets an unprivileged process raise
    // it again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    // 10000 bytes cross the 4096 limit, so part of the data may already be written when the
    // failure comes. The result is kept until limit and handler are restored, because the limit
    // covers the whole process, including any report the test framework writes.
    const bool replaced = os::replace_file_contents(path, std::string(10000, 'x'), error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(replaced);
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_EQ(read(path), "before");
    EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});
}

}  // namespace
