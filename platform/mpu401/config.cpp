#include "platform/mpu401/config.h"

#include "platform/mpu401/sink.h"

#include <charconv>

namespace mpu401 {
namespace {

constexpr const char* OPTION_CLOCK = "clock";
constexpr const char* OPTION_REALTIME = "realtime";
constexpr const char* OPTION_READ_WAIT = "read-wait";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> split_items(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        std::string item = trimmed(text.substr(start, end - start));
        if (!item.empty()) items.push_back(std::move(item));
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

void apply_option(const std::string& key, const std::string& value, driver_config& config,
                  std::vector<std::string>& warnings) {
    if (key == OPTION_CLOCK) {
        if (value == "virtual" || value == "real") {
            config.virtual_clock = value == "virtual";
        } else {
            warnings.push_back("clock=" + value + " is neither real nor virtual; using real");
            config.virtual_clock = false;
        }
    } else if (key == OPTION_REALTIME) {
        if (value == "on" || value == "off") {
            config.send_realtime = value == "on";
        } else {
            warnings.push_back("realtime=" + value + " is neither on nor off; using off");
            config.send_realtime = false;
        }
    } else if (key == OPTION_READ_WAIT) {
        uint32_t wait_ms = 0;
        const char* end = value.data() + value.size();
        const auto [last, failure] = std::from_chars(value.data(), end, wait_ms);
        if (failure != std::errc() || last != end || value.empty() || wait_ms > MAX_READ_WAIT_MS) {
            warnings.push_back("read-wait=" + value + " is not a number of ms from 0 to " +
                               std::to_string(MAX_READ_WAIT_MS) + "; using " +
                               std::to_string(DEFAULT_READ_WAIT_MS));
            wait_ms = DEFAULT_READ_WAIT_MS;
        }
        config.read_wait_ms = wait_ms;
    }
}

}  // namespace

bool parse_config(const std::string& text, driver_config& config,
                  std::vector<std::string>& warnings, std::string& error) {
    config = driver_config{};
    if (trimmed(text) == "help") {
        config.help = true;
        return true;
    }
    for (const std::string& item : split_items(text)) {
        const auto equals = item.find('=');
        const auto colon = item.find(':');
        if (equals != std::string::npos && (colon == std::string::npos || equals < colon)) {
            const std::string key = trimmed(item.substr(0, equals));
            const std::string value = trimmed(item.substr(equals + 1));
            config.options[key] = value;
            apply_option(key, value, config, warnings);
            continue;
        }
        sink_choice choice;
        choice.name = trimmed(item.substr(0, colon));
        if (colon != std::string::npos) choice.argument = item.substr(colon + 1);
        if (!find_sink_kind(choice.name)) {
            error = "unknown MIDI OUT sink \"" + choice.name + "\" (valid: " + valid_sink_names() + ")";
            return false;
        }
        config.sinks.push_back(std::move(choice));
    }
    if (config.sinks.empty()) {
        for (const std::string& name : split_items(DEFAULT_SINKS)) config.sinks.push_back({name, {}});
    }
    return true;
}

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
        << DEFAULT_READ_WAIT_MS << ")\n";
}

}  // namespace mpu401
