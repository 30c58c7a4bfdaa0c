#pragma once
// The A-B loop. While it is on, a run that reaches B goes back to A inside the same run: the
// notes sounding end at B, A's channel state follows at once (as a seek's run starts with
// it), and the merge plays on from A, pass after pass. A run that starts before B loops once
// it gets there (one that starts before A plays into the loop first); one that starts at or
// past B plays on to the song's end. A B set behind a playing song sends it back to A at
// once. The range is set from the main thread and read by the player at every event.

#include <cstdint>

struct loop_range {
    uint32_t a_tick = 0;
    uint32_t b_tick = 0;  // 0: no B set
    bool on = false;
    bool usable() const { return b_tick > a_tick; }
    bool active() const { return on && usable(); }
};

// The loop markers of the song the last Play scanned: a marker event "loopStart" (A) and
// "loopEnd" (B), or else the first controller 111 (A, as game music marks the place its
// repeat goes back to), with B at the song's end when the file gives none.
struct loop_markers {
    bool found = false;
    uint32_t a_tick = 0;
    uint32_t b_tick = 0;
};

// From the main thread; the player sees a change at its next event.
void SetLoop(const loop_range& range);
loop_range LoopRange();
// Those of the last scanned song; none found before its Play.
loop_markers LoopMarkers();

namespace midi {

// What a scan collects of the markers as it passes the events.
struct loop_marker_scan {
    bool has_controller = false, has_start = false, has_end = false;
    uint32_t controller_tick = 0, start_tick = 0, end_tick = 0;
};
void scan_loop_controller(loop_marker_scan& scan, uint32_t tick, uint8_t status, uint8_t data1);
void scan_loop_marker(loop_marker_scan& scan, uint32_t tick, const uint8_t* text, int32_t length);
loop_markers markers_of(const loop_marker_scan& scan, uint32_t length_ticks);

// The scan at Play: the markers found, and a range that does not fit the song (a file's
// remembered one, say) becomes no loop.
void song_scanned(const loop_markers& markers, uint32_t length_ticks);
// Another file: no markers known.
void forget_loop_markers();

// The passes a run goes back for, counted by the player; with a limit above 0 (tests), the
// loop lets a run play on once it has gone back that many times.
bool loop_pass_allowed();
void count_loop_pass();
void reset_loop_passes();
void set_loop_pass_limit_for_test(int passes);

}  // namespace midi
