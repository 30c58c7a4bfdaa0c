#pragma once
// The progress line of tarnelio-play on standard error, and the other lines that must not
// run into it. Every function may be called from any thread.

#include <cstdint>
#include <cstdio>
#include <string>

namespace play {

// The line is drawn only when enabled and standard error is a terminal. With as_lines it
// is written as whole lines "progress POSITION_MS TOTAL_MS" instead, terminal or not.
void progress_enable(bool enabled, bool as_lines = false);
// Redraws the line: "name  m:ss / m:ss", the song's position and length, followed by
// "  N.Nx" when speed (the render's, against real time) is above 0.
void progress_show(const std::string& name, uint64_t position_ms, uint64_t total_ms,
                   double speed);
void progress_clear();
// Clears the progress line, then writes text and a line feed to out.
void print_line(FILE* out, const std::string& text);

std::string format_song_time(uint64_t ms);

}  // namespace play
