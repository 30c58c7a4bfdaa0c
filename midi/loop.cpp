/*
 * Keeps the A-B loop range, the markers found in the song and the count of passes a run has gone
 * back for. A scan feeds events into a loop_marker_scan, markers_of turns that into markers, and
 * song_scanned publishes them and drops a range that does not fit. The range and the counters are
 * atomics, read without a lock; the markers are a larger struct and sit under markerLock.
 */
#include "midi/loop.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t MIDI_CONTROL_CHANGE_STATUS = 0xB0;
constexpr uint8_t CC_LOOP_START = 111;
constexpr const char* LOOP_START_TEXT = "loopstart";
constexpr const char* LOOP_END_TEXT = "loopend";

// Both ends in one word, so that the player never sees A of one range with B of another.
std::atomic<uint64_t> loopEnds{0};
std::atomic<bool> loopOn{false};

std::mutex markerLock;
loop_markers songMarkers;  // under markerLock

std::atomic<int> passLimit{0};
std::atomic<int> passesDone{0};

void store(const loop_range& range) {
    // A goes in the high half and B in the low: A 480 and B 1920 are stored as 480 << 32 | 1920.
    loopEnds.store(uint64_t(range.a_tick) << 32 | range.b_tick);
    loopOn.store(range.on);
}

// Marker texts are matched whole, without regard to case; spaces around them are allowed.
bool marker_is(const uint8_t* text, int32_t length, const char* word) {
    int32_t first = 0, last = length;
    while (first < last && std::isspace(text[first])) ++first;
    while (last > first && (std::isspace(text[last - 1]) || text[last - 1] == 0)) --last;
    const size_t size = std::strlen(word);
    if (size_t(last - first) != size) return false;
    // Only the text is lowered, so the words compared against must be written in lower case.
    for (size_t i = 0; i < size; ++i)
        if (std::tolower(text[first + int32_t(i)]) != word[i]) return false;
    return true;
}

}  // namespace

void SetLoop(const loop_range& range) {
    store(range);
}

loop_range LoopRange() {
    const uint64_t ends = loopEnds.load();
    loop_range range;
    range.a_tick = uint32_t(ends >> 32);
    range.b_tick = uint32_t(ends);
    range.on = loopOn.load();
    return range;
}

loop_markers LoopMarkers() {
    std::lock_guard<std::mutex> lock(markerLock);
    return songMarkers;
}

namespace midi {

void scan_loop_controller(loop_marker_scan& scan, uint32_t tick, uint8_t status, uint8_t data1) {
    // The mask drops the channel, so the first controller 111 on whichever channel counts; later
    // ones are ignored.
    if ((status & 0xF0) != MIDI_CONTROL_CHANGE_STATUS || data1 != CC_LOOP_START || scan.has_controller)
        return;
    scan.has_controller = true;
    scan.controller_tick = tick;
}

void scan_loop_marker(loop_marker_scan& scan, uint32_t tick, const uint8_t* text, int32_t length) {
    if (!scan.has_start && marker_is(text, length, LOOP_START_TEXT)) {
        scan.has_start = true;
        scan.start_tick = tick;
    } else if (!scan.has_end && marker_is(text, length, LOOP_END_TEXT)) {
        scan.has_end = true;
        scan.end_tick = tick;
    }
}

// A start marker wins over the controller, and an end marker alone gives nothing. An end at or
// before A is replaced by the song's length: A 480 with an end at 240 loops to the end.
loop_markers markers_of(const loop_marker_scan& scan, uint32_t length_ticks) {
    loop_markers markers;
    if (scan.has_start)
        markers.a_tick = scan.start_tick;
    else if (scan.has_controller)
        markers.a_tick = scan.controller_tick;
    else
        return markers;
    markers.b_tick = scan.has_end && scan.end_tick > markers.a_tick ? scan.end_tick : length_ticks;
    markers.found = markers.b_tick > markers.a_tick;
    return markers;
}

void song_scanned(const loop_markers& markers, uint32_t length_ticks) {
    {
        std::lock_guard<std::mutex> lock(markerLock);
        songMarkers = markers;
    }
    const loop_range range = LoopRange();
    // A is tested too, since it can be set while B is still 0.
    if (range.b_tick > length_ticks || range.a_tick > length_ticks) store(loop_range{});
}

void forget_loop_markers() {
    std::lock_guard<std::mutex> lock(markerLock);
    songMarkers = loop_markers{};
}

bool loop_pass_allowed() {
    const int limit = passLimit.load();
    // With a limit of 2, counts 0 and 1 go back and count 2 plays on.
    return limit <= 0 || passesDone.load() < limit;
}

void count_loop_pass() {
    passesDone.fetch_add(1);
}

void reset_loop_passes() {
    passesDone.store(0);
}

void set_loop_pass_limit_for_test(int passes) {
    passLimit.store(passes);
    passesDone.store(0);
}

}  // namespace midi
