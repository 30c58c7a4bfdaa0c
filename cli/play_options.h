#pragma once
// Command line of tarnelio-play.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace play {

struct play_options {
    std::string sinks;        // -o: a TARNELIO_MIDI_OUT string, empty to keep the environment's
    std::string render_path;  // -r, -F: capture (.mid) or audio (.wav .flac .ogg) on the virtual clock
    std::string gain;         // -g: the synth's gain, empty for its default
    uint16_t filter_flags = 0;
    bool quiet = false;
    bool progress_lines = false;  // --progress-lines
    bool help = false;
    bool version = false;
    std::vector<std::string> files;
};

// Fills options from argv; false with a one-line reason in error on a usage error.
bool parse_play_options(int argc, char** argv, play_options& options, std::string& error);

// The driver configuration to set before the device opens: -o, or else the environment's
// TARNELIO_MIDI_OUT (environment), with -g's gain. A render replaces the environment's
// sinks but keeps its options, and plays beside the sinks -o names; it runs on the virtual
// clock.
std::string device_config(const play_options& options, const std::string& environment);

// -o help: the driver's listing instead of playing.
bool wants_sink_help(const play_options& options);

void write_usage(FILE* out);

}  // namespace play
