#pragma once
// Reads the WAV files the wav sink writes (PCM 16-bit or IEEE float, stereo) into float
// samples, and finds note onsets in them: the measuring side of the synth test and the
// synth_onsets benchmark, written from the file format, not from the sink's code.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wavreader {

constexpr float ONSET_THRESHOLD = 0.001f;     // -60 dBFS
constexpr float SILENCE_THRESHOLD = 3.1623e-4f;  // -70 dBFS

struct wav_audio {
    uint16_t format = 0;  // 1 PCM, 3 IEEE float
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint32_t declared_data_bytes = 0;  // the data chunk's size field
    size_t present_data_bytes = 0;     // what the file holds after the data chunk's header
    std::vector<float> left, right;    // the declared (and present) frames
};

inline uint32_t get_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t get_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline bool read_wav(const std::string& path, wav_audio& audio, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        error = path + ": not a RIFF WAVE file";
        return false;
    }
    size_t at = 12;
    bool have_format = false;
    while (at + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + at;
        uint32_t size = get_u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && at + 8 + 16 <= bytes.size()) {
            audio.format = get_u16(chunk + 8);
            audio.channels = get_u16(chunk + 10);
            audio.rate = get_u32(chunk + 12);
            audio.bits = get_u16(chunk + 22);
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format || audio.channels != 2 ||
                !((audio.format == 1 && audio.bits == 16) || (audio.format == 3 && audio.bits == 32))) {
                error = path + ": not 16-bit PCM or float stereo";
                return false;
            }
            audio.declared_data_bytes = size;
            audio.present_data_bytes = bytes.size() - (at + 8);
            size_t usable = std::min<size_t>(size, audio.present_data_bytes);
            const uint8_t* data = chunk + 8;
            size_t frame_bytes = audio.bits / 8 * 2;
            size_t frames = usable / frame_bytes;
            audio.left.resize(frames);
            audio.right.resize(frames);
            for (size_t i = 0; i < frames; ++i) {
                if (audio.format == 3) {
                    std::memcpy(&audio.left[i], data + i * 8, 4);
                    std::memcpy(&audio.right[i], data + i * 8 + 4, 4);
                } else {
                    int16_t l, r;
                    std::memcpy(&l, data + i * 4, 2);
                    std::memcpy(&r, data + i * 4 + 2, 2);
                    audio.left[i] = l / 32768.0f;
                    audio.right[i] = r / 32768.0f;
                }
            }
            return true;
        }
        at += 8 + size + (size & 1);
    }
    error = path + ": no data chunk";
    return false;
}

inline float level(const wav_audio& audio, size_t frame) {
    return std::max(std::fabs(audio.left[frame]), std::fabs(audio.right[frame]));
}

// Frames at which the level first reaches the threshold after at least quiet_frames below it.
inline std::vector<int64_t> find_onsets(const wav_audio& audio, size_t quiet_frames,
                                        float threshold = ONSET_THRESHOLD) {
    std::vector<int64_t> onsets;
    size_t quiet = quiet_frames;
    for (size_t i = 0; i < audio.left.size(); ++i) {
        if (level(audio, i) >= threshold) {
            if (quiet >= quiet_frames) onsets.push_back(static_cast<int64_t>(i));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

// The loudest level from frame `from` (inclusive) to `to` (exclusive, clamped).
inline float peak_between(const wav_audio& audio, size_t from, size_t to) {
    float peak = 0;
    for (size_t i = from; i < std::min(to, audio.left.size()); ++i) peak = std::max(peak, level(audio, i));
    return peak;
}

}  // namespace wavreader
