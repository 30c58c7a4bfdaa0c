#pragma once
// What the synth and wav sinks share: finding the SoundFont, FluidSynth handles that clean up
// after themselves, the synth's options from the configuration string, and rendering in
// FluidSynth's own 64-frame blocks with MIDI applied between them.

#include "platform/mpu401/device_core.h"

#include <fluidsynth.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mpu401 {

// FluidSynth starts a note, a controller change... at its next internal block of this many
// frames; applying a message just before a block starts puts it exactly on that boundary.
constexpr int SYNTH_BLOCK_FRAMES = 64;

// Where a SoundFont is looked for when none is named: the alternatives links first (they name
// the one the system prefers), then the files Debian's General MIDI SoundFont packages install.
const std::vector<std::string>& known_soundfonts();

// The SoundFont to load: the one named, else TARNELIO_SOUNDFONT, else the first readable one
// of known. Empty with a one-line reason when there is none.
std::string find_soundfont(const std::string& named, const std::vector<std::string>& known,
                           std::string& error);

struct fluid_settings_deleter {
    void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};
struct fluid_synth_deleter {
    void operator()(fluid_synth_t* synth) const { delete_fluid_synth(synth); }
};
struct fluid_audio_driver_deleter {
    void operator()(fluid_audio_driver_t* driver) const { delete_fluid_audio_driver(driver); }
};
using fluid_settings_ptr = std::unique_ptr<fluid_settings_t, fluid_settings_deleter>;
using fluid_synth_ptr = std::unique_ptr<fluid_synth_t, fluid_synth_deleter>;
using fluid_audio_driver_ptr = std::unique_ptr<fluid_audio_driver_t, fluid_audio_driver_deleter>;

// FluidSynth's default gain of 0.2 is quiet, yet loud songs clip even at 0.2: sixteen channels
// of full-velocity chords peak at 6.6 times full scale with FluidR3, so no gain suits both.
// At 0.4 a quiet file is twice as loud as FluidSynth makes it, and the limiter (limiter.h)
// keeps the loud ones from clipping while it only seldom has to act on ordinary songs.
constexpr double DEFAULT_SYNTH_GAIN = 0.4;
constexpr double MAX_SYNTH_GAIN = 10.0;

struct synth_options {
    double gain = DEFAULT_SYNTH_GAIN;
    bool reverb = true;  // off for onset measurements: reverb=off chorus=off
    bool chorus = true;
};

// Reads gain=, reverb=, chorus= from the configuration's options. A bad value keeps the
// default and is reported once on standard error.
synth_options read_synth_options(const std::map<std::string, std::string>& options);

// Sends FluidSynth's log lines to a store instead of standard error, so a failing open can
// say in one line what went wrong (last_fluid_message) and a working one says nothing.
void quiet_fluid_log();
std::string last_fluid_message();
void clear_fluid_message();

// Settings for one synth at sample_rate with the options applied (polyphony, effects).
fluid_settings_ptr make_synth_settings(double sample_rate, const synth_options& options);

// A synth with the SoundFont loaded, or null with a reason.
fluid_synth_ptr make_synth(fluid_settings_t* settings, const std::string& soundfont,
                           std::string& error);

// What play_midi_message keeps from one message to the next.
struct midi_input_state {
    uint8_t running_status = 0;  // for messages that leave the status out
    // A system exclusive that came without its 0xF7: the parts that begin with a data byte
    // are added until the one that ends it, and the synth hears the whole message then.
    std::vector<uint8_t> sysex;
};

// Plays one MIDI message (channel message, system exclusive or a part of one, reset) on the
// synth.
void play_midi_message(fluid_synth_t* synth, const midi_bytes& bytes, midi_input_state& input);

// Renders frames of stereo audio into left and right, overwriting them, with the effects
// mixed in. From a block boundary, any number of whole blocks sound as block by block.
void render_frames(fluid_synth_t* synth, int frames, float* left, float* right);

// The first block boundary at or after the instant due_ns (device time) at sample_rate:
// ceil(due_ns * rate / 1e9) rounded up to a multiple of the block.
int64_t block_frame_at_or_after(int64_t due_ns, int64_t sample_rate);

}  // namespace mpu401
