#pragma once
// The synth rendered offline, faster than one FluidSynth can: several synths render in threads
// of their own, each following every channel but playing only some of the notes, and their
// outputs are summed and then limited. FluidSynth's reverb and chorus are linear in their
// sends, so the sum sounds as one synth playing every note would, as long as no synth reaches
// its share of the polyphony limit.
//
// The audio comes out a chunk behind what was asked for: the caller says how far the song
// has got (render) and what plays there (play), and collects what is ready (take).

#include "platform/mpu401/sinks/fluid_synth.h"
#include "platform/mpu401/sinks/limiter.h"
#include "platform/mpu401/sinks/render_levels.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mpu401 {

// How many synths an offline render uses on allowed_cpus CPUs of which other work keeps
// busy_cpus' worth busy: one for every CPU that is three quarters free, from 1 to 4. Each
// synth brings its own reverb and chorus, so several of them cost more CPU time than one;
// only on CPUs of their own do they finish sooner.
int render_synths_for(int allowed_cpus, double busy_cpus);

// For synth_render::open: as many synths as render_synths_for gives for the CPUs this process
// may use, measured while the first synth loads (a tenth of a second at least).
constexpr int SYNTHS_FOR_FREE_CPUS = 0;

class synth_render {
public:
    // Loads soundfont into synths instances (1 to 16, one thread each, or
    // SYNTHS_FOR_FREE_CPUS). Null with a reason.
    static std::unique_ptr<synth_render> open(double sample_rate, const synth_options& options,
                                              const std::string& soundfont, int synths,
                                              std::string& error);
    ~synth_render();
    synth_render(const synth_render&) = delete;
    synth_render& operator=(const synth_render&) = delete;

    // A complete MIDI message, played at the end of the audio asked for so far.
    void play(const midi_bytes& bytes);
    // Asks for frames more audio, a multiple of SYNTH_BLOCK_FRAMES.
    void render(int frames);
    // Waits until everything asked for is mixed; only the limiter's look-ahead stays behind.
    void sync();
    // Ends the audio: the look-ahead comes out too. Only take() after this.
    void finish();
    // Moves the audio mixed since the last take into left and right (replacing their content).
    void take(std::vector<float>& left, std::vector<float>& right);
    // How many synths render.
    int synths() const { return static_cast<int>(parts_.size()); }
    // The voices sounding at the end of what has been mixed.
    int active_voices() const { return voices_; }
    // Peak and clipped samples of everything taken or ready to take.
    const render_levels& levels() const { return levels_; }

private:
    struct part;
    synth_render() = default;
    void dispatch(int frames);
    void mix_next();
    void work(part& own);
    // The synth that plays message (complete, with its status), or -1 for every synth.
    int route(const midi_bytes& message);

    static constexpr int MIDI_CHANNELS = 16;
    static constexpr int MIDI_KEYS = 128;
    struct channel_state {
        int8_t part_of_key[MIDI_KEYS];  // the synth of each key's last note, -1 for none yet
        bool held[MIDI_KEYS] = {};      // struck and not yet let go
        bool pedal = false;             // sustain or sostenuto down
        bool drums = false, mono = false, portamento = false, portamento_control = false;
        channel_state() { std::fill(std::begin(part_of_key), std::end(part_of_key), -1); }
    };
    channel_state channels_[MIDI_CHANNELS];
    struct part_load {
        size_t held = 0;
        std::deque<int64_t> releases;  // frames at which notes were let go, oldest first
    };
    std::vector<part_load> load_;
    int64_t release_tail_frames_ = 0;
    uint32_t tie_random_ = 1;
    void release_note(int part);
    int least_busy_part();

    std::vector<std::unique_ptr<part>> parts_;
    uint8_t running_status_ = 0;
    bool sysex_open_ = false;  // a system exclusive has begun without its end
    int64_t asked_frames_ = 0;       // the end of the song's audio so far
    int64_t dispatched_frames_ = 0;  // handed to the synths' threads
    uint64_t mixed_chunks_ = 0;

    std::mutex mutex_;
    std::condition_variable start_, done_;
    uint64_t dispatched_chunks_ = 0;  // under the mutex: the synths' threads read it
    bool stopping_ = false;

    limiter limiter_;
    int limiter_skip_ = 0;  // frames of the look-ahead's start still to drop
    std::vector<float> mix_left_, mix_right_, ready_left_, ready_right_;
    int voices_ = 0;
    render_levels levels_;
};

}  // namespace mpu401
