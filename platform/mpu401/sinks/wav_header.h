#pragma once
// The wav sink's file header, RIFF up to 4 GiB and RF64 beyond (wav.cpp).

#include <array>
#include <cstddef>
#include <cstdint>

namespace mpu401 {

constexpr size_t WAV_HEADER_BYTES = 80;

// The header of a 44.1 kHz stereo file of data_bytes of 16-bit PCM or 32-bit float samples.
std::array<uint8_t, WAV_HEADER_BYTES> wav_header(bool is_float, uint64_t data_bytes);

}  // namespace mpu401
