#include "platform/mpu401/sinks/synth_render.h"

#include <algorithm>
#include <thread>

namespace mpu401 {

namespace {

// Long enough that waking the threads costs little beside rendering (93 ms at 44.1 kHz),
// short enough that a render stopped in mid-song stops at once.
constexpr int CHUNK_FRAMES = 64 * SYNTH_BLOCK_FRAMES;
constexpr int MIDI_CHANNELS = 16;
constexpr int MAX_RENDER_SYNTHS = MIDI_CHANNELS;
// Beyond four synths the threads mostly wait on the busiest channel group.
constexpr int PREFERRED_RENDER_SYNTHS = 4;
constexpr uint8_t STATUS_BIT = 0x80;
constexpr uint8_t SYSTEM_STATUS = 0xF0;  // also the start of a system exclusive
constexpr uint8_t SYSEX_END = 0xF7;
constexpr uint8_t CHANNEL_MASK = 0x0F;

struct timed_bytes {
    int64_t frame = 0;
    midi_bytes bytes;
};

}  // namespace

struct synth_render::part {
    fluid_settings_ptr settings;
    fluid_synth_ptr synth;
    midi_input_state input;
    std::vector<timed_bytes> queued;  // for chunks not yet handed over (caller's side)
    std::vector<timed_bytes> job;     // the chunk in flight's (this part's thread's side)
    std::vector<float> left, right;   // the chunk in flight's audio
    int voices = 0;
    uint64_t done_generation = 0;
    std::thread thread;
};

int default_render_synths() {
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores), 1, PREFERRED_RENDER_SYNTHS);
}

std::unique_ptr<synth_render> synth_render::open(double sample_rate, const synth_options& options,
                                                 const std::string& soundfont, int synths,
                                                 std::string& error) {
    std::unique_ptr<synth_render> render(new synth_render());
    synths = std::clamp(synths, 1, MAX_RENDER_SYNTHS);
    for (int i = 0; i < synths; ++i) {
        auto own = std::make_unique<part>();
        own->settings = make_synth_settings(sample_rate, options);
        if (!own->settings) {
            error = "cannot start FluidSynth";
            return nullptr;
        }
        // FluidSynth shares the sample data of a SoundFont file loaded by several synths.
        own->synth = make_synth(own->settings.get(), soundfont, error);
        if (!own->synth) return nullptr;
        own->left.resize(CHUNK_FRAMES);
        own->right.resize(CHUNK_FRAMES);
        render->parts_.push_back(std::move(own));
    }
    for (auto& own : render->parts_) own->thread = std::thread([r = render.get(), p = own.get()] { r->work(*p); });
    render->limiter_ = make_limiter(sample_rate);
    render->limiter_skip_ = render->limiter_.lookahead_frames;
    render->mix_left_.resize(CHUNK_FRAMES);
    render->mix_right_.resize(CHUNK_FRAMES);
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
    parts_[(status & CHANNEL_MASK) % parts_.size()]->queued.push_back(std::move(message));
}

void synth_render::render(int frames) {
    asked_frames_ += frames;
    while (asked_frames_ - dispatched_frames_ >= CHUNK_FRAMES) dispatch(CHUNK_FRAMES);
}

void synth_render::sync() {
    if (asked_frames_ > dispatched_frames_) dispatch(static_cast<int>(asked_frames_ - dispatched_frames_));
    wait_and_mix();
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
    wait_and_mix();
    const int64_t end = dispatched_frames_ + frames;
    for (auto& own : parts_) {
        // Messages at the chunk's end play at the start of the next one.
        auto first_later = std::find_if(own->queued.begin(), own->queued.end(),
                                        [end](const timed_bytes& m) { return m.frame >= end; });
        own->job.assign(std::make_move_iterator(own->queued.begin()), std::make_move_iterator(first_later));
        own->queued.erase(own->queued.begin(), first_later);
    }
    {
        std::lock_guard lock(mutex_);
        chunk_start_ = dispatched_frames_;
        chunk_frames_ = frames;
        parts_busy_ = static_cast<int>(parts_.size());
        ++generation_;
    }
    dispatched_frames_ = end;
    start_.notify_all();
}

void synth_render::wait_and_mix() {
    int frames = 0;
    {
        std::unique_lock lock(mutex_);
        if (chunk_frames_ == 0) return;
        done_.wait(lock, [this] { return parts_busy_ == 0; });
        frames = chunk_frames_;
        chunk_frames_ = 0;
    }
    float* left = mix_left_.data();
    float* right = mix_right_.data();
    std::copy_n(parts_[0]->left.begin(), frames, left);
    std::copy_n(parts_[0]->right.begin(), frames, right);
    voices_ = parts_[0]->voices;
    for (size_t p = 1; p < parts_.size(); ++p) {
        const part& other = *parts_[p];
        for (int i = 0; i < frames; ++i) {
            left[i] += other.left[i];
            right[i] += other.right[i];
        }
        voices_ += other.voices;
    }
    limit(limiter_, left, right, frames);
    int skip = std::min(frames, limiter_skip_);
    limiter_skip_ -= skip;
    measure_levels(levels_, left + skip, frames - skip);
    measure_levels(levels_, right + skip, frames - skip);
    ready_left_.insert(ready_left_.end(), left + skip, left + frames);
    ready_right_.insert(ready_right_.end(), right + skip, right + frames);
}

void synth_render::work(part& own) {
    for (;;) {
        int64_t start = 0;
        int frames = 0;
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || own.done_generation != generation_; });
            if (stopping_) return;
            own.done_generation = generation_;
            start = chunk_start_;
            frames = chunk_frames_;
        }
        size_t next = 0;
        for (int done = 0; done < frames; done += SYNTH_BLOCK_FRAMES) {
            while (next < own.job.size() && own.job[next].frame <= start + done)
                play_midi_message(own.synth.get(), own.job[next++].bytes, own.input);
            render_frames(own.synth.get(), SYNTH_BLOCK_FRAMES, own.left.data() + done, own.right.data() + done);
        }
        own.voices = fluid_synth_get_active_voice_count(own.synth.get());
        {
            std::lock_guard lock(mutex_);
            --parts_busy_;
        }
        done_.notify_one();
    }
}

}  // namespace mpu401
