// How fast the reader, decoder, merger, queue, output thread and device get through a song
// on the virtual clock with the null sink: a generated 16-track file of 400,000 channel
// events, played whole through PlayThread until its last message has left MIDI OUT.
// Prints: sequencer_throughput: events_per_s=N peak_rss_kb=M

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "mpu/output_queue.h"
#include "tests/support/smf_file.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int TRACKS = 16;
constexpr int EVENTS_PER_TRACK = 25'000;
constexpr int EVENTS = TRACKS * EVENTS_PER_TRACK;
constexpr uint16_t DIVISION = 192;
constexpr int RUNS = 3;
constexpr ULONG PLAYER_STACK_BYTES = 8192;

// Each track on its own channel: notes with their note-offs, a controller and a pitch bend
// now and then, at intervals of 0 to 7 ticks; the first track has tempo changes as well.
std::vector<uint8_t> generated_song() {
    std::vector<testsupport::smf_track> tracks(TRACKS);
    uint32_t seed = 12345;
    auto next_random = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int t = 0; t < TRACKS; ++t) {
        const uint8_t channel = uint8_t(t);
        uint32_t tick = 0;
        auto& events = tracks[t].events;
        for (int i = 0; i < EVENTS_PER_TRACK; i += 2) {
            const uint8_t key = uint8_t(36 + next_random() % 48);
            events.push_back({tick, {uint8_t(0x90 | channel), key, uint8_t(1 + next_random() % 127)}});
            tick += next_random() % 8;
            if (i % 64 == 62) {
                events.push_back({tick, {uint8_t(0xB0 | channel), 7, uint8_t(next_random() % 128)}});
            } else if (i % 64 == 30) {
                events.push_back({tick, {uint8_t(0xE0 | channel), 0, uint8_t(next_random() % 128)}});
            } else {
                events.push_back({tick, {uint8_t(0x80 | channel), key, 0}});
            }
            tick += next_random() % 8;
        }
        if (t == 0) {
            for (uint32_t at = 0; at < tick; at += 4 * DIVISION) {
                const uint32_t us = 400000 + next_random() % 200000;
                events.push_back({at, {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)}});
            }
            std::stable_sort(events.begin(), events.end(),
                             [](const auto& a, const auto& b) { return a.tick < b.tick; });
        }
    }
    return testsupport::smf_build(1, DIVISION, tracks);
}

double play_once(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || !CheckMidiFile(file)) {
        std::fprintf(stderr, "sequencer_throughput: cannot play %s\n", path.c_str());
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    playerActive.store(1);
    TID player = 0;
    DosCreateThread(&player, PlayThread, 0, CREATE_READY, PLAYER_STACK_BYTES);
    DosWaitThread(&player, DCWW_WAIT);
    QueueFinish();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::fclose(file);
    midiFile = nullptr;
    return elapsed.count();
}

}  // namespace

int main() {
    setenv("TARNELIO_MIDI_OUT", "null,clock=virtual", 1);
    const std::string path = "/tmp/sequencer_throughput_" + std::to_string(getpid()) + ".mid";
    testsupport::write_file(path, generated_song());
    if (!OutputOpen()) {
        std::fprintf(stderr, "sequencer_throughput: the MPU401 device does not open\n");
        return 1;
    }
    OutputStart();
    double best_s = play_once(path);  // also warms the caches
    for (int run = 1; run < RUNS; ++run) best_s = std::min(best_s, play_once(path));
    OutputClose();
    std::remove(path.c_str());

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("sequencer_throughput: events_per_s=%lld peak_rss_kb=%ld\n",
                static_cast<long long>(EVENTS / best_s), usage.ru_maxrss);
    return 0;
}
