#include "platform/mpu401/sinks/synth_render.h"

#include "platform/os/cpu_share.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// Debian's FluidSynth is built with OpenMP; when several synths render at once, each of their
// threads would start a team of OpenMP workers that spin while they wait. Weak, so that a
// FluidSynth built without OpenMP needs no OpenMP library here.
extern "C" void omp_set_num_threads(int) __attribute__((weak));

namespace mpu401 {

namespace {

// Long enough that waking the threads costs little beside rendering (46 ms at 44.1 kHz),
// short enough that a render stopped in mid-song stops at once.
constexpr int CHUNK_FRAMES = 32 * SYNTH_BLOCK_FRAMES;
// How far the fastest synth may run ahead of the slowest, in chunks: 0.37 s of audio, which
// is also how far the audio ready lags what was asked for.
constexpr int CHUNKS_AHEAD = 8;
constexpr int MAX_RENDER_SYNTHS = 16;
// More synths than this gain little even on a free machine: each brings its own reverb and
// chorus, and the mix waits for the slowest.
constexpr int PREFERRED_RENDER_SYNTHS = 4;
// A CPU counts as free for a synth of its own when this much of it is idle: a synth sharing
// its CPU with other work falls behind, and the mix waits for it.
constexpr double FREE_CPU_SHARE = 0.75;
// Long enough for /proc/stat's ticks (10 ms) to average out over a few CPUs.
constexpr int LOAD_WINDOW_MS = 100;
constexpr uint8_t STATUS_BIT = 0x80;
constexpr uint8_t SYSTEM_STATUS = 0xF0;  // also the start of a system exclusive
constexpr uint8_t SYSEX_END = 0xF7;
constexpr uint8_t CHANNEL_MASK = 0x0F;
constexpr uint8_t KIND_MASK = 0xF0;
constexpr uint8_t NOTE_OFF = 0x80;
constexpr uint8_t NOTE_ON = 0x90;
constexpr uint8_t CONTROL = 0xB0;
constexpr uint8_t CC_SUSTAIN = 64;
constexpr uint8_t CC_PORTAMENTO = 65;
constexpr uint8_t CC_SOSTENUTO = 66;
constexpr uint8_t CC_PORTAMENTO_CONTROL = 84;
constexpr uint8_t CC_ALL_SOUND_OFF = 120;
constexpr uint8_t CC_RESET_ALL_CONTROLLERS = 121;
constexpr uint8_t CC_ALL_NOTES_OFF = 123;
constexpr uint8_t CC_MONO_ON = 126;
constexpr uint8_t CC_POLY_ON = 127;
constexpr uint8_t PEDAL_DOWN = 64;
constexpr int GM_DRUM_CHANNEL = 9;
constexpr double RELEASE_TAIL_S = 0.5;
constexpr int FLUID_DEFAULT_POLYPHONY = 256;

void use_one_openmp_thread() {
    if (omp_set_num_threads) omp_set_num_threads(1);
}

struct timed_bytes {
    int64_t frame = 0;
    midi_bytes bytes;
};

}  // namespace

// A chunk handed to the synths: where it starts, how long it is, and for each synth the
// messages that play in it.
struct chunk_job {
    int64_t start = 0;
    int frames = 0;
    std::vector<timed_bytes> messages;
    int voices = 0;  // sounding at the chunk's end
};

struct synth_render::part {
    fluid_settings_ptr settings;
    fluid_synth_ptr synth;
    midi_input_state input;
    std::vector<timed_bytes> queued;  // for chunks not yet handed over (caller's side)
    // Ring of CHUNKS_AHEAD chunks and their audio: a synth that is done with one goes on
    // with the next while the others are still busy.
    std::vector<chunk_job> jobs;
    std::vector<float> left, right;
    uint64_t done = 0;  // chunks rendered, under the render's mutex
    std::thread thread;
};

int render_synths_for(int allowed_cpus, double busy_cpus) {
    const double free_cpus = allowed_cpus - std::clamp(busy_cpus, 0.0, static_cast<double>(allowed_cpus));
    const int synths = static_cast<int>(free_cpus + (1.0 - FREE_CPU_SHARE));
    return std::clamp(synths, 1, PREFERRED_RENDER_SYNTHS);
}

namespace {

// The notes are spread evenly over the synths, so together they keep one synth's limit.
int polyphony_of_each(int synths) { return (FLUID_DEFAULT_POLYPHONY + synths - 1) / synths; }

// The synths for the CPUs free since start, the window made up to LOAD_WINDOW_MS.
int synths_for_free_cpus(const os::cpu_sample& start) {
    const int allowed = os::allowed_cpus();
    // One CPU leaves no choice: no need to wait for its load.
    if (allowed == 1) return 1;
    std::this_thread::sleep_until(start.at + std::chrono::milliseconds(LOAD_WINDOW_MS));
    return render_synths_for(allowed, os::busy_allowed_cpus_since(start));
}

}  // namespace

std::unique_ptr<synth_render> synth_render::open(double sample_rate, const synth_options& options,
                                                 const std::string& soundfont, int synths,
                                                 std::string& error) {
    std::unique_ptr<synth_render> render(new synth_render());
    // One count for the whole process: every render of it sounds the same, and two sinks of
    // one device write identical files.
    static std::atomic<int> chosen_for_free_cpus{0};
    if (synths == SYNTHS_FOR_FREE_CPUS && chosen_for_free_cpus.load() > 0)
        synths = chosen_for_free_cpus.load();
    const bool for_free_cpus = synths == SYNTHS_FOR_FREE_CPUS;
    // The CPUs' load is measured while the first synth loads, which takes about as long.
    const os::cpu_sample load_start = for_free_cpus ? os::sample_allowed_cpus() : os::cpu_sample{};
    synths = std::clamp(synths, 1, MAX_RENDER_SYNTHS);
    std::vector<std::string> errors(MAX_RENDER_SYNTHS);
    auto load = [&](int i) {
        use_one_openmp_thread();
        part& own = *render->parts_[i];
        own.settings = make_synth_settings(sample_rate, options);
        if (!own.settings) {
            errors[i] = "cannot start FluidSynth";
            return;
        }
        fluid_settings_setint(own.settings.get(), "synth.polyphony", polyphony_of_each(synths));
        own.synth = make_synth(own.settings.get(), soundfont, errors[i]);
    };
    // The first synth alone: FluidSynth fills its shared tables (conversions, default
    // modulators) unguarded when its first synth is made, so another synth starting meanwhile
    // could read them half filled. The others then load in parallel, and FluidSynth shares
    // the sample data the first one loaded.
    render->parts_.push_back(std::make_unique<part>());
    load(0);
    if (for_free_cpus && render->parts_[0]->synth) {
        int expected = 0;
        const int measured = synths_for_free_cpus(load_start);
        synths = chosen_for_free_cpus.compare_exchange_strong(expected, measured) ? measured : expected;
        fluid_synth_set_polyphony(render->parts_[0]->synth.get(), polyphony_of_each(synths));
    }
    for (int i = 1; i < synths; ++i) render->parts_.push_back(std::make_unique<part>());
    std::vector<std::thread> loaders;
    for (int i = 1; i < synths && render->parts_[0]->synth; ++i) loaders.emplace_back(load, i);
    for (std::thread& loader : loaders) loader.join();
    for (int i = 0; i < synths; ++i) {
        if (!render->parts_[i]->synth) {
            error = errors[i];
            return nullptr;
        }
        render->parts_[i]->jobs.resize(CHUNKS_AHEAD);
        render->parts_[i]->left.resize(CHUNKS_AHEAD * CHUNK_FRAMES);
        render->parts_[i]->right.resize(CHUNKS_AHEAD * CHUNK_FRAMES);
    }
    render->load_.resize(synths);
    render->release_tail_frames_ = static_cast<int64_t>(RELEASE_TAIL_S * sample_rate);
    render->channels_[GM_DRUM_CHANNEL].drums = true;
    for (auto& own : render->parts_) own->thread = std::thread([r = render.get(), p = own.get()] { r->work(*p); });
    render->limiter_ = make_limiter(sample_rate);
    render->limiter_skip_ = render->limiter_.lookahead_frames;
    render->mix_left_.resize(CHUNK_FRAMES);
    render->mix_right_.resize(CHUNK_FRAMES);
    render->levels_.synths = synths;
    return render;
}

synth_render::~synth_render() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (auto& own : parts_)
        if (own->thread.joinable()) own->thread.join();
}

void synth_render::play(const midi_bytes& bytes) {
    if (bytes.empty()) return;
    auto to_every_part = [&] {
        for (auto& own : parts_) own->queued.push_back({asked_frames_, bytes});
    };
    // The parts of a system exclusive that came in pieces, up to the one with its 0xF7.
    if (sysex_open_ && !(bytes[0] & STATUS_BIT)) {
        sysex_open_ = bytes.back() != SYSEX_END;
        to_every_part();
        return;
    }
    uint8_t status = bytes[0];
    if (!(status & STATUS_BIT)) {
        status = running_status_;
        if (!(status & STATUS_BIT)) return;
    }
    if (status >= SYSTEM_STATUS) {
        // System exclusive and reset concern every channel.
        if (status == SYSTEM_STATUS) sysex_open_ = bytes.back() != SYSEX_END;
        to_every_part();
        return;
    }
    running_status_ = status;
    timed_bytes message{asked_frames_, bytes};
    if (!(bytes[0] & STATUS_BIT)) {
        message.bytes = midi_bytes{status};
        for (uint8_t byte : bytes) message.bytes.push_back(byte);
    }
    int target = route(message.bytes);
    if (target < 0) {
        for (auto& own : parts_) own->queued.push_back(message);
    } else {
        parts_[target]->queued.push_back(std::move(message));
    }
}

// Every synth follows every channel's controllers, programs and bends; a note plays on one of
// them, on the synth with the fewest notes sounding. A key struck again while it still
// sounds held or under a pedal goes to the synth that has it, so that synth ends the old note
// as one synth would. A channel whose notes
// depend on the one before (portamento, mono mode) or on each other (drum kits, where one
// hi-hat cuts off another) keeps all its notes on one synth.
int synth_render::route(const midi_bytes& message) {
    const uint8_t kind = message[0] & KIND_MASK;
    const int channel = message[0] & CHANNEL_MASK;
    channel_state& state = channels_[channel];
    const int key = message.size() > 1 ? message[1] : -1;
    const int value = message.size() > 2 ? message[2] : -1;
    if (kind == NOTE_ON && key >= 0 && value > 0) {
        int target = state.part_of_key[key];
        if (target < 0 || !(state.held[key] || state.pedal)) {
            if (state.drums || state.mono || state.portamento)
                target = channel % static_cast<int>(parts_.size());
            else
                target = least_busy_part();
        }
        if (state.held[key]) release_note(state.part_of_key[key]);
        state.part_of_key[key] = static_cast<int8_t>(target);
        state.held[key] = true;
        ++load_[target].held;
        return target;
    }
    if ((kind == NOTE_ON || kind == NOTE_OFF) && key >= 0) {
        if (state.held[key]) release_note(state.part_of_key[key]);
        state.held[key] = false;
        return state.part_of_key[key];
    }
    if (kind == CONTROL && key >= 0 && value >= 0) {
        switch (key) {
        case CC_SUSTAIN:
        case CC_SOSTENUTO:
            state.pedal = value >= PEDAL_DOWN;
            break;
        case CC_PORTAMENTO:
            state.portamento = state.portamento_control || value >= PEDAL_DOWN;
            break;
        case CC_PORTAMENTO_CONTROL:
            state.portamento_control = state.portamento = true;
            break;
        case CC_MONO_ON:
            state.mono = true;
            break;
        case CC_POLY_ON:
            state.mono = false;
            break;
        case CC_RESET_ALL_CONTROLLERS:
            state.pedal = false;
            state.portamento = state.portamento_control;
            break;
        case CC_ALL_SOUND_OFF:
        case CC_ALL_NOTES_OFF:
            for (int k = 0; k < MIDI_KEYS; ++k) {
                if (state.held[k]) release_note(state.part_of_key[k]);
                state.held[k] = false;
            }
            break;
        }
    }
    return -1;
}

void synth_render::release_note(int part) {
    --load_[part].held;
    load_[part].releases.push_back(asked_frames_);
}

// Notes held, and those let go within a typical release: about the voices each synth has.
// A tie goes to one of the least busy at random (the same on every run): taking turns in a
// fixed order would give the same synth the same note of every chord, the low ones say,
// which can cost far more than the others.
int synth_render::least_busy_part() {
    size_t least = SIZE_MAX;
    int ties = 0, chosen = 0;
    for (size_t p = 0; p < load_.size(); ++p) {
        part_load& load = load_[p];
        while (!load.releases.empty() && load.releases.front() + release_tail_frames_ < asked_frames_)
            load.releases.pop_front();
        const size_t sounding = load.held + load.releases.size();
        if (sounding < least) {
            least = sounding;
            ties = 0;
        }
        if (sounding == least) {
            tie_random_ = tie_random_ * 1664525u + 1013904223u;
            // Each of the ties so far is kept with equal chance.
            if ((tie_random_ >> 8) % ++ties == 0) chosen = static_cast<int>(p);
        }
    }
    return chosen;
}

void synth_render::render(int frames) {
    asked_frames_ += frames;
    while (asked_frames_ - dispatched_frames_ >= CHUNK_FRAMES) dispatch(CHUNK_FRAMES);
}

void synth_render::sync() {
    if (asked_frames_ > dispatched_frames_) dispatch(static_cast<int>(asked_frames_ - dispatched_frames_));
    while (mixed_chunks_ < dispatched_chunks_) mix_next();
}

void synth_render::finish() {
    sync();
    // The look-ahead's last frames leave with silence behind them.
    int frames = limiter_.lookahead_frames - limiter_skip_;
    limiter_skip_ = 0;
    std::fill_n(mix_left_.begin(), frames, 0.0f);
    std::fill_n(mix_right_.begin(), frames, 0.0f);
    limit(limiter_, mix_left_.data(), mix_right_.data(), frames);
    measure_levels(levels_, mix_left_.data(), frames);
    measure_levels(levels_, mix_right_.data(), frames);
    ready_left_.insert(ready_left_.end(), mix_left_.begin(), mix_left_.begin() + frames);
    ready_right_.insert(ready_right_.end(), mix_right_.begin(), mix_right_.begin() + frames);
}

void synth_render::take(std::vector<float>& left, std::vector<float>& right) {
    left.swap(ready_left_);
    right.swap(ready_right_);
    ready_left_.clear();
    ready_right_.clear();
}

void synth_render::dispatch(int frames) {
    if (dispatched_chunks_ - mixed_chunks_ == CHUNKS_AHEAD) mix_next();
    const int64_t end = dispatched_frames_ + frames;
    const size_t slot = dispatched_chunks_ % CHUNKS_AHEAD;
    for (auto& own : parts_) {
        // The slot's last chunk has been mixed, so its synth is done with it.
        chunk_job& job = own->jobs[slot];
        job.start = dispatched_frames_;
        job.frames = frames;
        // Messages at the chunk's end play at the start of the next one.
        auto first_later = std::find_if(own->queued.begin(), own->queued.end(),
                                        [end](const timed_bytes& m) { return m.frame >= end; });
        job.messages.assign(std::make_move_iterator(own->queued.begin()), std::make_move_iterator(first_later));
        own->queued.erase(own->queued.begin(), first_later);
    }
    dispatched_frames_ = end;
    {
        std::lock_guard lock(mutex_);
        ++dispatched_chunks_;
    }
    start_.notify_all();
}

void synth_render::mix_next() {
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] {
            return std::all_of(parts_.begin(), parts_.end(),
                               [this](const auto& own) { return own->done > mixed_chunks_; });
        });
    }
    const size_t slot = mixed_chunks_ % CHUNKS_AHEAD;
    const size_t offset = slot * CHUNK_FRAMES;
    const int frames = parts_[0]->jobs[slot].frames;
    float* left = mix_left_.data();
    float* right = mix_right_.data();
    std::copy_n(parts_[0]->left.begin() + offset, frames, left);
    std::copy_n(parts_[0]->right.begin() + offset, frames, right);
    voices_ = parts_[0]->jobs[slot].voices;
    for (size_t p = 1; p < parts_.size(); ++p) {
        const part& other = *parts_[p];
        const float* other_left = other.left.data() + offset;
        const float* other_right = other.right.data() + offset;
        for (int i = 0; i < frames; ++i) {
            left[i] += other_left[i];
            right[i] += other_right[i];
        }
        voices_ += other.jobs[slot].voices;
    }
    ++mixed_chunks_;
    limit(limiter_, left, right, frames);
    int skip = std::min(frames, limiter_skip_);
    limiter_skip_ -= skip;
    measure_levels(levels_, left + skip, frames - skip);
    measure_levels(levels_, right + skip, frames - skip);
    ready_left_.insert(ready_left_.end(), left + skip, left + frames);
    ready_right_.insert(ready_right_.end(), right + skip, right + frames);
}

void synth_render::work(part& own) {
    use_one_openmp_thread();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || own.done < dispatched_chunks_; });
            if (stopping_) return;
        }
        const size_t slot = own.done % CHUNKS_AHEAD;
        chunk_job& job = own.jobs[slot];
        float* left = own.left.data() + slot * CHUNK_FRAMES;
        float* right = own.right.data() + slot * CHUNK_FRAMES;
        // Every message lies on a block boundary, and FluidSynth renders the blocks between
        // two messages faster in one call than one by one.
        size_t next = 0;
        for (int done = 0; done < job.frames;) {
            while (next < job.messages.size() && job.messages[next].frame <= job.start + done)
                play_midi_message(own.synth.get(), job.messages[next++].bytes, own.input);
            int until = job.frames;
            if (next < job.messages.size())
                until = std::min<int64_t>(until, job.messages[next].frame - job.start);
            render_frames(own.synth.get(), until - done, left + done, right + done);
            done = until;
        }
        job.voices = fluid_synth_get_active_voice_count(own.synth.get());
        {
            std::lock_guard lock(mutex_);
            ++own.done;
        }
        done_.notify_one();
    }
}

}  // namespace mpu401
