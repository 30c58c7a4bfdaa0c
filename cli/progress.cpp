/*
 * Keeps a single progress line on standard error from getting mixed up with other output.
 * progress_enable picks the mode, progress_show redraws the line, and print_line erases it before
 * writing. A mutex covers the shared state and the writing.
 */
#include "cli/progress.h"

#include <mutex>
#include <unistd.h>

namespace play {

namespace {

std::mutex line_mutex;
bool line_enabled = false;
bool line_shown = false;
bool whole_lines = false;

// The caller must hold line_mutex; locking it again here would deadlock.
void clear_locked() {
    if (!line_shown) return;
    // Carriage return, then erase to the end of the line.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    line_shown = false;
}

}  // namespace

void progress_enable(bool enabled, bool as_lines) {
    std::lock_guard<std::mutex> lock(line_mutex);
    whole_lines = as_lines;
    // Whole lines need no terminal; the redrawn line does, because it relies on escape sequences.
    line_enabled = as_lines || (enabled && isatty(STDERR_FILENO));
}

void progress_show(const std::string& name, uint64_t position_ms, uint64_t total_ms,
                   double speed) {
    std::lock_guard<std::mutex> lock(line_mutex);
    if (!line_enabled) return;
    if (whole_lines) {
        std::fprintf(stderr, "progress %llu %llu\n", static_cast<unsigned long long>(position_ms),
                     static_cast<unsigned long long>(total_ms));
        std::fflush(stderr);
        return;
    }
    std::string text = name + "  " + format_song_time(position_ms) + " / " + format_song_time(total_ms);
    // A speed of 0 or less leaves the figure out.
    if (speed > 0) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "  %.1fx", speed);
        text += figure;
    }
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    line_shown = true;
}

void progress_clear() {
    std::lock_guard<std::mutex> lock(line_mutex);
    clear_locked();
}

void print_line(FILE* out, const std::string& text) {
    std::lock_guard<std::mutex> lock(line_mutex);
    clear_locked();
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

// Minutes are not split into hours: 125,000 ms gives "2:05" and 3,661,000 ms gives "61:01".
std::string format_song_time(uint64_t ms) {
    uint64_t seconds = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

}  // namespace play
