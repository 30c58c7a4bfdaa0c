// How soon the music goes on after a seek while playing, on the real-time clock with MIDI OUT
// written to a FIFO: from the seek request (SeekPlayer, then ContinueThread as the window
// starts it) to the first note after the target leaving MIDI OUT, and the parts of it: the
// stop of the old run (SeekPlayer's return) and the chase (from the request until the new
// run's song start has left: the old run's end, the merge put at the target with the channel
// state there), then the state itself (its messages counted) before the first note. Two generated songs: a dense one of 48 MB (16 tracks, state on
// every channel, system exclusive now and then) and a sparse one 30 minutes long. Also the
// scan a Play makes of each (from Play to its first note leaving). The targets fall on ticks
// where notes begin, so that the time to the first note is all the player's and none of it
// the music's own rest before its next note.
// Prints per song: seek_<song>: file_mb=N song_min=M scan_ms=S seeks=K
//   to_note_ms_median=A to_note_ms_max=B stop_ms_max=C chase_ms_max=D state_messages_max=E
//   peak_rss_kb=R
// Then an A-B loop of about two seconds in each song, its A on a note, played for a few
// passes: the gap at each return from B, from the return's first message (the song start
// that A's state begins with) to the first note after A leaving MIDI OUT, the messages
// between the two, and how far each pass's length on MIDI OUT is from the music's.
// Prints per song: loop_<song>: passes=P pass_ms=L pass_error_ms_max=E gap_ms_median=A
//   gap_ms_max=B messages_max=D

#include "bench/midi_fifo_reader.h"
#include "midi/playback_state.h"
#include "midi/loop.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "midi/seek.h"
#include "mpu/output_queue.h"
#include "tests/support/smf_file.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

using testsupport::put_be;
using testsupport::put_varlen;

namespace {

constexpr ULONG PLAYER_STACK_BYTES = 8192;
constexpr int SEEKS = 8;
constexpr long long WAIT_LIMIT_NS = 20'000'000'000LL;

void put_event(std::vector<uint8_t>& out, uint32_t delta, std::initializer_list<uint8_t> bytes) {
    put_varlen(out, delta);
    out.insert(out.end(), bytes);
}

std::vector<uint8_t> file_of(uint16_t division, const std::vector<std::vector<uint8_t>>& tracks) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_be(out, uint32_t(tracks.size()), 2);
    put_be(out, division, 2);
    for (const auto& data : tracks) {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        put_be(out, uint32_t(data.size() + 4), 4);
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
    }
    return out;
}

// A conductor track and 15 tracks of a channel each, a note every two ticks at division 480 with controllers,
// bend and pressure between, an RPN now and then; the first track changes tempo every bar,
// metre every 32 bars and sends a system-exclusive message every 64.
std::vector<uint8_t> dense_song(uint32_t& song_ticks) {
    constexpr uint16_t DIVISION = 480;
    constexpr int TRACKS = 15;
    constexpr uint32_t EVENTS = 820'000;
    std::vector<std::vector<uint8_t>> tracks(TRACKS);
    uint32_t seed = 7;
    auto random = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int t = 0; t < TRACKS; ++t) {
        std::vector<uint8_t>& out = tracks[t];
        out.reserve(EVENTS * 4);
        const uint8_t ch = uint8_t(t);
        put_event(out, 0, {uint8_t(0xC0 | ch), uint8_t(t * 7)});
        uint32_t tick = 0;
        for (uint32_t i = 0; i < EVENTS; i += 2) {
            const uint8_t key = uint8_t(36 + random() % 48);
            put_event(out, 0, {uint8_t(0x90 | ch), key, uint8_t(1 + random() % 126)});
            if (i % 64 == 0) put_event(out, 0, {uint8_t(0xB0 | ch), 7, uint8_t(random() % 128)});
            else if (i % 64 == 16) put_event(out, 0, {uint8_t(0xE0 | ch), 0, uint8_t(random() % 128)});
            else if (i % 64 == 32) put_event(out, 0, {uint8_t(0xD0 | ch), uint8_t(random() % 128)});
            else if (i % 20000 == 48) {
                put_event(out, 0, {uint8_t(0xB0 | ch), 101, 0});
                put_event(out, 0, {uint8_t(0xB0 | ch), 100, 0});
                put_event(out, 0, {uint8_t(0xB0 | ch), 6, uint8_t(1 + random() % 12)});
            }
            put_event(out, 2, {uint8_t(0x80 | ch), key, 0});
            tick += 2;
        }
        song_ticks = tick;
    }
    std::vector<uint8_t> conductor;
    uint32_t at = 0, last = 0;
    for (uint32_t bar = 0; at < song_ticks; ++bar, at += 4 * DIVISION) {
        const uint32_t us = 400000 + random() % 200000;
        put_event(conductor, at - last, {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)});
        if (bar % 32 == 0) put_event(conductor, 0, {0xFF, 0x58, 0x04, uint8_t(bar % 64 ? 3 : 4), 2, 24, 8});
        if (bar % 64 == 0) put_event(conductor, 0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
        last = at;
    }
    tracks.insert(tracks.begin(), conductor);
    return file_of(DIVISION, tracks);
}

// Four channels, an eighth note each at 100 a minute for 30 minutes, controllers every beat.
std::vector<uint8_t> long_song(uint32_t& song_ticks) {
    constexpr uint16_t DIVISION = 96;
    constexpr uint32_t MINUTES = 30;
    const uint32_t beats = MINUTES * 100;
    std::vector<std::vector<uint8_t>> tracks(5);
    put_event(tracks[0], 0, {0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0});  // 600000 us: 100 a minute
    put_event(tracks[0], 0, {0xFF, 0x58, 0x04, 3, 2, 24, 8});
    for (int t = 1; t < 5; ++t) {
        std::vector<uint8_t>& out = tracks[t];
        const uint8_t ch = uint8_t(t - 1);
        for (uint32_t beat = 0; beat < beats; ++beat) {
            put_event(out, 0, {uint8_t(0xB0 | ch), 11, uint8_t(beat % 128)});
            put_event(out, 0, {uint8_t(0x90 | ch), uint8_t(48 + beat % 24 + t), 80});
            put_event(out, DIVISION / 2, {uint8_t(0x80 | ch), uint8_t(48 + beat % 24 + t), 0});
            put_event(out, DIVISION / 2, {uint8_t(0xB0 | ch), 1, uint8_t(beat % 100)});
        }
    }
    song_ticks = beats * DIVISION;
    return file_of(DIVISION, tracks);
}

// What the FIFO reader saw: the instants of the first note and of the song start's end
// (controller 123 on channel 16) after a mark.
struct out_watch {
    std::mutex lock;
    std::condition_variable seen;
    long long after_ns = 0;
    long long start_end_ns = 0;
    long long note_ns = 0;
    int state_messages = 0;  // between the song start and the first note: the channel state
    void on_message(uint8_t status, uint8_t data1, uint8_t data2, long long at_ns) {
        std::lock_guard<std::mutex> guard(lock);
        if (after_ns == 0 || at_ns < after_ns) return;
        if (status == 0xBF && data1 == 123) {
            start_end_ns = at_ns;
            state_messages = 0;
        } else if ((status & 0xF0) == 0x90 && data2 != 0 && start_end_ns != 0 && note_ns == 0) {
            note_ns = at_ns;
            seen.notify_all();
        } else if (start_end_ns != 0 && note_ns == 0) {
            ++state_messages;
        }
    }
    void arm(long long now) {
        std::lock_guard<std::mutex> guard(lock);
        after_ns = now;
        start_end_ns = note_ns = 0;
        state_messages = 0;
    }
    bool wait_note() {
        std::unique_lock<std::mutex> guard(lock);
        return seen.wait_for(guard, std::chrono::nanoseconds(WAIT_LIMIT_NS), [this] { return note_ns != 0; });
    }
};

// The returns from B a loop makes, each from its song start's first message (controller 121 on
// channel 1) to the first note after it.
struct loop_watch {
    struct pass {
        long long return_ns = 0, note_ns = 0;
        int messages = 0;
    };
    std::mutex lock;
    std::condition_variable seen;
    bool watching = false;
    std::vector<pass> passes;
    void on_message(uint8_t status, uint8_t data1, uint8_t data2, long long at_ns) {
        std::lock_guard<std::mutex> guard(lock);
        if (!watching) return;
        if (status == 0xB0 && data1 == 121) {
            passes.push_back({at_ns, 0, 0});
        } else if (!passes.empty() && passes.back().note_ns == 0) {
            if ((status & 0xF0) == 0x90 && data2 != 0) {
                passes.back().note_ns = at_ns;
                seen.notify_all();
            } else {
                ++passes.back().messages;
            }
        }
    }
    void arm() {
        std::lock_guard<std::mutex> guard(lock);
        watching = true;
        passes.clear();
    }
    // The seek's own start, then count returns.
    bool wait_passes(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return seen.wait_for(guard, std::chrono::nanoseconds(WAIT_LIMIT_NS), [&] {
            return passes.size() > count && passes[count].note_ns != 0;
        });
    }
};
loop_watch loops;
constexpr size_t LOOP_PASSES = 3;

void start(TID& thread, PFNTHREAD entry) {
    playerActive.store(1);
    DosCreateThread(&thread, entry, thread, CREATE_READY, PLAYER_STACK_BYTES);
}

double ms(long long ns) { return double(ns) / 1e6; }

// A loop from a note near the song's middle, about two seconds of it, seeked into while
// playing; the run that plays it is left playing.
bool run_loop(const char* name, uint32_t song_ticks, TID& thread) {
    const std::shared_ptr<const midi::song_map> map = SongMap();
    const uint32_t quarter = map->ticks_per_quarter;
    const uint32_t a = song_ticks / 2 / quarter * quarter;
    const uint32_t b = a + 4 * quarter;
    loops.arm();
    SetLoop({a, b, true});
    if (!SeekPlayer(a)) {
        std::fprintf(stderr, "loop: %s was not playing\n", name);
        return false;
    }
    start(thread, ContinueThread);
    if (!loops.wait_passes(LOOP_PASSES)) {
        std::fprintf(stderr, "loop: %s did not come back from B\n", name);
        return false;
    }
    std::vector<double> gaps;
    int messages = 0;
    {
        std::lock_guard<std::mutex> guard(loops.lock);
        loops.watching = false;
        for (size_t i = 1; i <= LOOP_PASSES; ++i) {
            gaps.push_back(ms(loops.passes[i].note_ns - loops.passes[i].return_ns));
            messages = std::max(messages, loops.passes[i].messages);
        }
    }
    // Each pass against the music's own length from A to B.
    const double pass_ms = (midi::tick_to_us(*map, b) - midi::tick_to_us(*map, a)) / 1e3;
    double pass_error_ms = 0;
    {
        std::lock_guard<std::mutex> guard(loops.lock);
        for (size_t i = 2; i <= LOOP_PASSES; ++i)
            pass_error_ms = std::max(pass_error_ms,
                                     std::abs(ms(loops.passes[i].return_ns - loops.passes[i - 1].return_ns) - pass_ms));
    }
    std::sort(gaps.begin(), gaps.end());
    // A is on a note: the music has none of its own time between B and it.
    std::printf("loop_%s: passes=%zu pass_ms=%.0f pass_error_ms_max=%.2f gap_ms_median=%.2f gap_ms_max=%.2f "
                "messages_max=%d\n",
                name, LOOP_PASSES, pass_ms, pass_error_ms, gaps[gaps.size() / 2], gaps.back(), messages);
    return true;
}

bool run_song(const char* name, const std::vector<uint8_t>& bytes, uint32_t song_ticks, out_watch& watch) {
    const std::string path = "/tmp/seek_bench_" + std::string(name) + "_" + std::to_string(getpid()) + ".mid";
    testsupport::write_file(path, bytes);
    midiFile = std::fopen(path.c_str(), "rb");
    if (midiFile == nullptr || !CheckMidiFile(midiFile)) {
        std::fprintf(stderr, "seek: cannot play %s\n", path.c_str());
        return false;
    }
    TID thread = 0;
    watch.arm(bench::now_ns());
    const long long play_ns = bench::now_ns();
    start(thread, PlayThread);
    if (!watch.wait_note()) {
        std::fprintf(stderr, "seek: %s did not start\n", name);
        return false;
    }
    const double scan_ms = ms(watch.note_ns - play_ns);

    std::vector<double> to_note, stop, chase;
    int most_state_messages = 0;
    uint32_t seed = 99;
    for (int i = 0; i < SEEKS; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Forward and back across the whole song, never at its very end.
        const uint32_t target = uint32_t(uint64_t(song_ticks) * ((seed >> 16) % 90 + 5) / 100);
        const long long request_ns = bench::now_ns();
        watch.arm(request_ns);
        const bool was_playing = SeekPlayer(target);
        const long long stopped_ns = bench::now_ns();
        if (!was_playing) {
            std::fprintf(stderr, "seek: %s was not playing at seek %d\n", name, i);
            return false;
        }
        start(thread, ContinueThread);
        if (!watch.wait_note()) {
            std::fprintf(stderr, "seek: no note after seek %d of %s\n", i, name);
            return false;
        }
        to_note.push_back(ms(watch.note_ns - request_ns));
        stop.push_back(ms(stopped_ns - request_ns));
        chase.push_back(ms(watch.start_end_ns - request_ns));
        most_state_messages = std::max(most_state_messages, watch.state_messages);
        // Some music at the new place before the next seek.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const bool looped = run_loop(name, song_ticks, thread);
    StopPlayer();
    DosWaitThread(&thread, DCWW_WAIT);
    SetLoop({});
    if (!looped) return false;
    QueueReset();
    std::fclose(midiFile);
    midiFile = nullptr;
    std::remove(path.c_str());

    std::vector<double> sorted = to_note;
    std::sort(sorted.begin(), sorted.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto map = SongMap();
    std::printf("seek_%s: file_mb=%.1f song_min=%.1f scan_ms=%.0f seeks=%d to_note_ms_median=%.1f "
                "to_note_ms_max=%.1f stop_ms_max=%.1f chase_ms_max=%.1f state_messages_max=%d peak_rss_kb=%ld\n",
                name, double(bytes.size()) / (1 << 20),
                map ? midi::tick_to_us(*map, map->length_ticks) / 60e6 : 0.0, scan_ms, SEEKS,
                sorted[sorted.size() / 2], sorted.back(),
                *std::max_element(stop.begin(), stop.end()),
                *std::max_element(chase.begin(), chase.end()), most_state_messages, usage.ru_maxrss);
    return true;
}

}  // namespace

int main() {
    out_watch watch;
    bench::midi_out_fifo fifo("seek_bench", [&watch](uint8_t s, uint8_t d1, uint8_t d2, long long at) {
        watch.on_message(s, d1, d2, at);
        loops.on_message(s, d1, d2, at);
    });
    if (!fifo.ready()) {
        std::fprintf(stderr, "seek: no FIFO for MIDI OUT\n");
        return 1;
    }
    if (!OutputOpen()) {
        std::fprintf(stderr, "seek: the MPU401 device does not open\n");
        return 1;
    }
    OutputStart();
    SetPositionClock(true);
    uint32_t dense_ticks = 0, long_ticks = 0;
    const bool ok = run_song("dense_48mb", dense_song(dense_ticks), dense_ticks, watch) &&
                    run_song("long_30min", long_song(long_ticks), long_ticks, watch);
    OutputClose();
    return ok ? 0 : 1;
}
