/*
 * Runs a program with a pipe on its standard error and follows it from a reader thread. start()
 * spawns the child and hands the pipe's read end to that thread, which passes on the lines, reaps
 * the child at end of file and reports its status last. The destructor signals first and joins
 * afterwards, so destroying a running child blocks until the reader is done.
 */
#include "platform/os/child_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace os {

child_process::~child_process() {
    terminate();
    wait();
}

bool child_process::start(const std::vector<std::string>& argv,
                          std::function<void(const std::string&)> on_line,
                          std::function<void(int status)> on_exit, std::string& error) {
    if (argv.empty()) {
        error = "no program to run";
        return false;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The duplicate on standard error lacks the close-on-exec flag, so it alone of the pipe
    // survives into the program.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // The child starts with no signal blocked, whatever this thread blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // No PATH search: argv[0] must be a path. Failure comes back as the return value, not in
    // errno.
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process held a write end, the reader would never see end of file.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        error = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        return false;
    }
    // Set before the reader starts, as that thread passes pid_ to waitpid.
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    reader_ = std::thread([this, fd = pipe_fds[0], on_line = std::move(on_line), on_exit = std::move(on_exit)] {
        read_until_exit(fd, on_line, on_exit);
    });
    return true;
}

void child_process::read_until_exit(int read_fd, std::function<void(const std::string&)> on_line,
                                    std::function<void(int)> on_exit) {
    // Holds an unfinished line between reads: "ab" then "c\nd" gives the line "abc" and leaves
    // "d".
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(read_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t line_end;
        while ((line_end = pending.find('\n')) != std::string::npos) {
            on_line(pending.substr(0, line_end));
            pending.erase(0, line_end + 1);
        }
    }
    close(read_fd);
    // A last line without a newline is still delivered.
    if (!pending.empty()) on_line(pending);
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // SIGTERM is 15, so a child ended by it reports 143.
    const int status = WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
    on_exit(status);
}

void child_process::terminate() {
    // Once reaped, the pidfd answers ESRCH instead of signalling another process.
    if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
}

// Must not be called from on_line or on_exit, where the reader would be joining itself. A second
// call does nothing.
void child_process::wait() {
    if (reader_.joinable()) reader_.join();
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
}

std::string program_folder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "./";
    std::string folder(path, static_cast<size_t>(length));
    // "/opt/app/tool" has its last slash at 8, so the first 9 characters, "/opt/app/", are kept.
    return folder.substr(0, folder.rfind('/') + 1);
}

}  // namespace os
