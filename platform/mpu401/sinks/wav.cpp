// wav:PATH: the synth rendered into a WAV file, 44.1 kHz stereo, 16-bit PCM by default or
// 32-bit float with wav-format=float.
//
// Every message is applied at the first 64-frame block boundary at or after its device time,
// so the file is sample-exact whatever the clock: with the virtual clock the render runs as
// fast as the CPU allows, up to the device time reached; in real time a thread renders a
// little behind the clock (REALTIME_LAG_NS), by when every message due has arrived, so the
// file records what was played with the same exact timing.
//
// The header's sizes are brought up to date every second of audio and at close, after the
// audio before them is flushed: a crash leaves at worst a file that ends early.

#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/fluid_synth.h"
#include "platform/mpu401/sinks/synth_render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace mpu401 {

namespace {

static_assert(std::endian::native == std::endian::little, "WAV data is written as in memory");

constexpr int64_t WAV_SAMPLE_RATE = 44100;
constexpr int WAV_CHANNELS = 2;
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr long RIFF_SIZE_OFFSET = 4;
constexpr long DATA_SIZE_OFFSET = 40;
constexpr uint32_t HEADER_BYTES = 44;
constexpr float S16_FULL_SCALE = 32767.0f;

// Far enough behind the clock for the driver's hand-off to have delivered what is due, even
// on a loaded machine; a file has no listener to hear the lag.
constexpr int64_t REALTIME_LAG_NS = 500'000'000;
constexpr auto REALTIME_RENDER_PERIOD = std::chrono::milliseconds(10);
// The release tail after the last message: until no voice sounds and the output has stayed
// below -70 dBFS for a while (a reverb tail outlives the voices), at most TAIL_MAX_S.
constexpr float TAIL_SILENT_PEAK = 3.1623e-4f;  // -70 dBFS
constexpr int64_t TAIL_QUIET_FRAMES = 4096;
constexpr int64_t TAIL_MAX_S = 3;

enum class sample_format { s16, float32 };

void put_u16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }
void put_u32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

class wav_file {
public:
    ~wav_file() {
        if (file_) std::fclose(file_);
    }

    bool open(const std::string& path, sample_format format, std::string& error) {
        format_ = format;
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) {
            error = "cannot write WAV file " + path + ": " + std::strerror(errno);
            return false;
        }
        path_ = path;
        return write_header(error);
    }

    bool append(const float* left, const float* right, int frames) {
        if (format_ == sample_format::float32) {
            std::array<float, 2 * SYNTH_BLOCK_FRAMES> samples;
            for (int i = 0; i < frames; ++i) {
                samples[2 * i] = left[i];
                samples[2 * i + 1] = right[i];
            }
            return write(samples.data(), sizeof(float) * WAV_CHANNELS * frames);
        }
        std::array<int16_t, 2 * SYNTH_BLOCK_FRAMES> samples;
        auto to_s16 = [](float x) {
            return static_cast<int16_t>(std::lrint(std::clamp(x, -1.0f, 1.0f) * S16_FULL_SCALE));
        };
        for (int i = 0; i < frames; ++i) {
            samples[2 * i] = to_s16(left[i]);
            samples[2 * i + 1] = to_s16(right[i]);
        }
        return write(samples.data(), sizeof(int16_t) * WAV_CHANNELS * frames);
    }

    // Flushes the audio, then records its length in the header.
    bool update_header(std::string& error) {
        if (failed_ || std::fflush(file_) != 0) return fail(error);
        std::array<uint8_t, 4> size;
        put_u32(size.data(), HEADER_BYTES - 8 + data_bytes_);
        if (std::fseek(file_, RIFF_SIZE_OFFSET, SEEK_SET) != 0 ||
            std::fwrite(size.data(), size.size(), 1, file_) != 1)
            return fail(error);
        put_u32(size.data(), data_bytes_);
        if (std::fseek(file_, DATA_SIZE_OFFSET, SEEK_SET) != 0 ||
            std::fwrite(size.data(), size.size(), 1, file_) != 1 || std::fflush(file_) != 0 ||
            std::fseek(file_, 0, SEEK_END) != 0)
            return fail(error);
        return true;
    }

    bool finish(std::string& error) {
        bool ok = update_header(error);
        if (std::fclose(file_) != 0 && ok) {
            ok = false;
            error = "cannot write WAV file " + path_ + ": " + std::strerror(errno);
        }
        file_ = nullptr;
        return ok;
    }

private:
    bool write_header(std::string& error) {
        const bool is_float = format_ == sample_format::float32;
        const uint16_t bytes_per_sample = is_float ? sizeof(float) : sizeof(int16_t);
        std::array<uint8_t, HEADER_BYTES> header{};
        std::memcpy(&header[0], "RIFF", 4);
        put_u32(&header[4], HEADER_BYTES - 8);
        std::memcpy(&header[8], "WAVEfmt ", 8);
        put_u32(&header[16], 16);
        put_u16(&header[20], is_float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
        put_u16(&header[22], WAV_CHANNELS);
        put_u32(&header[24], WAV_SAMPLE_RATE);
        put_u32(&header[28], WAV_SAMPLE_RATE * WAV_CHANNELS * bytes_per_sample);
        put_u16(&header[32], WAV_CHANNELS * bytes_per_sample);
        put_u16(&header[34], 8 * bytes_per_sample);
        std::memcpy(&header[36], "data", 4);
        put_u32(&header[40], 0);
        if (std::fwrite(header.data(), header.size(), 1, file_) != 1) return fail(error);
        return true;
    }

    bool write(const void* data, size_t bytes) {
        if (failed_) return false;
        if (std::fwrite(data, bytes, 1, file_) != 1) {
            failed_ = true;
            failure_ = std::strerror(errno);
            return false;
        }
        data_bytes_ += static_cast<uint32_t>(bytes);
        return true;
    }

    bool fail(std::string& error) {
        if (!failed_) failure_ = std::strerror(errno);
        failed_ = true;
        error = "cannot write WAV file " + path_ + ": " + failure_;
        return false;
    }

    std::FILE* file_ = nullptr;
    std::string path_;
    sample_format format_ = sample_format::s16;
    uint32_t data_bytes_ = 0;
    bool failed_ = false;
    std::string failure_;
};

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class wav_sink : public sink {
public:
    wav_sink(std::unique_ptr<synth_render> synth, std::unique_ptr<wav_file> file,
             const sink_context& context)
        : synth_(std::move(synth)), file_(std::move(file)), context_(context) {
        if (!context_.virtual_clock) follower_ = std::thread([this] { follow_clock(); });
    }

    ~wav_sink() override { stop_follower(); }

    void send(const midi_message& message) override {
        std::lock_guard lock(mutex_);
        // Stamps arrive in order, so nothing still to come belongs before this one's block.
        if (context_.virtual_clock) render_until(block_frame_at_or_after(message.due_ns, WAV_SAMPLE_RATE));
        pending_.push_back(message);
        last_due_ns_ = std::max(last_due_ns_, message.due_ns);
    }

    void advance(int64_t now_ns) override {
        std::lock_guard lock(mutex_);
        reached_ns_ = std::max(reached_ns_, now_ns);
        if (context_.virtual_clock) render_until(block_frame_at_or_after(now_ns, WAV_SAMPLE_RATE));
    }

    void close() override {
        stop_follower();
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        int64_t end_ns = std::max(reached_ns_, last_due_ns_);
        if (!context_.virtual_clock) end_ns = std::max(end_ns, monotonic_ns() - context_.open_instant_ns);
        render_until(block_frame_at_or_after(end_ns, WAV_SAMPLE_RATE));
        apply_due(INT64_MAX);
        render_tail();
        synth_->finish();
        write_ready();
        set_last_render_levels(synth_->levels());
        std::string error;
        if (!file_->finish(error) && !reported_) std::cerr << "tarnelio: " << error << "\n";
    }

private:
    void follow_clock() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            int64_t now_ns = monotonic_ns() - context_.open_instant_ns;
            if (now_ns > REALTIME_LAG_NS)
                render_until(block_frame_at_or_after(now_ns - REALTIME_LAG_NS, WAV_SAMPLE_RATE));
            wake_.wait_for(lock, REALTIME_RENDER_PERIOD, [this] { return stopping_; });
        }
    }

    void stop_follower() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (follower_.joinable()) follower_.join();
    }

    // Applies, at the block boundary reached, every message whose boundary it is (or, for a
    // message that came late, was).
    void apply_due(int64_t boundary_frame) {
        while (!pending_.empty() &&
               block_frame_at_or_after(pending_.front().due_ns, WAV_SAMPLE_RATE) <= boundary_frame) {
            synth_->play(pending_.front().bytes);
            pending_.pop_front();
        }
    }

    void render_block() {
        synth_->render(SYNTH_BLOCK_FRAMES);
        rendered_frames_ += SYNTH_BLOCK_FRAMES;
        write_ready();
    }

    // Writes the audio the synth has ready (it comes a little behind what was rendered) and
    // returns its peak.
    float write_ready() {
        synth_->take(ready_left_, ready_right_);
        float peak = 0.0f;
        const int frames = static_cast<int>(ready_left_.size());
        for (int at = 0; at < frames; at += SYNTH_BLOCK_FRAMES) {
            const int count = std::min(SYNTH_BLOCK_FRAMES, frames - at);
            if (!file_->append(ready_left_.data() + at, ready_right_.data() + at, count)) report_write_error();
            written_frames_ += count;
            if (written_frames_ % WAV_SAMPLE_RATE < count) {
                std::string error;
                if (!file_->update_header(error)) report_write_error();
            }
        }
        for (int i = 0; i < frames; ++i)
            peak = std::max({peak, std::fabs(ready_left_[i]), std::fabs(ready_right_[i])});
        return peak;
    }

    void render_until(int64_t end_frame) {
        while (rendered_frames_ < end_frame) {
            apply_due(rendered_frames_);
            render_block();
        }
    }

    void render_tail() {
        int64_t quiet_frames = 0;
        for (int64_t frames = 0; frames < TAIL_MAX_S * WAV_SAMPLE_RATE && quiet_frames < TAIL_QUIET_FRAMES;
             frames += SYNTH_BLOCK_FRAMES) {
            synth_->render(SYNTH_BLOCK_FRAMES);
            synth_->sync();
            float peak = write_ready();
            bool silent = peak < TAIL_SILENT_PEAK && synth_->active_voices() == 0;
            quiet_frames = silent ? quiet_frames + SYNTH_BLOCK_FRAMES : 0;
        }
    }

    void report_write_error() {
        if (reported_) return;
        reported_ = true;
        std::string error;
        file_->update_header(error);
        std::cerr << "tarnelio: " << error << "\n";
    }

    std::unique_ptr<synth_render> synth_;
    std::unique_ptr<wav_file> file_;
    sink_context context_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<midi_message> pending_;
    int64_t rendered_frames_ = 0;
    int64_t written_frames_ = 0;
    std::vector<float> ready_left_, ready_right_;
    int64_t reached_ns_ = 0;
    int64_t last_due_ns_ = 0;
    bool stopping_ = false;
    bool closed_ = false;
    bool reported_ = false;
    std::thread follower_;
};

std::unique_ptr<sink> open_wav(const std::string& argument, const sink_context& context,
                               std::string& error) {
    if (argument.empty()) {
        error = "wav needs a file name: wav:PATH";
        return nullptr;
    }
    sample_format format = sample_format::s16;
    if (auto it = context.options.find("wav-format"); it != context.options.end()) {
        if (it->second == "float")
            format = sample_format::float32;
        else if (it->second != "s16")
            std::cerr << "tarnelio: wav-format=" << it->second << " is not s16 or float; using s16\n";
    }
    auto named = context.options.find("soundfont");
    std::string soundfont =
        find_soundfont(named != context.options.end() ? named->second : std::string(),
                       known_soundfonts(), error);
    if (soundfont.empty()) return nullptr;
    synth_options options = read_synth_options(context.options);
    auto synth = synth_render::open(WAV_SAMPLE_RATE, options, soundfont, default_render_synths(), error);
    if (!synth) return nullptr;
    auto file = std::make_unique<wav_file>();
    if (!file->open(argument, format, error)) return nullptr;
    return std::make_unique<wav_sink>(std::move(synth), std::move(file), context);
}

}  // namespace

extern const sink_kind wav_sink_kind = {
    "wav",
    "wav:PATH",
    "the synth rendered into a WAV file, 44.1 kHz stereo (wav-format=s16|float, "
    "soundfont=PATH, and gain, reverb, chorus as for synth)",
    open_wav,
    nullptr,
};

}  // namespace mpu401
