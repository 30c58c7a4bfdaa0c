// tarnelio-play's outputs under hostile conditions, from outside: a stop signal during a
// render that could run for days and during a write a stalled reader holds, outputs that
// cannot be written (a full disk, the file size limit, a device or a directory at the path),
// and a SIGUSR1 from outside. Every wait is for a state (a file's growth, a full pipe, a
// signal taken), never for a time; the limits given to wait_player only catch a hang.

#include "player_process.h"
#include "tests/mpu401/wav_reader.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::smf_build;
using testsupport::smf_event;
using bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t LARGEST_DELTA = 0x0FFFFFFF;  // about 16 days at 120 quarters a minute
constexpr auto HANG_LIMIT = std::chrono::seconds(20);

std::string write_song(const std::string& dir, const std::string& name,
                       const std::vector<smf_event>& events) {
    const std::string path = dir + "/" + name;
    testsupport::write_file(path, smf_build(0, 96, {{events}}));
    return path;
}

// A note, then its note-off after the largest delta time a file may hold.
std::string endless_song(const std::string& dir) {
    return write_song(dir, "endless.mid", {{0, {0x90, 60, 100}}, {LARGEST_DELTA, {0x80, 60, 0}}});
}

bool have_soundfont() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/usr/share/sounds/sf2", ignored))
        if (entry.path().extension() == ".sf2") return true;
    return false;
}

// Polls a state of the world (a file, a pipe, /proc) until it holds; false after `limit`,
// which only keeps a broken program from hanging the test.
template <typename Condition>
bool wait_for_state(Condition condition, std::chrono::milliseconds limit = HANG_LIMIT) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The temporary a render writes beside its target, or "" while there is none.
std::string render_in_progress(const std::string& dir, const std::string& target_name) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("." + target_name + ".")) return entry.path().string();
    }
    return {};
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Whether the process has `signal_number` pending, for itself or one of its threads.
bool signal_pending(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const uint64_t bit = uint64_t(1) << (signal_number - 1);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
        }
    }
    return false;
}

struct stop_signal_case {
    const char* name;
    int signal_number;
    int exit_code;
};

// A render of a file that would last sixteen days stops at the signal, during the render or
// its close alike, and leaves a valid WAV of what it had rendered.
TEST(PlayOutputs, ASignalStopsAnEndlessRenderAndLeavesAValidFile) {
    if (!have_soundfont()) GTEST_SKIP() << "no SoundFont in /usr/share/sounds/sf2 (scripts/setup installs one)";
    const stop_signal_case cases[] = {
        {"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string dir = playtest::scratch_dir("endless-render");
        const std::string song = endless_song(dir);
        playtest::player_child child = playtest::start_player({"-q", "--render", dir + "/out.wav", song}, dir);
        // A few megabytes of it written: the render is well under way.
        ASSERT_TRUE(wait_for_state([&] {
            const std::string partial = render_in_progress(dir, "out.wav");
            std::error_code ignored;
            return !partial.empty() && fs::file_size(partial, ignored) > 4'000'000 && !ignored;
        })) << "no render in progress";
        kill(child.pid, row.signal_number);
        const playtest::player_result result = playtest::wait_player(child, HANG_LIMIT);
        ASSERT_FALSE(result.timed_out) << "still rendering after the signal";
        EXPECT_EQ(result.exit_code, row.exit_code) << result.err;

        wavreader::wav_audio audio;
        std::string error;
        ASSERT_TRUE(wavreader::read_wav(dir + "/out.wav", audio, error)) << error;
        EXPECT_EQ(audio.declared_data_bytes, audio.present_data_bytes);
        EXPECT_GT(audio.left.size(), 44100u) << "the audio before the signal is there";
        EXPECT_EQ(render_in_progress(dir, "out.wav"), "") << "the temporary is left behind";
        fs::remove_all(dir);  // megabytes of silence
    }
}

// A reader that opened the FIFO and takes nothing more: the player is held in its write to
// it, and Ctrl-C still ends it, dropping what the FIFO cannot take with one line.
TEST(PlayOutputs, ASignalEndsAPlayHeldByAStalledFifo) {
    const std::string dir = playtest::scratch_dir("stalled-fifo");
    std::vector<smf_event> events;
    for (int i = 0; i < 3000; ++i) {
        events.push_back({0, {0x90, uint8_t(60 + i % 12), 100}});
        events.push_back({0, {0x80, uint8_t(60 + i % 12), 0}});
    }
    events.push_back({0, {0x90, 60, 100}});
    events.push_back({LARGEST_DELTA, {0x80, 60, 0}});
    const std::string song = write_song(dir, "dense.mid", events);
    const std::string fifo = dir + "/midi.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int pipe_bytes = fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_bytes, 0) << std::strerror(errno);

    playtest::player_child child = playtest::start_player({"-q", "-o", "rawmidi:" + fifo, song}, dir);
    // Full: no further message fits (none is longer than three bytes).
    const bool full = wait_for_state([&] {
        int queued = 0;
        ioctl(reader, FIONREAD, &queued);
        return queued > pipe_bytes - 3;
    });
    kill(child.pid, SIGINT);
    const playtest::player_result result = playtest::wait_player(child, HANG_LIMIT);
    close(reader);
    ASSERT_TRUE(full) << "the FIFO never filled: " << result.err;
    ASSERT_FALSE(result.timed_out) << "held by the FIFO after the signal";
    EXPECT_EQ(result.exit_code, 130) << result.err;
    EXPECT_EQ(count_of(result.err, "is not taking its bytes; what it still holds is dropped"), 1u)
        << result.err;
}

// The same stalled reader at the end of a song: the player gives the FIFO up a moment after
// the song, says so once, and ends with status 1.
TEST(PlayOutputs, AStalledFifoDoesNotHoldTheEndOfASong) {
    const std::string dir = playtest::scratch_dir("stalled-fifo-end");
    std::vector<smf_event> events;
    for (int i = 0; i < 3000; ++i) {
        events.push_back({0, {0x90, uint8_t(60 + i % 12), 100}});
        events.push_back({0, {0x80, uint8_t(60 + i % 12), 0}});
    }
    const std::string song = write_song(dir, "dense.mid", events);
    const std::string fifo = dir + "/midi.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);

    const playtest::player_result result =
        playtest::run_player({"-q", "-o", "rawmidi:" + fifo, song}, dir, HANG_LIMIT);
    close(reader);
    ASSERT_FALSE(result.timed_out) << "held by the FIFO at the end of the song";
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(count_of(result.err, "is not taking its bytes; what it still holds is dropped"), 1u)
        << result.err;
}

struct failed_output_case {
    const char* name;
    std::vector<std::string> args;  // before the song
    const char* said;
};

// Outputs that cannot be written end the run with status 1 and a reason, and replace
// nothing that is not a regular file.
TEST(PlayOutputs, OutputsThatCannotBeWrittenEndWithStatusOne) {
    const std::string dir = playtest::scratch_dir("failed-outputs");
    const std::string song = write_song(dir, "short.mid", {{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}});
    fs::create_directories(dir + "/folder.mid");
    ASSERT_EQ(mkfifo((dir + "/capture.fifo").c_str(), 0600), 0);
    // A device of the test's own (the node of /dev/full), so that a program at fault never
    // replaces the system's; without the right to make one, a link to /dev/full, which a
    // faulty program would replace instead of the device.
    const std::string device = dir + "/full";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) fs::create_symlink("/dev/full", device);
    const std::vector<failed_output_case> cases = {
        {"render to a directory", {"--render", dir + "/folder.mid"}, "a directory"},
        {"capture to a device", {"-o", "smf:" + device + ",clock=virtual"}, "a device"},
        {"WAV to a device", {"-o", "wav:" + device + ",clock=virtual"}, "a device"},
        {"capture to a FIFO", {"-o", "smf:" + dir + "/capture.fifo,clock=virtual"}, "a FIFO"},
    };
    for (const auto& row : cases) {
        if (std::string(row.name) == "WAV to a device" && !have_soundfont()) continue;
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.push_back(song);
        const playtest::player_result result = playtest::run_player(args, dir, HANG_LIMIT);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find(row.said), std::string::npos) << result.err;
    }
    EXPECT_TRUE(fs::is_character_file(device));
    EXPECT_TRUE(fs::is_directory(dir + "/folder.mid"));
    EXPECT_TRUE(fs::is_fifo(dir + "/capture.fifo"));
}

// A write that fails half-way (the file size limit, with SIGXFSZ ignored so the write
// reports EFBIG) ends the run with status 1, and what stood at the path stays as it was.
TEST(PlayOutputs, AWriteFailureEndsTheRunAndLeavesThePathAsItWas) {
    const std::string dir = playtest::scratch_dir("file-size-limit");
    std::vector<smf_event> events;
    for (uint32_t tick = 0; tick < 96 * 20; tick += 2) {
        events.push_back({tick, {0x90, 60, 100}});
        events.push_back({tick + 1, {0x80, 60, 0}});
    }
    const std::string song = write_song(dir, "long.mid", events);
    std::vector<std::string> sinks = {"smf"};
    if (have_soundfont()) sinks.push_back("wav");
    for (const std::string& kind : sinks) {
        SCOPED_TRACE(kind);
        const std::string target = dir + "/out." + kind;
        testsupport::write_file(target, {'o', 'l', 'd'});
        // Below either output's size (the capture's is about 8 KiB), above the player's
        // own lines on standard error.
        const rlim_t limit = 4096;

        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // inherited across exec
        struct rlimit small = saved;
        small.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        playtest::player_child child =
            playtest::start_player({"-q", "-o", kind + ":" + target + ",clock=virtual", song}, dir);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        const playtest::player_result result = playtest::wait_player(child, HANG_LIMIT);

        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
        EXPECT_EQ(testsupport::read_file(target), bytes({'o', 'l', 'd'}));
        EXPECT_EQ(render_in_progress(dir, "out." + kind), "") << "the temporary is left behind";
    }
}

// A full disk, on a small tmpfs of the test's own (only where one can be mounted).
TEST(PlayOutputs, AFullDiskEndsARenderWithStatusOne) {
    if (!have_soundfont()) GTEST_SKIP() << "no SoundFont in /usr/share/sounds/sf2 (scripts/setup installs one)";
    const std::string dir = playtest::scratch_dir("full-disk");
    const std::string song = write_song(dir, "long.mid", {{0, {0x90, 60, 100}}, {96 * 20, {0x80, 60, 0}}});
    const std::string small_disk = dir + "/disk";
    fs::create_directories(small_disk);
    if (mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs CAP_SYS_ADMIN";
    const playtest::player_result result =
        playtest::run_player({"-q", "--render", small_disk + "/out.wav", song}, dir, HANG_LIMIT);
    const std::vector<std::string> left = names_in(small_disk);
    umount(small_disk.c_str());

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
    EXPECT_TRUE(left.empty()) << "left on the full disk: " << left.front();
}

// A link at the render's path is followed: its target gets the render, the link stays.
TEST(PlayOutputs, ALinkAtTheRenderPathIsFollowed) {
    const std::string dir = playtest::scratch_dir("render-link");
    const std::string song = write_song(dir, "short.mid", {{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}});
    fs::create_directories(dir + "/real");
    fs::create_symlink("real/capture.mid", dir + "/link.mid");
    const playtest::player_result result =
        playtest::run_player({"-q", "--render", dir + "/link.mid", song}, dir, HANG_LIMIT);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(dir + "/link.mid"));
    std::string error;
    const auto captured = testsupport::smf_read_timed(dir + "/real/capture.mid", &error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_FALSE(captured.empty());
}

// A SIGUSR1 from outside is taken and ignored; Ctrl-C after it still stops the player.
TEST(PlayOutputs, ASigusr1FromOutsideLeavesCtrlCWorking) {
    const std::string dir = playtest::scratch_dir("sigusr1");
    const std::string song = endless_song(dir);
    const std::string fifo = dir + "/midi.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    playtest::player_child child = playtest::start_player({"-q", "-o", "rawmidi:" + fifo, song}, dir);
    // Playing (its signals long blocked): the note has left MIDI OUT.
    bytes received;
    const bytes note_on = {0x90, 60, 100};
    const bool playing = wait_for_state([&] {
        uint8_t buffer[256];
        const ssize_t count = read(reader, buffer, sizeof buffer);
        if (count > 0) received.insert(received.end(), buffer, buffer + count);
        return std::search(received.begin(), received.end(), note_on.begin(), note_on.end()) != received.end();
    });
    bool taken = false;
    if (playing) {
        kill(child.pid, SIGUSR1);
        taken = wait_for_state([&] { return !signal_pending(child.pid, SIGUSR1); });
        kill(child.pid, SIGINT);
    }
    const playtest::player_result result = playtest::wait_player(child, HANG_LIMIT);
    close(reader);
    ASSERT_TRUE(playing) << result.err;
    ASSERT_TRUE(taken) << "SIGUSR1 was never taken";
    ASSERT_FALSE(result.timed_out) << "Ctrl-C after SIGUSR1 did not stop it";
    EXPECT_EQ(result.exit_code, 130) << result.err;
}

}  // namespace
