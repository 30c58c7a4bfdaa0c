#pragma once
// What the window's command line asks for: tarnelio [--help | --version] [--] [FILE...].

#include <string>
#include <vector>

struct CommandLine {
    enum Action { RUN, HELP, VERSION, USAGE_ERROR };
    Action action = RUN;
    std::vector<std::string> files;  // RUN: the files to open at start (a play list), or none
    std::string error;               // USAGE_ERROR: what was wrong, one line
};

CommandLine ParseCommandLine(int argc, char** argv);
// The usage lines, each ending in a line feed.
std::string CommandLineUsage();
