// What keeping a recording valid at its path costs: a 30-minute dense recording (default
// 2000 messages a second: chords of ten notes five times a second, on and off) goes through
// the recording sink, then the rewrite it makes every second at that length (the whole file
// beside the path and renamed, no disk flush) is timed, and the final close (with the flush).
// Usage: recording_rewrite [MINUTES [MESSAGES_PER_SECOND]]

#include "platform/mpu401/sinks/smf.h"
#include "platform/os/replace_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

double ms_since(steady::time_point start) {
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 30;
    const int per_second = argc > 2 ? std::atoi(argv[2]) : 2000;
    const std::string folder = std::filesystem::temp_directory_path() / "recording_rewrite";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/long.mid";

    mpu401::recording_refusal refusal{};
    std::string error;
    auto recording = mpu401::open_recording(path, true, refusal, error);
    if (!recording) {
        std::fprintf(stderr, "recording_rewrite: %s\n", error.c_str());
        return 1;
    }
    recording->advance(0);
    const int64_t messages = int64_t(minutes) * 60 * per_second;
    const int64_t apart_ns = 1'000'000'000 / per_second;
    const auto filling = steady::now();
    for (int64_t i = 0; i < messages; ++i) {
        const auto key = static_cast<uint8_t>(36 + (i / 2) % 60);
        const bool on = (i / 10) % 2 == 0;
        recording->send({i * apart_ns, {static_cast<uint8_t>(on ? 0x90 : 0x80), key, on ? uint8_t(90) : uint8_t(0)}});
    }
    const double fill_ms = ms_since(filling);
    recording->advance(messages * apart_ns);
    const auto closing = steady::now();
    recording->close();
    const double close_ms = ms_since(closing);
    const auto bytes = std::filesystem::file_size(path);

    // The periodic rewrite at the recording's full length, as the sink makes it.
    std::vector<char> contents(bytes, 'x');
    std::vector<double> rewrites_ms;
    for (int i = 0; i < 15; ++i) {
        const auto start = steady::now();
        os::replace_file file;
        if (!file.open(folder + "/rewrite.mid", error) ||
            !os::write_all(file.fd(), contents.data(), contents.size()) || !file.commit(error, false)) {
            std::fprintf(stderr, "recording_rewrite: %s\n", error.c_str());
            return 1;
        }
        rewrites_ms.push_back(ms_since(start));
    }
    std::sort(rewrites_ms.begin(), rewrites_ms.end());
    std::printf("recording of %d min at %d messages/s: %.1f MB; %.0f ns per message sent; "
                "rewrite median %.2f ms, worst %.2f ms (of every second); final close with flush %.1f ms\n",
                minutes, per_second, bytes / 1e6, fill_ms * 1e6 / double(messages),
                rewrites_ms[rewrites_ms.size() / 2], rewrites_ms.back(), close_ms);
    std::filesystem::remove_all(folder);
    return 0;
}
