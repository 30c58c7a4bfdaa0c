// wav:PATH: the synth rendered into a WAV file, 44.1 kHz stereo, 16-bit PCM by default or
// 32-bit float with wav-format=float; a PATH ending in .flac or .ogg makes it a FLAC (16-bit)
// or Ogg Vorbis file instead (audio_file.h).
//
// Every message is applied at the first 64-frame block boundary at or after its device time,
// so the file is sample-exact whatever the clock: with the virtual clock the render runs as
// fast as the CPU allows, up to the device time reached; in real time a thread renders a
// little behind the clock (REALTIME_LAG_NS), by when every message due has arrived, so the
// file records what was played with the same exact timing.
//
// The header's sizes are brought up to date every second of audio and at close, after the
// audio before them is written. A render cut short (a stop signal) ends where it stopped,
// as a valid file; one whose writes fail leaves PATH as it was and says why.

#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/audio_file.h"
#include "platform/mpu401/sinks/fluid_synth.h"
#include "platform/mpu401/sinks/synth_render.h"
#include "platform/mpu401/sinks/wav_header.h"
#include "platform/os/replace_file.h"
#include "platform/os/monotonic.h"

#include <algorithm>
#include <array>
#include <atomic>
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
#include <unistd.h>
#include <vector>

namespace mpu401 {

namespace {

static_assert(std::endian::native == std::endian::little, "WAV data is written as in memory");

constexpr int64_t WAV_SAMPLE_RATE = 44100;
constexpr int WAV_CHANNELS = 2;
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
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
void put_u64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

int bytes_per_sample(sample_format format) {
    return format == sample_format::float32 ? sizeof(float) : sizeof(int16_t);
}

}  // namespace

// RIFF's sizes are 32 bits. The header keeps a JUNK chunk the size of an RF64 ds64 chunk
// after "WAVE" (readers skip it); once the file passes 4 GiB, the header becomes RF64
// (EBU Tech 3306): "RF64", the JUNK chunk turned into ds64 with the 64-bit sizes, and the
// 32-bit sizes set to 0xFFFFFFFF. A size never wraps.
std::array<uint8_t, WAV_HEADER_BYTES> wav_header(bool is_float, uint64_t data_bytes) {
    const uint16_t sample_bytes = is_float ? sizeof(float) : sizeof(int16_t);
    const uint64_t riff_bytes = WAV_HEADER_BYTES - 8 + data_bytes;
    const bool rf64 = riff_bytes > UINT32_MAX;
    std::array<uint8_t, WAV_HEADER_BYTES> header{};
    std::memcpy(&header[0], rf64 ? "RF64" : "RIFF", 4);
    put_u32(&header[4], rf64 ? UINT32_MAX : static_cast<uint32_t>(riff_bytes));
    std::memcpy(&header[8], "WAVE", 4);
    std::memcpy(&header[12], rf64 ? "ds64" : "JUNK", 4);
    put_u32(&header[16], 28);
    if (rf64) {
        put_u64(&header[20], riff_bytes);
        put_u64(&header[28], data_bytes);
        put_u64(&header[36], data_bytes / (WAV_CHANNELS * sample_bytes));
        put_u32(&header[44], 0);  // no table of other chunks' sizes
    }
    std::memcpy(&header[48], "fmt ", 4);
    put_u32(&header[52], 16);
    put_u16(&header[56], is_float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    put_u16(&header[58], WAV_CHANNELS);
    put_u32(&header[60], WAV_SAMPLE_RATE);
    put_u32(&header[64], WAV_SAMPLE_RATE * WAV_CHANNELS * sample_bytes);
    put_u16(&header[68], WAV_CHANNELS * sample_bytes);
    put_u16(&header[70], 8 * sample_bytes);
    std::memcpy(&header[72], "data", 4);
    put_u32(&header[76], rf64 ? UINT32_MAX : static_cast<uint32_t>(data_bytes));
    return header;
}

namespace {

// The file is written to a temporary beside PATH (os::replace_file) and renamed over it at
// finish: PATH never holds a torn render, and a render that fails leaves it as it was.
class wav_file : public audio_file {
public:
    bool open(const std::string& path, sample_format format, std::string& error) {
        format_ = format;
        path_ = path;
        if (!file_.open(path, error)) return false;
        buffer_.reserve(BUFFER_BYTES);
        const auto header = wav_header(format_ == sample_format::float32, 0);
        if (!os::write_all(file_.fd(), header.data(), header.size())) return fail(error);
        return true;
    }

    bool append(const float* left, const float* right, int frames) override {
        if (failed_) return false;
        const size_t bytes = static_cast<size_t>(frames) * WAV_CHANNELS * bytes_per_sample(format_);
        if (buffer_.size() + bytes > BUFFER_BYTES && !flush()) return false;
        const size_t at = buffer_.size();
        buffer_.resize(at + bytes);
        uint8_t* out = buffer_.data() + at;
        if (format_ == sample_format::float32) {
            for (int i = 0; i < frames; ++i) {
                std::memcpy(out + 8 * i, &left[i], 4);
                std::memcpy(out + 8 * i + 4, &right[i], 4);
            }
        } else {
            auto to_s16 = [](float x) {
                return static_cast<int16_t>(std::lrint(std::clamp(x, -1.0f, 1.0f) * S16_FULL_SCALE));
            };
            for (int i = 0; i < frames; ++i) {
                const int16_t pair[2] = {to_s16(left[i]), to_s16(right[i])};
                std::memcpy(out + 4 * i, pair, sizeof pair);
            }
        }
        data_bytes_ += bytes;
        return true;
    }

    // Writes out the audio, then records its length in the header.
    bool update_header(std::string& error) override {
        if (failed_ || !flush()) return fail(error);
        const auto header = wav_header(format_ == sample_format::float32, data_bytes_);
        if (::pwrite(file_.fd(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
            return fail(error);
        return true;
    }

    // Leaves PATH as it was.
    void abandon() override { file_.abandon(); }

    // Puts the file in place of PATH; `at_once` when the program must end now.
    bool finish(std::string& error, bool at_once) override {
        if (!update_header(error)) {
            file_.abandon();
            return false;
        }
        if (!file_.commit(error, !at_once)) {
            error = "wav: " + error;
            return false;
        }
        return true;
    }

private:
    static constexpr size_t BUFFER_BYTES = 1 << 16;

    bool flush() {
        if (failed_) return false;
        if (!os::write_all(file_.fd(), buffer_.data(), buffer_.size())) {
            failed_ = true;
            failure_ = std::strerror(errno);
            return false;
        }
        buffer_.clear();
        return true;
    }

    os::replace_file file_;
    sample_format format_ = sample_format::s16;
    std::vector<uint8_t> buffer_;
    uint64_t data_bytes_ = 0;
};

class wav_sink : public sink {
public:
    wav_sink(std::unique_ptr<synth_render> synth, std::unique_ptr<audio_file> file,
             const sink_context& context)
        : synth_(std::move(synth)), file_(std::move(file)), context_(context) {
        if (!context_.virtual_clock) follower_ = std::thread([this] { follow_clock(); });
    }

    ~wav_sink() override { stop_follower(); }

    bool writes_file() const override { return true; }

    // No lock: the render loop that holds it sees the flag at its next block.
    void cut_short() override { cut_.store(true); }
    void discard() override {
        discarded_.store(true);
        cut_.store(true);
    }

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
        // Cut short, the file ends where the render stopped: no catching up, no tail.
        if (!stopped()) {
            int64_t end_ns = std::max(reached_ns_, last_due_ns_);
            if (!context_.virtual_clock) end_ns = std::max(end_ns, os::monotonic_ns() - context_.open_instant_ns);
            render_until(block_frame_at_or_after(end_ns, WAV_SAMPLE_RATE));
            apply_due(INT64_MAX);
            render_tail();
        }
        synth_->finish();
        write_ready();
        set_last_render_levels(synth_->levels());
        if (discarded_.load()) {
            file_->abandon();
            return;
        }
        std::string error;
        if (!file_->finish(error, cut_.load())) report_sink_failure(*this, error);
    }

private:
    void follow_clock() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            int64_t now_ns = os::monotonic_ns() - context_.open_instant_ns;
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

    // A render that failed to write renders nothing more: the file is lost already.
    bool stopped() const { return cut_.load(std::memory_order_relaxed) || file_->failed(); }

    void render_until(int64_t end_frame) {
        while (rendered_frames_ < end_frame && !stopped()) {
            apply_due(rendered_frames_);
            render_block();
        }
    }

    void render_tail() {
        int64_t quiet_frames = 0;
        for (int64_t frames = 0; frames < TAIL_MAX_S * WAV_SAMPLE_RATE && quiet_frames < TAIL_QUIET_FRAMES;
             frames += SYNTH_BLOCK_FRAMES) {
            if (stopped()) return;
            synth_->render(SYNTH_BLOCK_FRAMES);
            synth_->sync();
            float peak = write_ready();
            bool silent = peak < TAIL_SILENT_PEAK && synth_->active_voices() == 0;
            quiet_frames = silent ? quiet_frames + SYNTH_BLOCK_FRAMES : 0;
        }
    }

    void report_write_error() {
        std::string error;
        file_->fail(error);
        report_sink_failure(*this, error);
    }

    std::unique_ptr<synth_render> synth_;
    std::unique_ptr<audio_file> file_;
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
    std::atomic<bool> cut_{false};
    std::atomic<bool> discarded_{false};  // nothing played: PATH stays as it was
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
    auto synth = synth_render::open(WAV_SAMPLE_RATE, options, soundfont, SYNTHS_FOR_FREE_CPUS, error);
    if (!synth) return nullptr;
    std::unique_ptr<audio_file> file;
    if (is_sndfile_path(argument)) {
        file = open_sndfile(argument, WAV_SAMPLE_RATE, error);
    } else {
        auto wav = std::make_unique<wav_file>();
        if (wav->open(argument, format, error)) file = std::move(wav);
    }
    if (!file) return nullptr;
    return std::make_unique<wav_sink>(std::move(synth), std::move(file), context);
}

}  // namespace

extern const sink_kind wav_sink_kind = {
    "wav",
    "wav:PATH",
    "the synth rendered into a WAV file, 44.1 kHz stereo (wav-format=s16|float, "
    "soundfont=PATH, and gain, reverb, chorus as for synth); a PATH ending in .flac or .ogg "
    "makes a FLAC or Ogg Vorbis file",
    open_wav,
    nullptr,
};

}  // namespace mpu401
