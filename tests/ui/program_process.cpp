/*
 * Starts child processes with fork and exec, follows them by polling and collects what they wrote.
 * start_program sends a child's output to two files, whose paths travel in program_child to
 * wait_program, which reaps the child and reads them into a program_result. The waits on a started
 * program go through wait_until. An X server reports its display number through a pipe, and
 * stop_x_server has to be called to end and reap it.
 */
#include "program_process.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace uitest {

// A file that cannot be opened reads as an empty string, just like an empty one, so a poller may
// call this for a path that is not there.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string scratch_dir(const std::string& name)
{
    static std::atomic<int> counter{0};
    const std::filesystem::path dir = std::filesystem::path(TARNELIO_BINARY_DIR) / "test-scratch" /
                                      (name + "-" + std::to_string(getpid()) + "-" +
                                       std::to_string(counter.fetch_add(1)));
    // A process id can come round again, so a folder of the same name may be left from an earlier
    // run.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string offscreen_screen(const std::string& dir, int cx, int cy)
{
    const std::string path = dir + "/screen-" + std::to_string(cx) + "x" + std::to_string(cy) + ".json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is handed out.
    std::ofstream(path) << "{\"screens\":[{\"name\":\"S\",\"x\":0,\"y\":0,\"width\":" << cx
                        << ",\"height\":" << cy
                        << ",\"logicalDpi\":96,\"logicalBaseDpi\":96,\"dpr\":1}]}\n";
    return "offscreen:configfile=" + path;
}

program_child start_program(const std::vector<std::string>& args, const std::string& dir,
                            const std::map<std::string, std::string>& env,
                            const std::vector<std::string>& unset, const std::string& program)
{
    static std::atomic<int> counter{0};
    program_child child;
    // The number counts across the whole process, so two programs started in one dir never share
    // output files.
    const std::string run = dir + "/run" + std::to_string(counter.fetch_add(1));
    child.out_path = run + ".out";
    child.err_path = run + ".err";
    std::vector<std::string> argv_strings = {program.empty() ? TARNELIO_BINARY_DIR "/tarnelio" : program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // These pointers lead into argv_strings, which must not change from here on; execv needs the
    // null at the end.
    std::vector<char*> argv;
    for (std::string& arg : argv_strings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    child.pid = fork();
    if (child.pid == 0) {
        // The files are opened before chdir, so a relative dir means the same place here as when
        // wait_program reads them.
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // Removal comes first, so a name in both unset and env ends up with env's value.
        for (const std::string& name : unset)
            unsetenv(name.c_str());
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        // A signal mask passes through fork and exec. A SIGTERM blocked in the test would
        // otherwise look to wait_signals_watched like the program's own block.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the parent.
        _exit(127);
    }
    return child;
}

// ready() runs at least once, even with a limit of zero, and a slow ready() can overrun the limit.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_signals_watched(const program_child& child, std::chrono::milliseconds limit)
{
    const std::string status_path = "/proc/" + std::to_string(child.pid) + "/status";
    return wait_until([&] {
        // A launcher script comes first, and a shell blocks signals for moments of its own.
        std::istringstream status(read_text(status_path));
        std::string name;
        if (!std::getline(status, name) || name != "Name:\ttarnelio")
            return false;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
        return false;
    }, limit);
}

program_result wait_program(program_child& child, std::chrono::milliseconds limit)
{
    program_result result;
    int status = 0;
    // With WNOHANG waitpid answers 0 while the child runs and its pid once it has ended, which
    // also reaps it.
    const bool ended = wait_until([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, limit);
    if (!ended) {
        result.timed_out = true;
        kill(child.pid, SIGKILL);
        // The child may have ended by itself just before the kill; then timed_out is true and
        // exit_code is still its own.
        waitpid(child.pid, &status, 0);
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    result.out = read_text(child.out_path);
    result.err = read_text(child.err_path);
    return result;
}

x_server start_x_server(const std::string& dir)
{
    x_server server;
    int ready[2];
    if (!have_program("Xvfb") || pipe(ready) != 0)
        return server;
    server.pid = fork();
    if (server.pid == 0) {
        close(ready[0]);
        const int null = open("/dev/null", O_RDWR);
        const int log = open((dir + "/xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        // The pipe's write end stays open across exec, so the server can use it by its number.
        const std::string fd = std::to_string(ready[1]);
        // -displayfd: the server takes the first free number and writes it there.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this the parent would hold the write end itself and never see end of file from a
    // server that died.
    close(ready[1]);
    std::string number;
    pollfd wait_for{ready[0], POLLIN, 0};
    char c = 0;
    // The 20 seconds are for each byte, not for the whole number. "99" and a newline give the
    // display ":99".
    while (poll(&wait_for, 1, 20000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    // Digits without the newline may be a number cut short, so they count as a failed start.
    if (c != '\n' || number.empty()) {
        stop_x_server(server);
        return server;
    }
    server.display = ":" + number;
    return server;
}

void stop_x_server(x_server& server)
{
    // After a stop pid is -1, so a second call does nothing; kill with -1 would signal every
    // process it may reach.
    if (server.pid <= 0)
        return;
    kill(server.pid, SIGTERM);
    int status = 0;
    waitpid(server.pid, &status, 0);
    server.pid = -1;
}

bool have_program(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Newlines are kept, so a caller compares with "up\n", and the command's exit status is dropped.
std::string command_output(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    pclose(pipe);
    return out;
}

}  // namespace uitest
