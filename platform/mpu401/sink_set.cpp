/*
 * Parses a text of choices into an output_set and lists what the machine offers in the same
 * NAME:ARGUMENT spelling, so that a listed line can go back into such a text, behind "in=" when it
 * names a source. Parsing checks only that each kind is known and opens nothing. The listings
 * query ALSA, JACK and the file system afresh on each call.
 */
#include "platform/mpu401/sink_set.h"

#include "platform/mpu401/alsa_client.h"
#include "platform/mpu401/jack_client.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/source.h"

#include <jack/jack.h>

#include <algorithm>
#include <filesystem>

namespace mpu401 {
namespace {

// The names of this program's own sequencer client and JACK clients (the sinks', the
// source's, the synth's): never offered as somewhere to send to.
constexpr const char* OWN_ALSA_CLIENT = "Tarnelio";
// Compared with the start of "client:port", so it also covers the listing client below and names
// that JACK makes unique with a suffix.
constexpr const char* OWN_JACK_PREFIX = "tarnelio";
constexpr const char* LISTING_JACK_CLIENT = "tarnelio-list";

// Stripping '\r' lets text with CRLF line ends parse; inner blanks stay: " a b\r" gives "a b".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// NAME[:ARGUMENT] split at its first ':'.
std::pair<std::string, std::string> split_choice(const std::string& line) {
    const auto colon = line.find(':');
    // Later colons belong to the argument: "alsa:FLUID Synth:port" gives "alsa" and "FLUID
    // Synth:port".
    if (colon == std::string::npos) return {trimmed(line), {}};
    return {trimmed(line.substr(0, colon)), line.substr(colon + 1)};
}

std::vector<std::string> jack_ports(unsigned long flags) {
    std::vector<std::string> names;
    std::string error;
    jack::client_ptr client = jack::open_client(LISTING_JACK_CLIENT, error);
    // Without a JACK client the list is just empty and the reason is dropped, so the other kinds
    // are still listed.
    if (!client) return names;
    const char** ports = jack_get_ports(client.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    // JACK returns null when no port matches, otherwise an array that ends with a null pointer.
    for (const char** port = ports; port && *port; ++port) {
        if (!std::string(*port).starts_with(OWN_JACK_PREFIX)) names.push_back(*port);
    }
    jack_free(ports);
    return names;
}

// ALSA's /dev/snd/midiC*D* and OSS's /dev/midi*.
std::vector<std::string> rawmidi_devices() {
    std::vector<std::string> devices;
    const std::pair<const char*, const char*> places[] = {{"/dev/snd", "midiC"}, {"/dev", "midi"}};
    for (const auto& [folder, prefix] : places) {
        // With an error code, a folder that cannot be opened yields no entries instead of
        // throwing.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix)) devices.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified; sorting keeps the listing steady between calls.
    std::sort(devices.begin(), devices.end());
    return devices;
}

void add_all(std::vector<std::string>& list, const char* kind, const std::vector<std::string>& names) {
    for (const std::string& name : names) list.push_back(choice_line(kind, name));
}

}  // namespace

std::string choice_line(const std::string& name, const std::string& argument) {
    return argument.empty() ? name : name + ":" + argument;
}

bool parse_output_set(const std::string& text, output_set& set, std::string& error) {
    // Cleared first and filled line by line: after a false return it holds the lines before the
    // bad one.
    set = output_set{};
    size_t start = 0;
    while (start < text.size()) {
        // The last line needs no line feed: in "synth\nin=" the second search finds none, end
        // becomes 9, and start = 10 ends the loop.
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (is_option_item(line)) {
            const auto equals = line.find('=');
            if (trimmed(line.substr(0, equals)) != "in") {
                error = "\"" + line + "\" is neither a MIDI OUT sink nor in=SOURCE";
                return false;
            }
            const std::string value = trimmed(line.substr(equals + 1));
            if (value.empty()) {
                // Undoes an earlier in= line too.
                set.input.reset();
                continue;
            }
            auto [name, argument] = split_choice(value);
            if (!find_source_kind(name)) {
                error = "unknown MIDI IN source \"" + name + "\"";
                return false;
            }
            // The last in= line wins, whereas sinks add up in text order, duplicates included.
            set.input = source_choice{name, argument};
            continue;
        }
        auto [name, argument] = split_choice(line);
        if (!find_sink_kind(name)) {
            error = "unknown MIDI OUT sink \"" + name + "\"";
            return false;
        }
        set.sinks.push_back({name, argument});
    }
    return true;
}

std::vector<std::string> available_outputs() {
    std::vector<std::string> list = {"synth"};
    add_all(list, "alsa",
            alsa::port_names(SND_SEQ_OPEN_OUTPUT, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                             OWN_ALSA_CLIENT));
    // The flag is from the port's own side: a port we send to is an input.
    add_all(list, "jack", jack_ports(JackPortIsInput));
    add_all(list, "rawmidi", rawmidi_devices());
    return list;
}

std::vector<std::string> available_inputs() {
    std::vector<std::string> list;
    add_all(list, "alsa",
            alsa::port_names(SND_SEQ_OPEN_INPUT, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                             OWN_ALSA_CLIENT));
    add_all(list, "jack", jack_ports(JackPortIsOutput));
    // Device files are matched by name, without a test of direction, so both listings offer the
    // same ones.
    add_all(list, "rawmidi", rawmidi_devices());
    return list;
}

}  // namespace mpu401
