// stop_latency: how long `tarnelio-play` takes to end after SIGINT while it loads and scans a
// long file (one 48 MB track of 12 million notes, which takes a third of a second to read and
// to measure). The signal comes at steps of 25 ms from the start to 400 ms, so it falls in
// the loading, in the song-length scan and in the first notes; the line gives the largest
// and the median time from the signal to the program's end.
// One line (MB of 10^6 bytes): stop_latency: file_mb=N runs=R largest_ms=A median_ms=B

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr uint32_t NOTE_PAIRS = 6'000'000;
constexpr int STEP_MS = 25;
constexpr int LAST_MS = 400;

void put_be32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// Format 0, 96 per quarter: a note on and off at every tick, then the end of the track.
std::vector<uint8_t> long_song() {
    const uint8_t pair[] = {0x01, 0x90, 0x3C, 0x40, 0x01, 0x80, 0x3C, 0x40};
    const uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
    put_be32(file, uint32_t(NOTE_PAIRS * sizeof pair + sizeof end));
    file.reserve(file.size() + NOTE_PAIRS * sizeof pair + sizeof end);
    for (uint32_t i = 0; i < NOTE_PAIRS; ++i) file.insert(file.end(), pair, pair + sizeof pair);
    file.insert(file.end(), end, end + sizeof end);
    return file;
}

// Milliseconds from SIGINT to the end of a player started delay_ms before it; -1 on failure.
double stop_after(const std::string& song, int delay_ms) {
    std::string program = TARNELIO_PLAY;
    std::vector<std::string> args = {program, "-q", "-o", "null", song};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto ended = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(ended - sent).count();
}

}  // namespace

int main() {
    const std::string song =
        (std::filesystem::temp_directory_path() / ("stop_latency-" + std::to_string(getpid()) + ".mid"))
            .string();
    const std::vector<uint8_t> file = long_song();
    FILE* out = std::fopen(song.c_str(), "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
        std::printf("stop_latency: cannot write %s\n", song.c_str());
        return 1;
    }
    std::vector<double> latencies_ms;
    for (int delay_ms = 0; delay_ms <= LAST_MS; delay_ms += STEP_MS) {
        const double ms = stop_after(song, delay_ms);
        if (ms < 0) {
            std::printf("stop_latency: cannot start %s\n", TARNELIO_PLAY);
            std::filesystem::remove(song);
            return 1;
        }
        latencies_ms.push_back(ms);
    }
    std::filesystem::remove(song);
    std::sort(latencies_ms.begin(), latencies_ms.end());
    std::printf("stop_latency: file_mb=%zu runs=%zu largest_ms=%.1f median_ms=%.1f\n",
                file.size() / 1000000, latencies_ms.size(), latencies_ms.back(),
                latencies_ms[latencies_ms.size() / 2]);
    return 0;
}
