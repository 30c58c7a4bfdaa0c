// A window drag's placement writes to the profile: 1,000 writes of the 16-byte "MWPos" record,
// one every 4 ms (faster than any drag reports moves). Measures what the caller pays for each
// PrfWriteProfileData, and how long each value takes to be on disk, as another program reading
// the file sees it: a watcher with a handle of its own reads the record in a loop and stamps
// the first sight of each counter (a value overtaken before it was seen counts from its own
// write to the first sight of a newer one).
//
//   profile_write: caller_p99_us=N on_disk_p99_ms=M

#include "platform/pm/profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr int WRITES = 1000;
constexpr auto WRITE_INTERVAL = std::chrono::milliseconds(4);
constexpr const char* APP = "Tarnelio";
constexpr const char* KEY = "MWPos";

double p99(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/profile_write.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("profile_write: mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    const std::string path = dir + "/tarnelio.ini";

    HINI writer = PrfOpenProfile(NULLHANDLE, path.c_str());
    HINI watcher = PrfOpenProfile(NULLHANDLE, path.c_str());
    if (writer == NULLHANDLE || watcher == NULLHANDLE) return 1;

    std::vector<steady::time_point> written_at(WRITES + 1);
    std::vector<steady::time_point> seen_at(WRITES + 1);
    std::vector<bool> seen(WRITES + 1, false);
    std::atomic<bool> done{false};
    std::thread watch([&] {
        int32_t newest = 0;
        steady::time_point give_up = steady::time_point::max();
        while ((!done.load() || newest < WRITES) && steady::now() < give_up) {
            if (done.load() && give_up == steady::time_point::max())
                give_up = steady::now() + std::chrono::seconds(5);
            int32_t record[4] = {};
            ULONG size = sizeof record;
            if (PrfQueryProfileData(watcher, APP, KEY, record, &size) && record[0] > newest) {
                const steady::time_point now = steady::now();
                for (int32_t v = newest + 1; v <= record[0]; ++v) {
                    seen_at[v] = now;
                    seen[v] = true;
                }
                newest = record[0];
            }
        }
    });

    std::vector<double> caller_us;
    steady::time_point next = steady::now();
    for (int32_t counter = 1; counter <= WRITES; ++counter) {
        std::this_thread::sleep_until(next);
        next += WRITE_INTERVAL;
        const int32_t record[4] = {counter, 300 + counter % 200, 1024, 192};
        const steady::time_point before = steady::now();
        written_at[counter] = before;
        PrfWriteProfileData(writer, APP, KEY, record, sizeof record);
        caller_us.push_back(std::chrono::duration<double, std::micro>(steady::now() - before).count());
    }
    done.store(true);
    watch.join();
    PrfCloseProfile(writer);
    PrfCloseProfile(watcher);

    std::vector<double> on_disk_ms;
    for (int v = 1; v <= WRITES; ++v)
        if (seen[v])
            on_disk_ms.push_back(std::chrono::duration<double, std::milli>(seen_at[v] - written_at[v]).count());
    if (!seen[WRITES]) {
        std::fprintf(stderr, "profile_write: the last value never reached the file\n");
        return 1;
    }
    std::printf("profile_write: caller_p99_us=%.1f on_disk_p99_ms=%.1f\n", p99(caller_us), p99(on_disk_ms));
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
