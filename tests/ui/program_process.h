#pragma once
// Runs the built tarnelio as a child process with its own environment and its standard
// error in a file, for the tests that check the program from outside: placement written to
// the profile, failure lines, exit status, signals.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace uitest {

struct program_child {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

struct program_result {
    bool timed_out = false;
    int exit_code = -1;  // -1 when it ended by a signal
    std::string out;
    std::string err;
};

// A fresh directory of the test's own under the build tree.
std::string scratch_dir(const std::string& name);

// Writes an offscreen screen configuration of one screen, cx x cy, and answers the
// QT_QPA_PLATFORM value that uses it.
std::string offscreen_screen(const std::string& dir, int cx, int cy);

// Starts program (build/tarnelio when empty) in dir with args; env entries replace the
// test's own variables, those in unset are removed.
program_child start_program(const std::vector<std::string>& args, const std::string& dir,
                            const std::map<std::string, std::string>& env,
                            const std::vector<std::string>& unset = {},
                            const std::string& program = {});
// Waits up to limit until ready() answers true; false when it never did.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);
// Waits up to limit until the child is tarnelio and blocks SIGTERM, which the program does
// first: from then on a stop signal reaches its watch, even one sent before its window exists.
bool wait_signals_watched(const program_child& child, std::chrono::milliseconds limit);
// Waits up to limit for the child to end; kills it (SIGKILL) when it has not.
program_result wait_program(program_child& child, std::chrono::milliseconds limit);
std::string read_text(const std::string& path);

// An X server of the test's own (Xvfb, 1024x768) on a display number it finds free.
struct x_server {
    pid_t pid = -1;
    std::string display;  // ":N"; empty when Xvfb is missing or did not come up
};
x_server start_x_server(const std::string& dir);
// Ends the server as its users' display going away: SIGTERM, then waits for it.
void stop_x_server(x_server& server);
// Is `name` a program on PATH?
bool have_program(const std::string& name);
// Runs a command through the shell and answers its standard output (empty on failure).
std::string command_output(const std::string& command);

}  // namespace uitest
