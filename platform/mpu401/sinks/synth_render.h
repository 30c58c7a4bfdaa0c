#pragma once
// The synth rendered offline, faster than one FluidSynth can: the 16 channels are split over
// several synths that render in threads of their own, and their outputs are summed and then
// limited. FluidSynth's reverb and chorus are linear in their sends, so the sum sounds as one
// synth playing every channel would, as long as no synth reaches its polyphony limit (each
// keeps FluidSynth's own).
//
// The audio comes out a chunk behind what was asked for: the caller says how far the song
// has got (render) and what plays there (play), and collects what is ready (take).

#include "platform/mpu401/sinks/fluid_synth.h"
#include "platform/mpu401/sinks/limiter.h"
#include "platform/mpu401/sinks/render_levels.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mpu401 {

// How many synths an offline render uses on this machine.
int default_render_synths();

class synth_render {
public:
    // Loads soundfont into synths instances (1 to 16, one thread each). Null with a reason.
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
    // The voices sounding at the end of what has been mixed.
    int active_voices() const { return voices_; }
    // Peak and clipped samples of everything taken or ready to take.
    const render_levels& levels() const { return levels_; }

private:
    struct part;
    synth_render() = default;
    void dispatch(int frames);
    void wait_and_mix();
    void work(part& own);

    std::vector<std::unique_ptr<part>> parts_;
    uint8_t running_status_ = 0;
    bool sysex_open_ = false;  // a system exclusive has begun without its end
    int64_t asked_frames_ = 0;       // the end of the song's audio so far
    int64_t dispatched_frames_ = 0;  // handed to the synths' threads
    int chunk_frames_ = 0;           // of the chunk in flight, 0 when none is
    int64_t chunk_start_ = 0;

    std::mutex mutex_;
    std::condition_variable start_, done_;
    uint64_t generation_ = 0;
    int parts_busy_ = 0;
    bool stopping_ = false;

    limiter limiter_;
    int limiter_skip_ = 0;  // frames of the look-ahead's start still to drop
    std::vector<float> mix_left_, mix_right_, ready_left_, ready_right_;
    int voices_ = 0;
    render_levels levels_;
};

}  // namespace mpu401
