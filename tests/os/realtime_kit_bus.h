#pragma once
// A system bus of a test's own (dbus-daemon with a permissive system configuration), with
// polkit and RealtimeKit on it, for the processes' lifetime of the object. rtkit-daemon asks
// polkit before it grants anything, and polkit grants a root caller everything.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace os_test {

namespace realtime_kit_detail {

constexpr const char* DBUS_DAEMON = "/usr/bin/dbus-daemon";
constexpr const char* RTKIT_DAEMON = "/usr/libexec/rtkit-daemon";
// RealtimeKit asks polkit whether the caller may have real-time priority.
constexpr const char* POLKIT_DAEMON = "/usr/lib/polkit-1/polkitd";
constexpr auto START_LIMIT = std::chrono::seconds(20);

// Starts argv with stdout and stderr on /dev/null (rtkit-daemon sets RLIMIT_FSIZE to 0, so a
// write to a file would kill it) and environment additions env.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    for (const std::string& setting : env)
        putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

inline void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = 0;
}

inline bool name_has_owner(const std::string& address, const char* name)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    bool owned = false;
    if (connection && dbus_bus_register(connection, &error))
        owned = dbus_bus_name_has_owner(connection, name, &error);
    if (connection) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    dbus_error_free(&error);
    return owned;
}

}  // namespace realtime_kit_detail

class realtime_kit_bus {
public:
    static constexpr int MAX_PRIORITY = 20;
    static constexpr long RTTIME_USEC_MAX = 200000;

    // False with the reason when the daemons are missing or do not come up.
    bool start(std::string& why)
    {
        using namespace realtime_kit_detail;
        namespace fs = std::filesystem;
        if (access(DBUS_DAEMON, X_OK) != 0 || access(RTKIT_DAEMON, X_OK) != 0 || access(POLKIT_DAEMON, X_OK) != 0) {
            why = "no dbus-daemon, polkitd or rtkit-daemon (Debian packages dbus-daemon, polkitd, rtkit)";
            return false;
        }
        if (geteuid() != 0) {
            why = "rtkit-daemon needs root to start";
            return false;
        }
        const char* tmp = std::getenv("TEST_TMPDIR");
        dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/realtime_kit." + std::to_string(getpid());
        fs::create_directories(dir_);
        // rtkit-daemon drops to its own user before it connects; the socket must be reachable.
        chmod(dir_.c_str(), 0755);
        for (fs::path up = fs::path(dir_).parent_path(); up != up.root_path(); up = up.parent_path()) {
            if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none) {
                // A HOME of the test's own may be closed to others: the bus goes to /tmp then.
                fs::remove_all(dir_);
                dir_ = "/tmp/realtime_kit." + std::to_string(getpid());
                fs::create_directories(dir_);
                chmod(dir_.c_str(), 0755);
                break;
            }
        }
        address_ = "unix:path=" + dir_ + "/system_bus_socket";
        std::ofstream(dir_ + "/system.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>" << address_ << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        bus_ = spawn({DBUS_DAEMON, "--config-file=" + dir_ + "/system.conf", "--nofork", "--nopidfile"}, {});
        const std::string bus_env = "DBUS_SYSTEM_BUS_ADDRESS=" + address_;
        const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
        while (!fs::exists(dir_ + "/system_bus_socket") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        polkit_ = spawn({POLKIT_DAEMON, "--no-debug"}, {bus_env});
        kit_ = spawn({RTKIT_DAEMON, "--no-canary", "--max-realtime-priority=" + std::to_string(MAX_PRIORITY),
                      "--rttime-usec-max=" + std::to_string(RTTIME_USEC_MAX)},
                     {bus_env});
        for (auto [daemon, name] : {std::pair{&polkit_, "org.freedesktop.PolicyKit1"},
                                    std::pair{&kit_, "org.freedesktop.RealtimeKit1"}}) {
            while (!name_has_owner(address_, name) && std::chrono::steady_clock::now() < deadline) {
                int status = 0;
                if (waitpid(*daemon, &status, WNOHANG) == *daemon) {
                    *daemon = 0;
                    why = std::string("the daemon owning ") + name + " ended as it started (status " +
                          std::to_string(status) + ")";
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!name_has_owner(address_, name)) {
                why = std::string("no daemon took ") + name + " on the test's bus";
                return false;
            }
        }
        return true;
    }

    ~realtime_kit_bus()
    {
        using namespace realtime_kit_detail;
        stop(kit_);
        stop(polkit_);
        stop(bus_);
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // For DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    std::string dir_, address_;
    pid_t bus_ = 0, polkit_ = 0, kit_ = 0;
};

}  // namespace os_test
