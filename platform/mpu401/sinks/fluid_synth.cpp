/*
 * Finds a SoundFont, builds a FluidSynth instance around it, feeds it MIDI bytes and renders its
 * audio. Option parsing yields the values that become FluidSynth settings, and those settings
 * create the synth the playing and rendering functions work on. The synth and the midi_input_state
 * belong to the caller; what the functions here share is the last log message, guarded by a mutex,
 * from which make_synth takes the reason for a failure.
 */
#include "platform/mpu401/sinks/fluid_synth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

namespace mpu401 {

namespace {

constexpr uint8_t STATUS_NOTE_OFF = 0x80;
constexpr uint8_t STATUS_NOTE_ON = 0x90;
constexpr uint8_t STATUS_KEY_PRESSURE = 0xA0;
constexpr uint8_t STATUS_CONTROL = 0xB0;
constexpr uint8_t STATUS_PROGRAM = 0xC0;
constexpr uint8_t STATUS_CHANNEL_PRESSURE = 0xD0;
constexpr uint8_t STATUS_PITCH_BEND = 0xE0;
constexpr uint8_t STATUS_SYSEX = 0xF0;
constexpr uint8_t STATUS_SYSEX_END = 0xF7;
constexpr uint8_t STATUS_SYSTEM_RESET = 0xFF;
constexpr uint8_t STATUS_BIT = 0x80;
constexpr uint8_t CHANNEL_MASK = 0x0F;
constexpr uint8_t KIND_MASK = 0xF0;

std::mutex log_mutex;
std::string log_last;

// FluidSynth numbers its levels from the most severe up, so this keeps panics, errors and warnings
// and discards the rest. Each message replaces the one before; the lock is there because
// FluidSynth may log from whichever thread is calling it.
void store_fluid_log(int level, const char* message, void*) {
    if (level > FLUID_WARN || message == nullptr) return;
    std::lock_guard lock(log_mutex);
    log_last = message;
}

// A file counts as found when it can be opened for reading and is a SoundFont; the reason
// it is not is kept for the message about a file the user named. Asking FluidSynth first
// keeps the loaders' own complaints about other files off the terminal.
bool readable(const std::string& path, std::string& why) {
    // Opening the file first separates a missing or forbidden path, explained by errno, from a
    // file that opens but has the wrong format.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = std::strerror(errno);
        return false;
    }
    quiet_fluid_log();
    if (fluid_is_soundfont(path.c_str())) return true;
    why = "not a SoundFont (SF2 or SF3)";
    return false;
}

bool parse_switch(const std::string& text, bool& value) {
    if (text == "on" || text == "1" || text == "yes" || text == "true") {
        value = true;
        return true;
    }
    if (text == "off" || text == "0" || text == "no" || text == "false") {
        value = false;
        return true;
    }
    return false;
}

}  // namespace

const std::vector<std::string>& known_soundfonts() {
    static const std::vector<std::string> known = {
        "/usr/share/sounds/sf2/default-GM.sf2",
        "/usr/share/sounds/sf3/default-GM.sf3",
        "/usr/share/sounds/sf2/FluidR3_GM.sf2",
        "/usr/share/sounds/sf2/TimGM6mb.sf2",
        "/usr/share/sounds/sf3/MuseScore_General.sf3",
    };
    return known;
}

// A path given explicitly, by argument or by environment, is final: if it fails, the search ends
// with an error instead of quietly playing another font. An environment variable set to nothing
// counts as unset. Failures in the known list are passed over, and only an exhausted list is
// reported.
std::string find_soundfont(const std::string& named, const std::vector<std::string>& known,
                           std::string& error) {
    std::string why;
    if (!named.empty()) {
        if (readable(named, why)) return named;
        error = "cannot read SoundFont " + named + ": " + why;
        return {};
    }
    if (const char* from_env = std::getenv("TARNELIO_SOUNDFONT"); from_env && *from_env) {
        if (readable(from_env, why)) return from_env;
        error = std::string("cannot read SoundFont ") + from_env + " (TARNELIO_SOUNDFONT): " + why;
        return {};
    }
    for (const std::string& path : known) {
        if (readable(path, why)) return path;
    }
    error = "no SoundFont found in /usr/share/sounds/sf2 or sf3; install fluid-soundfont-gm or "
            "set TARNELIO_SOUNDFONT";
    return {};
}

synth_options read_synth_options(const std::map<std::string, std::string>& options) {
    synth_options result;
    if (auto it = options.find("gain"); it != options.end()) {
        char* end = nullptr;
        double gain = std::strtod(it->second.c_str(), &end);
        // The whole text must be a number: "0.5x" stops at the x and "" consumes nothing, so both
        // are refused. NaN fails the range comparisons and is refused too.
        if (end != it->second.c_str() && *end == '\0' && gain >= 0.0 && gain <= MAX_SYNTH_GAIN)
            result.gain = gain;
        else
            std::cerr << "tarnelio: gain=" << it->second << " is not a gain from 0 to "
                      << MAX_SYNTH_GAIN << "; using " << DEFAULT_SYNTH_GAIN << "\n";
    }
    // Each key is paired with the field it sets, and parse_switch leaves that field untouched on
    // bad text, so the default of on survives.
    for (auto [key, target] : {std::pair{"reverb", &result.reverb}, {"chorus", &result.chorus}}) {
        auto it = options.find(key);
        if (it == options.end()) continue;
        if (!parse_switch(it->second, *target))
            std::cerr << "tarnelio: " << key << "=" << it->second
                      << " is not on or off; leaving it on\n";
    }
    return result;
}

void quiet_fluid_log() {
    static std::once_flag once;
    // FluidSynth's log functions are process-wide, so one installation serves every synth, and
    // call_once lets several threads arrive here together. LAST_LOG_LEVEL is a bound, not a level.
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function(level, store_fluid_log, nullptr);
    });
}

std::string last_fluid_message() {
    // The copy is made under the lock, so a later log line cannot change the text the caller
    // holds.
    std::lock_guard lock(log_mutex);
    return log_last;
}

void clear_fluid_message() {
    std::lock_guard lock(log_mutex);
    log_last.clear();
}

fluid_settings_ptr make_synth_settings(double sample_rate, const synth_options& options) {
    quiet_fluid_log();
    fluid_settings_ptr settings(new_fluid_settings());
    if (!settings) return nullptr;
    fluid_settings_setnum(settings.get(), "synth.sample-rate", sample_rate);
    fluid_settings_setnum(settings.get(), "synth.gain", options.gain);
    fluid_settings_setint(settings.get(), "synth.reverb.active", options.reverb ? 1 : 0);
    fluid_settings_setint(settings.get(), "synth.chorus.active", options.chorus ? 1 : 0);
    // One rendering thread: the output is then the same on every run and every machine.
    fluid_settings_setint(settings.get(), "synth.cpu-cores", 1);
    return settings;
}

// The settings must outlive the returned synth, which goes on using them, so the owner has to
// destroy the synth first. When the font fails to load, the smart pointer deletes the
// half-prepared synth on return.
fluid_synth_ptr make_synth(fluid_settings_t* settings, const std::string& soundfont,
                           std::string& error) {
    // Without this, a failure that logs nothing would be blamed on a message left by an earlier
    // call.
    clear_fluid_message();
    fluid_synth_ptr synth(new_fluid_synth(settings));
    if (!synth) {
        error = "cannot start FluidSynth: " + last_fluid_message();
        return nullptr;
    }
    // The final 1 resets the channels' presets, so they pick up instruments from the font just
    // loaded.
    if (fluid_synth_sfload(synth.get(), soundfont.c_str(), 1) == FLUID_FAILED) {
        error = "cannot load SoundFont " + soundfont + ": " + last_fluid_message();
        return nullptr;
    }
    return synth;
}

namespace {

// The message's data bytes, between its 0xF0 and its 0xF7.
void play_sysex(fluid_synth_t* synth, const uint8_t* bytes, size_t count) {
    // FluidSynth wants the message without its framing bytes. F0 7E 7F 09 01 F7 has count 6; end
    // drops to 5 and the four bytes from index 1 are passed. A bare F0, or F0 F7, passes nothing.
    size_t end = count;
    if (end > 1 && bytes[end - 1] == STATUS_SYSEX_END) --end;
    if (end > 1)
        fluid_synth_sysex(synth, reinterpret_cast<const char*>(bytes + 1),
                          static_cast<int>(end - 1), nullptr, nullptr, nullptr, 0);
}

}  // namespace

void play_midi_message(fluid_synth_t* synth, const midi_bytes& bytes, midi_input_state& input) {
    if (bytes.empty()) return;
    // This has to come before the running-status case, since both begin with a data byte: an
    // unfinished system exclusive claims such bytes first. They accumulate until a part ends in
    // 0xF7.
    if (!input.sysex.empty() && !(bytes[0] & STATUS_BIT)) {
        input.sysex.insert(input.sysex.end(), bytes.begin(), bytes.end());
        if (bytes.back() != STATUS_SYSEX_END) return;
        play_sysex(synth, input.sysex.data(), input.sysex.size());
        input.sysex.clear();
        return;
    }
    size_t start = 0;
    uint8_t status = bytes[0];
    if (status & STATUS_BIT) {
        start = 1;
    } else {
        // With the status left out, the data starts at index 0. The initial running status of 0
        // lacks the status bit, so data arriving before any channel message is dropped.
        status = input.running_status;
        if (!(status & STATUS_BIT)) return;
    }
    // A byte the message does not have reads as -1, which the checks below use to skip truncated
    // messages.
    auto data = [&](size_t i) -> int { return start + i < bytes.size() ? bytes[start + i] : -1; };

    if (status == STATUS_SYSEX) {
        if (bytes.back() == STATUS_SYSEX_END) {
            input.sysex.clear();
            play_sysex(synth, bytes.data(), bytes.size());
        } else {
            // assign replaces whatever an earlier unfinished message had gathered, so a new 0xF0
            // starts afresh.
            input.sysex.assign(bytes.begin(), bytes.end());
        }
        return;
    }
    if (status == STATUS_SYSTEM_RESET) {
        fluid_synth_system_reset(synth);
        return;
    }
    if (status >= STATUS_SYSEX) return;  // other system messages mean nothing to a synth

    // Only channel messages get this far, so a reset or a system exclusive never becomes the
    // running status.
    input.running_status = status;
    int channel = status & CHANNEL_MASK;
    int d1 = data(0), d2 = data(1);
    switch (status & KIND_MASK) {
    case STATUS_NOTE_OFF:
        if (d1 >= 0) fluid_synth_noteoff(synth, channel, d1);
        break;
    case STATUS_NOTE_ON:
        if (d1 < 0 || d2 < 0) break;
        // In MIDI a note-on with velocity 0 is a note-off, which lets a run of notes share one
        // running status.
        if (d2 == 0)
            fluid_synth_noteoff(synth, channel, d1);
        else
            fluid_synth_noteon(synth, channel, d1, d2);
        break;
    case STATUS_KEY_PRESSURE:
        if (d1 >= 0 && d2 >= 0) fluid_synth_key_pressure(synth, channel, d1, d2);
        break;
    case STATUS_CONTROL:
        if (d1 >= 0 && d2 >= 0) fluid_synth_cc(synth, channel, d1, d2);
        break;
    case STATUS_PROGRAM:
        if (d1 >= 0) fluid_synth_program_change(synth, channel, d1);
        break;
    case STATUS_CHANNEL_PRESSURE:
        if (d1 >= 0) fluid_synth_channel_pressure(synth, channel, d1);
        break;
    case STATUS_PITCH_BEND:
        // The low seven bits come first: data 0 and 64 make 8192, the centre of the 14-bit range.
        if (d1 >= 0 && d2 >= 0) fluid_synth_pitch_bend(synth, channel, d1 | (d2 << 7));
        break;
    }
}

void render_frames(fluid_synth_t* synth, int frames, float* left, float* right) {
    // fluid_synth_process adds to its buffers instead of overwriting them, so without clearing,
    // the previous contents would sound again.
    std::memset(left, 0, sizeof(float) * frames);
    std::memset(right, 0, sizeof(float) * frames);
    // Reverb and chorus are mixed into the dry outputs (no separate effect outputs here).
    float* fx[4] = {left, right, left, right};
    float* out[2] = {left, right};
    fluid_synth_process(synth, frames, 4, fx, 2, out);
}

int64_t block_frame_at_or_after(int64_t due_ns, int64_t sample_rate) {
    constexpr __int128 NS_PER_S = 1'000'000'000;
    if (due_ns <= 0) return 0;
    // At 48 kHz a 64-bit product would overflow after about 53 hours of device time, hence the
    // 128-bit arithmetic.
    __int128 scaled = static_cast<__int128>(due_ns) * sample_rate;
    int64_t frame = static_cast<int64_t>((scaled + NS_PER_S - 1) / NS_PER_S);
    // Both divisions round up, so a message is never placed early: 1 ms at 48 kHz is frame 48,
    // which becomes 64, while an exact 64 stays 64.
    return (frame + SYNTH_BLOCK_FRAMES - 1) / SYNTH_BLOCK_FRAMES * SYNTH_BLOCK_FRAMES;
}

}  // namespace mpu401
