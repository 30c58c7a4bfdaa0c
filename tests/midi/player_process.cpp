/*
 * Runs a program as a child process and collects how it ended and what it wrote. The child's
 * output goes to files rather than pipes, so it cannot block on a full pipe while the parent only
 * waits for its end. A started child must be passed to the wait once: that reaps it, closes its
 * pidfd and only then reads the files.
 */
#include "player_process.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace playtest {

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string text_of(const std::vector<uint8_t>& message) {
    std::string text;
    // Two digits, the space and the terminator fill it exactly.
    char hex[4];
    for (uint8_t b : message) {
        std::snprintf(hex, sizeof hex, "%02x ", b);
        text += hex;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

std::string player_path() { return TARNELIO_BINARY_DIR "/tarnelio-play"; }

std::string scratch_dir(const std::string& name) {
    static std::atomic<int> counter{0};
    std::filesystem::path dir = std::filesystem::path(TARNELIO_BINARY_DIR) / "test-scratch" /
                                (name + "-" + std::to_string(getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
    // A process id can come round again, so a directory left by an earlier process may carry the
    // same name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

player_child start_player(const std::vector<std::string>& args, const std::string& dir,
                          int stdin_fd) {
    static std::atomic<int> counter{0};
    player_child child;
    const std::string stem = dir + "/run" + std::to_string(counter.fetch_add(1));
    child.out_path = stem + ".out";
    child.err_path = stem + ".err";
    std::vector<std::string> argv_strings = {player_path()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into argv_strings, which must not grow from here on.
    for (std::string& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    child.pid = fork();
    if (child.pid == 0) {
        int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
        int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stdio buffers copied from the parent; the caller sees
        // exit code 127.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The test's own blocked or ignored signals must not reach the player.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (stdin_fd >= 0) close(stdin_fd);
    // A child that has already ended stays a zombie until waitpid, so its pid still names it here.
    child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    return child;
}

player_result wait_player(player_child& child, std::chrono::milliseconds limit) {
    player_result result;
    if (child.pid < 0) return result;
    pollfd ready{child.pidfd, POLLIN, 0};
    // The pidfd turns readable when the child ends. Without a pidfd the child is killed at once
    // and reported as timed out.
    if (child.pidfd < 0 || poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
        result.timed_out = true;
        kill(child.pid, SIGKILL);
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (child.pidfd >= 0) close(child.pidfd);
    // A second wait on the same child now returns a default result.
    child.pid = -1;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.end_signal = WTERMSIG(status);
    result.out = read_text(child.out_path);
    result.err = read_text(child.err_path);
    return result;
}

}  // namespace playtest
