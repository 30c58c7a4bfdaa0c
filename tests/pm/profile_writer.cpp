// A second program for the profile tests, writing to the profile named on its command line:
//   profile_writer loop PATH          writes the record "Pos" (four equal counters) for ever
//   profile_writer keys PATH PREFIX N  opens, writes PREFIX0 .. PREFIX<N-1> (value i), closes
//                                      for each key, then exits
//   profile_writer exit PATH           writes "Velo" = 99 and returns from main at once
//   profile_writer problems PATH       as an unprivileged user (when started as root), opens,
//                                      sets the problem hook (a line on standard output for
//                                      each text), writes "Velo" = 77, reads it back, closes;
//                                      77 when it cannot leave root

#include "platform/pm/profile.h"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <grp.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* APP = "Tarnelio";

int write_for_ever(const char* path) {
    HINI hini = PrfOpenProfile(NULLHANDLE, path);
    if (hini == NULLHANDLE) return 2;
    for (int32_t counter = 1;; ++counter) {
        const int32_t record[4] = {counter, counter, counter, counter};
        PrfWriteProfileData(hini, APP, "Pos", record, sizeof record);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

int write_keys(const char* path, const std::string& prefix, int count) {
    for (int32_t i = 0; i < count; ++i) {
        HINI hini = PrfOpenProfile(NULLHANDLE, path);
        if (hini == NULLHANDLE) return 2;
        if (!PrfWriteProfileData(hini, APP, (prefix + std::to_string(i)).c_str(), &i, sizeof i))
            return 3;
        PrfCloseProfile(hini);
    }
    return 0;
}

// Root reads and writes whatever the permissions say: the problems of an unreadable file or
// a read-only folder are only met as somebody else.
bool leave_root() {
    constexpr uid_t NOBODY = 65534;
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
}

int tell_problems(const char* path) {
    if (!leave_root()) return 77;
    HINI hini = PrfOpenProfile(NULLHANDLE, path);
    if (hini == NULLHANDLE) return 2;
    // Set after the open: what the open met is held for the hook.
    PrfSetProblemHook([](const char* text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    });
    const int32_t velocity = 77;
    if (!PrfWriteProfileData(hini, APP, "Velo", &velocity, sizeof velocity)) return 3;
    int32_t seen = 0;
    ULONG size = sizeof seen;
    if (!PrfQueryProfileData(hini, APP, "Velo", &seen, &size) || seen != velocity) return 4;
    PrfCloseProfile(hini);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "loop") return write_for_ever(argv[2]);
    if (mode == "keys" && argc == 5) return write_keys(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "exit") {
        HINI hini = PrfOpenProfile(NULLHANDLE, argv[2]);
        const int32_t velocity = 99;
        return hini != NULLHANDLE && PrfWriteProfileData(hini, APP, "Velo", &velocity, 4) ? 0 : 2;
    }
    if (mode == "problems") return tell_problems(argv[2]);
    return 64;
}
