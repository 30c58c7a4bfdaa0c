/*
 * Reads the driver's settings from one line of text into a driver_config, and prints the help for
 * that text. parse_config splits the line at commas and treats each item as an option, a MIDI IN
 * source or a sink. Options are checked against OPTION_RULES, and a bad one costs only a warning
 * and its default, while an unknown sink or source fails the whole parse. Accepted options are
 * kept as text in config.options, and those the driver itself uses are also turned into typed
 * fields.
 */
#include "platform/mpu401/config.h"

#include "platform/mpu401/sink.h"
#include "platform/mpu401/source.h"
#include "platform/mpu401/sinks/fluid_synth.h"

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace mpu401 {
namespace {

constexpr const char* OPTION_CLOCK = "clock";
constexpr const char* OPTION_REALTIME = "realtime";
constexpr const char* OPTION_READ_WAIT = "read-wait";
constexpr const char* OPTION_IN = "in";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Items come out trimmed and empty ones are dropped, so "a,,b," gives "a" and "b". A comma can't
// be escaped, so no sink argument or option value can hold one.
std::vector<std::string> split_items(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        std::string item = trimmed(text.substr(start, end - start));
        if (!item.empty()) items.push_back(std::move(item));
        // After the last item end is text.size(), so start goes one past it and the loop stops;
        // the <= in its condition lets an empty text through once, harmlessly.
        start = end + 1;
    }
    return items;
}

std::string valid_sink_names() {
    std::string names;
    for (const sink_kind& kind : sink_kinds()) {
        if (!names.empty()) names += ", ";
        names += kind.name;
    }
    return names;
}

std::string valid_source_names() {
    std::string names;
    for (const source_kind& kind : source_kinds()) {
        if (!names.empty()) names += ", ";
        names += kind.name;
    }
    return names;
}

// Takes plain decimal digits only: from_chars accepts no sign or leading space for an unsigned
// type, and last == end refuses a tail as in "12x". ms is already overwritten when a number is
// read but exceeds max_ms, so it means something only if the result is true.
bool parse_ms(const std::string& value, uint32_t max_ms, uint32_t& ms) {
    const char* end = value.data() + value.size();
    const auto [last, failure] = std::from_chars(value.data(), end, ms);
    return failure == std::errc() && last == end && !value.empty() && ms <= max_ms;
}

bool is_switch(const std::string& value) {
    for (const char* word : {"on", "off", "1", "0", "yes", "no", "true", "false"})
        if (value == word) return true;
    return false;
}

bool is_gain(const std::string& value) {
    char* end = nullptr;
    const double gain = std::strtod(value.c_str(), &end);
    // strtod stops at the first character it can't use, so end must have moved and must stand at
    // the end of the text: "0.5x" and an empty value both fail. NaN fails as well, since its
    // comparisons are false.
    return end != value.c_str() && *end == '\0' && gain >= 0.0 && gain <= MAX_SYNTH_GAIN;
}

bool is_latency(const std::string& value) {
    char* end = nullptr;
    const double ms = std::strtod(value.c_str(), &end);
    return end != value.c_str() && *end == '\0' && ms >= 0.0 && ms <= MAX_LATENCY_MS;
}

// Every option the driver or a sink reads: a value that fails its check is reported with
// what is used instead, and left out, so that no sink sees it.
struct option_rule {
    // An option needs an entry here to be accepted at all; "in" is the exception, as parse_config
    // handles it before the rules are looked at. The order of the entries is also the order in
    // which a warning lists the keys.
    const char* key;
    bool (*valid)(const std::string& value);
    // Null when the wording contains limits or defaults that are constants; expected_text then
    // builds it.
    const char* expected;  // "is not ...; using ..."
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// valid.
const option_rule OPTION_RULES[] = {
    {OPTION_CLOCK, [](const std::string& v) { return v == "real" || v == "virtual"; },
     "neither real nor virtual; using real"},
    {OPTION_REALTIME, [](const std::string& v) { return v == "on" || v == "off"; },
     "neither on nor off; using off"},
    {OPTION_READ_WAIT,
     [](const std::string& v) {
         uint32_t ms = 0;
         return parse_ms(v, MAX_READ_WAIT_MS, ms);
     },
     nullptr},
    {"gain", is_gain, nullptr},
    {"reverb", is_switch, "neither on nor off; leaving it on"},
    {"chorus", is_switch, "neither on nor off; leaving it on"},
    {"audio",
     [](const std::string& v) { return v == "pulseaudio" || v == "alsa" || v == "jack"; },
     "not pulseaudio, alsa or jack; trying each in turn"},
    {"latency", is_latency, nullptr},
    {"soundfont", [](const std::string& v) { return !v.empty(); },
     "no file name; using the default SoundFont"},
    {"wav-format", [](const std::string& v) { return v == "s16" || v == "float"; },
     "not s16 or float; using s16"},
};

std::string expected_text(const option_rule& rule) {
    if (rule.expected) return rule.expected;
    const std::string key = rule.key;
    if (key == OPTION_READ_WAIT)
        return "not a number of ms from 0 to " + std::to_string(MAX_READ_WAIT_MS) + "; using " +
               std::to_string(DEFAULT_READ_WAIT_MS);
    if (key == "gain") {
        std::ostringstream text;
        text << "not a gain from 0 to " << MAX_SYNTH_GAIN << "; using " << DEFAULT_SYNTH_GAIN;
        return text.str();
    }
    // Reached by elimination, for latency. A new rule with a null expected needs its own branch
    // above, or its warning would speak of latency.
    return "not a latency in ms from 0 to " + std::to_string(MAX_LATENCY_MS) + "; using " +
           std::to_string(DEFAULT_LATENCY_MS);
}

std::string option_keys() {
    // Starts with "in" because that key has no rule and the loop wouldn't list it.
    std::string keys = OPTION_IN;
    for (const option_rule& rule : OPTION_RULES) keys += std::string(keys.empty() ? "" : ", ") + rule.key;
    return keys;
}

// False when the option is unknown or its value bad (said in warnings).
bool check_option(const std::string& key, const std::string& value,
                  std::vector<std::string>& warnings) {
    for (const option_rule& rule : OPTION_RULES) {
        if (key != rule.key) continue;
        if (rule.valid(value)) return true;
        // For example, clock=fast gives "clock=fast is neither real nor virtual; using real".
        warnings.push_back(key + "=" + value + " is " + expected_text(rule));
        return false;
    }
    warnings.push_back("unknown option " + key + "=" + value + " (options: " + option_keys() + ")");
    return false;
}

// Expects a value that check_option has accepted, as it checks nothing itself: for clock, anything
// but "virtual" would count as real. Keys without a branch here have no typed field and stay text
// in config.options.
void apply_option(const std::string& key, const std::string& value, driver_config& config) {
    if (key == OPTION_CLOCK) {
        config.virtual_clock = value == "virtual";
    } else if (key == OPTION_REALTIME) {
        config.send_realtime = value == "on";
    } else if (key == OPTION_READ_WAIT) {
        parse_ms(value, MAX_READ_WAIT_MS, config.read_wait_ms);
    }
}

}  // namespace

// Whichever of '=' and ':' comes first decides, so either may appear again in the rest.
// "smf:/tmp/a=b.mid" is a sink whose path has a '=', and "soundfont=/tmp/a:b.sf2" is an option
// whose path has a ':'.
bool is_option_item(const std::string& item) {
    const auto equals = item.find('=');
    const auto colon = item.find(':');
    return equals != std::string::npos && (colon == std::string::npos || equals < colon);
}

// Returns false with error set for an unknown sink or source, leaving config filled only up to
// that item. Warnings are added to the caller's list, which isn't cleared, and don't make the
// result false.
bool parse_config(const std::string& text, driver_config& config,
                  std::vector<std::string>& warnings, std::string& error) {
    // Starts from the defaults, so nothing of an earlier parse survives.
    config = driver_config{};
    // Only when it is the whole text; within a list, "help" would be looked up as a sink.
    if (trimmed(text) == "help") {
        config.help = true;
        return true;
    }
    for (const std::string& item : split_items(text)) {
        const auto equals = item.find('=');
        const auto colon = item.find(':');
        if (is_option_item(item)) {
            const std::string key = trimmed(item.substr(0, equals));
            const std::string value = trimmed(item.substr(equals + 1));
            if (key == OPTION_IN) {
                // Only the first ':' separates name and argument, so "in=NAME:20:0" gives NAME the
                // argument "20:0". Without a ':' the npos makes substr take the whole value as the
                // name.
                const auto colon_in = value.find(':');
                source_choice choice{trimmed(value.substr(0, colon_in)), {}};
                if (colon_in != std::string::npos) choice.argument = value.substr(colon_in + 1);
                if (!find_source_kind(choice.name)) {
                    error = "unknown MIDI IN source \"" + choice.name + "\" (valid: " +
                            valid_source_names() + ")";
                    return false;
                }
                // A single source is kept, so a later "in" replaces an earlier one, whereas sinks
                // add up.
                config.midi_in = std::move(choice);
                continue;
            }
            // The last item of a key wins, and a bad one leaves the key at its default.
            config.options.erase(key);
            if (!check_option(key, value, warnings)) {
                // An earlier item of the same key may already have set the typed field, and
                // erasing the text doesn't undo that: "clock=virtual,clock=fast" must end up with
                // the real clock.
                if (key == OPTION_CLOCK) config.virtual_clock = false;
                if (key == OPTION_REALTIME) config.send_realtime = false;
                if (key == OPTION_READ_WAIT) config.read_wait_ms = DEFAULT_READ_WAIT_MS;
                continue;
            }
            config.options[key] = value;
            apply_option(key, value, config);
            continue;
        }
        sink_choice choice;
        choice.name = trimmed(item.substr(0, colon));
        // The argument is kept as written after the first ':', including any space there, since
        // only the item's ends were trimmed.
        if (colon != std::string::npos) choice.argument = item.substr(colon + 1);
        if (!find_sink_kind(choice.name)) {
            error = "unknown MIDI OUT sink \"" + choice.name + "\" (valid: " + valid_sink_names() + ")";
            return false;
        }
        config.sinks.push_back(std::move(choice));
    }
    // Reached with empty text or with options alone, so "clock=virtual" still plays to the default
    // sinks. Their names aren't looked up here as the user's are, so DEFAULT_SINKS must hold valid
    // names, and without arguments, since each item is taken whole as a name.
    if (config.sinks.empty()) {
        for (const std::string& name : split_items(DEFAULT_SINKS)) config.sinks.push_back({name, {}});
    }
    return true;
}

// The numeric limits and defaults are printed from the same constants the checks and warnings use,
// so they follow a change there. The keys, the word choices and the remaining defaults are plain
// text and have to be kept in step with OPTION_RULES by hand.
void write_config_help(std::ostream& out) {
    out << "TARNELIO_MIDI_OUT: comma-separated sinks and options, for example\n"
           "  TARNELIO_MIDI_OUT=smf:/tmp/capture.mid,clock=virtual\n"
           "A sink is NAME or NAME:ARGUMENT; an option is KEY=VALUE. Without a sink: "
        << DEFAULT_SINKS
        << ".\n"
           "Options:\n"
           "  clock=real|virtual  real: device time follows the monotonic clock (default);\n"
           "                      virtual: device time jumps to the next event whenever the\n"
           "                      host waits for a byte (tests, offline rendering)\n"
           "  realtime=on|off     send MIDI Start/Stop for play start/stop (default off)\n"
           "  read-wait=MS        how long a waiting read waits for a byte (default "
        << DEFAULT_READ_WAIT_MS << ")\n"
           "  in=SOURCE           what plays into MIDI IN (sources below); MIDI thru, on\n"
           "                      after a reset, sends it to the sinks with the song\n"
        << "Options of synth and wav:\n"
           "  gain=G              0 to " << MAX_SYNTH_GAIN << " (default " << DEFAULT_SYNTH_GAIN << ")\n"
           "  reverb=on|off       FluidSynth's reverb (default on)\n"
           "  chorus=on|off       FluidSynth's chorus (default on)\n"
           "  soundfont=PATH      the SoundFont (default: TARNELIO_SOUNDFONT, then Debian's)\n"
           "  audio=pulseaudio|alsa|jack  synth's audio output (default: the first that opens)\n"
           "  latency=MS          synth's latency, 0 to " << MAX_LATENCY_MS << " (default "
        << DEFAULT_LATENCY_MS << ")\n"
           "  wav-format=s16|float  wav's samples (default s16)\n";
}

}  // namespace mpu401
