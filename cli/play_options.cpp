/*
 * Turns the command line into a play_options and that, together with the environment's sink
 * string, into the one comma-separated configuration the driver takes. parse_play_options runs
 * first and checks values as it stores them, since device_config joins them without looking again.
 * It also calls wants_sink_help to decide whether a missing file is an error. Apart from the
 * environment variable read there, the functions work only on their arguments. Errors come back as
 * text, and printing them is left to the caller.
 */
#include "cli/play_options.h"

#include "midi/decoder.h"
#include "platform/mpu401/config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace play {

namespace {

struct filter_kind {
    const char* name;
    uint16_t bit;
};

constexpr filter_kind FILTER_KINDS[] = {
    {"program", FILTER_PROGRAM_CHANGE},
    {"keyboard-program", FILTER_KEYBOARD_PROGRAM},
    {"sysex", FILTER_SYSEX},
    {"channel-pressure", FILTER_CHANNEL_PRESSURE},
    {"pitch-bend", FILTER_PITCH_BEND},
    {"key-pressure", FILTER_KEY_PRESSURE},
    {"controller", FILTER_CONTROLLER},
};

// Adds the bit of each named kind to flags, so a repeated -f accumulates and duplicates do no
// harm. Empty items are skipped: "sysex,,program" sets two bits. Bits set before an unknown item
// stay set when this returns false.
bool parse_filter_list(std::string_view list, uint16_t& flags, std::string& error) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the
        // whole list again and the loop would not end.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty()) continue;
        bool known = false;
        for (const filter_kind& kind : FILTER_KINDS) {
            if (item == kind.name) {
                flags |= kind.bit;
                known = true;
            }
        }
        if (!known) {
            error = "unknown filter kind '" + std::string(item) + "' (kinds:";
            for (const filter_kind& kind : FILTER_KINDS) error += std::string(" ") + kind.name;
            error += ")";
            return false;
        }
    }
    return true;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The wav sink writes FLAC and Ogg Vorbis as well, by the path's extension in any case.
bool is_audio_path(const std::string& path) {
    std::string lower = path;
    // tolower is undefined for negative values other than EOF, which bytes above 127 give where
    // char is signed, hence the cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ends_with(lower, ".wav") || ends_with(lower, ".flac") || ends_with(lower, ".ogg");
}

}  // namespace

// Later values of -o, -g and -r replace earlier ones, while files and filter bits add up. On
// false, options may be partly filled.
bool parse_play_options(int argc, char** argv, play_options& options, std::string& error) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" is shorter than two characters and so counts as a file, which the usage text
        // gives as standard input. After "--", names that start with a dash are files too.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Split "--name=value" and "-xVALUE" so that both forms take their value inline.
        std::string name = arg;
        std::string value;
        bool has_value = false;
        // "--gain=0.4" splits into "--gain" and "0.4", and "-g0.4" into "-g" and "0.4". A long
        // option without "=" stays whole and may take the next argument as its value.
        if (arg.rfind("--", 0) == 0) {
            size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
                has_value = true;
            }
        } else if (arg.size() > 2) {
            name = arg.substr(0, 2);
            value = arg.substr(2);
            has_value = true;
        }
        // Uses the inline value if there is one, or else the next argument, whatever it starts
        // with. i is captured by reference, so the loop then steps past that argument.
        auto take_value = [&](std::string& out) {
            if (!has_value) {
                if (i + 1 >= argc) {
                    error = "option " + name + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            out = value;
            return true;
        };
        if (name == "-o" || name == "--output") {
            if (!take_value(options.sinks)) return false;
            // "--output=" has an inline value that is empty, so take_value accepts it; without
            // this test it would look as if -o had not been given.
            if (options.sinks.empty()) {
                error = "option " + name + " needs a value";
                return false;
            }
        } else if (name == "-g" || name == "--gain") {
            if (!take_value(options.gain)) return false;
            // device_config joins items with commas, so a gain of "0.4,null" would slip in a
            // second item. Whether the text is a number in range is not checked here.
            if (options.gain.empty() || options.gain.find(',') != std::string::npos) {
                error = "option " + name + " needs a gain, for example 0.4";
                return false;
            }
        } else if (name == "-r" || name == "--render" || name == "-F") {
            if (!take_value(options.render_path)) return false;
            if (!ends_with(options.render_path, ".mid") && !is_audio_path(options.render_path)) {
                error = "render path must end in .mid, .wav, .flac or .ogg: " + options.render_path;
                return false;
            }
            // As with the gain, a comma would split the path into two items of the configuration.
            if (options.render_path.find(',') != std::string::npos) {
                error = "render path cannot contain a comma: " + options.render_path;
                return false;
            }
        } else if (name == "-f" || name == "--filter") {
            std::string list;
            if (!take_value(list)) return false;
            if (!parse_filter_list(list, options.filter_flags, error)) return false;
        } else if (has_value) {
            error = "unknown option " + arg;
            return false;
        } else if (name == "-q" || name == "--quiet") {
            options.quiet = true;
        } else if (name == "--progress-lines") {
            options.progress_lines = true;
        } else if (name == "-h" || name == "--help") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // Files are needed only for playing; the three kinds of help and version request do without
    // them.
    if (!options.help && !options.version && !wants_sink_help(options) && options.files.empty()) {
        error = "no MIDI file given";
        return false;
    }
    return true;
}

// The environment's "help" counts only when -o is absent, in line with device_config, where -o
// replaces the variable.
bool wants_sink_help(const play_options& options) {
    const char* environment = std::getenv("TARNELIO_MIDI_OUT");
    return options.sinks == "help" ||
           (options.sinks.empty() && environment != nullptr && std::string_view(environment) == "help");
}

// Sorts the items into sinks and options, then writes the sinks first and the options after them.
// With "synth,clock=x" in the environment and a render to a.wav, provided is_option_item accepts
// the clock item, the result is "wav:a.wav,clock=x,clock=virtual". With nothing given at all it is
// empty.
std::string device_config(const play_options& options, const std::string& environment) {
    std::vector<std::string> options_part, environment_sinks, own_sinks;
    auto sort_items = [&](const std::string& text, std::vector<std::string>& sinks) {
        size_t start = 0;
        // The last item sets start to size + 1, which ends the loop. An empty text or a trailing
        // comma gives one more empty item, which the blank test drops.
        while (start <= text.size()) {
            size_t comma = text.find(',', start);
            if (comma == std::string::npos) comma = text.size();
            std::string item = text.substr(start, comma - start);
            start = comma + 1;
            if (item.find_first_not_of(" \t") == std::string::npos) continue;
            (mpu401::is_option_item(item) ? options_part : sinks).push_back(item);
        }
    };
    // -o stands for the variable, which then does not count.
    sort_items(options.sinks.empty() ? environment : options.sinks,
               options.sinks.empty() ? environment_sinks : own_sinks);
    // Added after the options found in the string, so -g's value follows a gain given there.
    if (!options.gain.empty()) options_part.push_back("gain=" + options.gain);

    // At most one of own_sinks and environment_sinks is filled. A render joins the sinks of -o,
    // but the environment's are used only when there is neither a render nor a sink in -o.
    std::vector<std::string> sinks = own_sinks;
    if (!options.render_path.empty())
        sinks.push_back((is_audio_path(options.render_path) ? "wav:" : "smf:") + options.render_path);
    else if (own_sinks.empty())
        sinks = environment_sinks;
    // The clock option comes last, so a render runs on the virtual clock whatever else says.
    if (!options.render_path.empty()) options_part.push_back("clock=virtual");

    std::string config;
    for (const std::vector<std::string>* part : {&sinks, &options_part}) {
        for (const std::string& item : *part) config += (config.empty() ? "" : ",") + item;
    }
    return config;
}

// The filter kinds are spelled out here as well as in FILTER_KINDS, so a new kind has to be added
// in both places.
void write_usage(FILE* out) {
    std::fputs(
        "Usage: tarnelio-play [options] FILE...\n"
        "Plays Standard MIDI Files through the software MPU-401. FILE - is standard input.\n"
        "\n"
        "  -o, --output SINKS   where MIDI OUT goes, as in TARNELIO_MIDI_OUT\n"
        "                       (for example synth, smf:out.mid, null; in=alsa:CLIENT plays\n"
        "                       a keyboard through MIDI IN); -o help lists them\n"
        "  -r, --render PATH    render as fast as possible: PATH.mid captures the MIDI,\n"
        "  -F PATH              PATH.wav, .flac or .ogg records the synth's audio (the\n"
        "                       sinks of -o get the same stream, and TARNELIO_MIDI_OUT's\n"
        "                       options apply)\n"
        "  -g, --gain G         the synth's gain, 0 to 10 (as gain=G in -o)\n"
        "  -f, --filter KINDS   leave out these message kinds, comma-separated: program,\n"
        "                       keyboard-program, sysex, channel-pressure, pitch-bend,\n"
        "                       key-pressure, controller\n"
        "  -q, --quiet          no progress line\n"
        "      --progress-lines the progress as lines \"progress MS TOTAL_MS\" on standard\n"
        "                       error, terminal or not (for a program running this one)\n"
        "  -h, --help           this text\n"
        "      --version        the program's version\n"
        "\n"
        "Exit status: 0 when every file played, 1 when a file was refused or had an invalid\n"
        "track header or an output failed (a full disk, a reader gone, a stalled port),\n"
        "2 for a usage error (an unknown option, sink or option key, or a bad value),\n"
        "128 + the signal's number after SIGINT, SIGTERM or SIGHUP.\n",
        out);
}

}  // namespace play
