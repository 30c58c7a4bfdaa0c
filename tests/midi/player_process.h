#pragma once
// Runs the built tarnelio-play as a child process with its output in files, for the tests
// that check the program from outside: exit status, standard output and error, renders.

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace playtest {

struct player_child {
    pid_t pid = -1;
    int pidfd = -1;
    std::string out_path;
    std::string err_path;
};

struct player_result {
    bool timed_out = false;
    int exit_code = -1;    // -1 when it ended by a signal
    int end_signal = 0;    // the signal that ended it, 0 for none
    std::string out;
    std::string err;
};

std::string player_path();

// A message as lowercase hex bytes ("90 3c 64"), for readable comparisons.
std::string text_of(const std::vector<uint8_t>& message);

// A fresh directory of the test's own, removed by nobody (the build tree is scratch).
std::string scratch_dir(const std::string& name);

// Standard input is stdin_fd (closed here once the child has it), or /dev/null.
player_child start_player(const std::vector<std::string>& args, const std::string& dir,
                          int stdin_fd = -1);
// Waits up to limit for the child to end; kills it (SIGKILL) when it has not.
player_result wait_player(player_child& child, std::chrono::milliseconds limit);

inline player_result run_player(const std::vector<std::string>& args, const std::string& dir,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    player_child child = start_player(args, dir);
    return wait_player(child, limit);
}

}  // namespace playtest
