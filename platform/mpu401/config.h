#pragma once
// The driver's configuration string (TARNELIO_MIDI_OUT): comma-separated items, each either
// a sink "name[:ARGUMENT]" or an option "key=value". An item is an option when it has a '='
// before any ':' ("smf:/tmp/a=b.mid" is a sink). Commas cannot appear inside an argument.
// The option in=NAME[:ARGUMENT] names the MIDI IN source (source.h); the last one counts.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mpu401 {

// The sinks used when the string names none.
constexpr const char* DEFAULT_SINKS = "synth";
constexpr uint32_t DEFAULT_READ_WAIT_MS = 300;
constexpr uint32_t MAX_READ_WAIT_MS = 3'600'000;
// The synth's latency=MS.
constexpr uint32_t DEFAULT_LATENCY_MS = 10;
constexpr uint32_t MAX_LATENCY_MS = 1000;

struct sink_choice {
    std::string name;
    std::string argument;  // after the first ':', empty when there is none
};

struct source_choice {
    std::string name;
    std::string argument;  // after the first ':', empty when there is none
};

struct driver_config {
    std::vector<sink_choice> sinks;
    std::optional<source_choice> midi_in;  // none: nothing at MIDI IN
    bool virtual_clock = false;
    bool send_realtime = false;
    uint32_t read_wait_ms = DEFAULT_READ_WAIT_MS;
    // Every key=value item, the driver's own included, for the sinks to read theirs.
    std::map<std::string, std::string> options;
    bool help = false;  // the string was "help"
};

// True when item (one comma-separated part, trimmed) is an option rather than a sink.
bool is_option_item(const std::string& item);

// Parses text into config. Every option is checked, whichever sinks are named: an unknown
// key or a bad value gets a one-line warning in warnings and is left out of
// config.options, so its default applies. Sink names are checked against sink_kinds() and
// the in= source against source_kinds(): an unknown one makes the result false with a
// one-line reason (listing the valid names) in error.
bool parse_config(const std::string& text, driver_config& config,
                  std::vector<std::string>& warnings, std::string& error);

// The syntax and options part of the help listing.
void write_config_help(std::ostream& out);

}  // namespace mpu401
