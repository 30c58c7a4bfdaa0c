#pragma once
// A session bus of a test's own (dbus-daemon --session), its address put in
// DBUS_SESSION_BUS_ADDRESS for the test and the programs it starts, and a watch on the
// signals a name sends (gdbus monitor, its lines in a file).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

constexpr const char* DBUS_DAEMON = "/usr/bin/dbus-daemon";
constexpr const char* GDBUS = "/usr/bin/gdbus";

inline bool have_bus_tools()
{
    return access(DBUS_DAEMON, X_OK) == 0 && access(GDBUS, X_OK) == 0;
}

inline std::string shell_output(const std::string& command)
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

struct session_bus {
    pid_t daemon = 0;
    std::string address;  // empty when the daemon did not start

    // Starts the daemon and sets DBUS_SESSION_BUS_ADDRESS to it.
    void start()
    {
        const std::string out = shell_output(std::string(DBUS_DAEMON) +
                                             " --session --fork --print-address=1 --print-pid=1");
        const size_t line = out.find('\n');
        if (line == std::string::npos)
            return;
        address = out.substr(0, line);
        daemon = std::atoi(out.c_str() + line + 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void stop()
    {
        if (daemon > 0)
            kill(daemon, SIGTERM);
        daemon = 0;
    }
};

// gdbus monitor on the test's bus for the signals of name, written to path.
struct bus_monitor {
    pid_t pid = 0;
    std::string path;

    void start(const std::string& name, const std::string& file)
    {
        path = file;
        std::remove(path.c_str());
        pid = fork();
        if (pid == 0) {
            std::FILE* out = std::freopen(path.c_str(), "w", stdout);
            (void)out;
            setvbuf(stdout, nullptr, _IONBF, 0);
            execl(GDBUS, GDBUS, "monitor", "--session", "--dest", name.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    std::string text() const
    {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The lines that came after the first offset characters.
    std::string since(size_t offset) const
    {
        const std::string all = text();
        return offset < all.size() ? all.substr(offset) : std::string();
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = 0;
    }
};

}  // namespace testsupport
