#pragma once
// A JACK server of a test's own (jackd -n NAME -d dummy), for the tests and benchmarks that
// play through JACK; a test skips when jackd is not installed.

#include <jack/jack.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace jacktest {

inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

// jackd -n NAME -d dummy -r RATE -p PERIOD, its output in LOG.
class server {
public:
    bool start(const std::string& name, int rate, int period, const std::string& log,
               std::string& why) {
        const std::string jackd = find_program("jackd");
        if (jackd.empty()) {
            why = "jackd is not installed (apt-get install jackd2)";
            return false;
        }
        name_ = name;
        std::vector<std::string> args = {jackd, "-n", name, "-d", "dummy", "-r",
                                         std::to_string(rate), "-p", std::to_string(period)};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The server ends with the test even when the test dies (an abort, a sanitizer's
        // report): a server left behind takes one of the few that JACK allows at once.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            execv(jackd.c_str(), argv.data());
            _exit(127);
        }
        if (pid_ < 0) {
            why = "cannot start jackd: " + std::string(std::strerror(errno));
            pid_ = 0;
            return false;
        }
        return true;
    }
    // A client of the server, opened as soon as the server takes clients; null after limit.
    jack_client_t* open_client(const char* client_name, std::chrono::seconds limit) const {
        jack_set_error_function([](const char*) {});  // every early attempt would complain
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            jack_status_t status{};
            jack_client_t* client = jack_client_open(
                client_name, jack_options_t(JackNoStartServer | JackServerName), &status,
                name_.c_str());
            if (client || std::chrono::steady_clock::now() > end) return client;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void stop() {
        if (pid_ == 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    // jackd leaves the semaphores of clients still connected at its end in /dev/shm.
    ~server() {
        stop();
        if (name_.empty()) return;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
            if (entry.path().filename().string().find("_" + name_ + "_") != std::string::npos)
                std::filesystem::remove(entry.path(), ignored);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = 0;
    std::string name_;
};

// True when the server's log holds text (why it did not come up).
inline bool log_says(const std::string& log, const std::string& text) {
    std::ifstream file(log);
    const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return said.find(text) != std::string::npos;
}

// Sets an environment variable for one scope.
class scoped_env {
public:
    scoped_env(const char* key, const std::string& value) : key_(key) {
        if (const char* old = std::getenv(key)) old_ = old;
        setenv(key, value.c_str(), 1);
    }
    ~scoped_env() {
        if (old_)
            setenv(key_, old_->c_str(), 1);
        else
            unsetenv(key_);
    }

private:
    const char* key_;
    std::optional<std::string> old_;
};

}  // namespace jacktest
