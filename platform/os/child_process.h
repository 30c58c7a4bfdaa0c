#pragma once
// A program run in the background with its standard error read line by line, for work
// that must not share this process (a second MPU401 device, a render that may be stopped
// at any moment).

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace os {

class child_process {
public:
    child_process() = default;
    // Stops the program (terminate()) and waits for it and its reader.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Starts argv[0] with the arguments after it, standard input and output on /dev/null.
    // Each line it writes to standard error goes to on_line, then on_exit gets its exit
    // status (128 + the signal's number when a signal ended it), both on a thread of the
    // child's own. False with a reason when it cannot start.
    bool start(const std::vector<std::string>& argv, std::function<void(const std::string&)> on_line,
               std::function<void(int status)> on_exit, std::string& error);
    // Asks the program to end (SIGTERM); nothing when it has ended already.
    void terminate();
    // Waits until the program has ended and on_exit has returned.
    void wait();
    // The program's process id, -1 before start.
    int pid() const { return pid_; }

private:
    void read_until_exit(int read_fd, std::function<void(const std::string&)> on_line,
                         std::function<void(int)> on_exit);

    int pid_ = -1;
    int pidfd_ = -1;  // signals reach this child, never a process that took its id later
    std::thread reader_;
};

// The folder of the running program, with its trailing '/'.
std::string program_folder();

}  // namespace os
