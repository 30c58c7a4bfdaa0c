#pragma once
// Shared helpers of the midi tests: files in memory handed to the reader as midiFile, the
// decoder's diagnostics captured from standard output, and the message boxes recorded.

#include "midi/playback_state.h"
#include "mpu/message_box.h"
#include "tests/support/fuzz_seed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace miditest {

using bytes = std::vector<uint8_t>;

inline void append_be32(bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

inline void append_be16(bytes& out, uint16_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

// "MThd", length, format, tracks, division.
inline bytes header_chunk(uint16_t format, uint16_t tracks, uint16_t division,
                          uint32_t length = 6) {
    bytes out = {'M', 'T', 'h', 'd'};
    append_be32(out, length);
    append_be16(out, format);
    append_be16(out, tracks);
    append_be16(out, division);
    return out;
}

// "MTrk", the length (the data's own unless given), the data.
inline bytes track_chunk(const bytes& data, int64_t length = -1) {
    bytes out = {'M', 'T', 'r', 'k'};
    append_be32(out, uint32_t(length < 0 ? data.size() : uint64_t(length)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A temporary file holding content, opened "rb"-like for reading and writing.
inline FILE* open_bytes(const bytes& content) {
    testsupport::keep_fuzz_seed(content);
    FILE* file = std::tmpfile();
    if (!file) return nullptr;
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), file);
    std::rewind(file);
    return file;
}

// Lines written to standard output while a call runs.
template <class F>
std::vector<std::string> stdout_lines(F&& call) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    std::istringstream text(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

struct recorded_box {
    std::string caption, text;
};

inline std::vector<recorded_box>& recorded_boxes() {
    static std::vector<recorded_box> boxes;
    return boxes;
}

inline void record_box(const char* caption, const char* text) {
    recorded_boxes().push_back({caption, text});
}

// Records the message boxes shown while it lives.
struct box_recorder {
    MessageBoxWarnHook previous;
    box_recorder() : previous(SetMessageBoxWarnHook(record_box)) { recorded_boxes().clear(); }
    ~box_recorder() { SetMessageBoxWarnHook(previous); }
    const std::vector<recorded_box>& boxes() const { return recorded_boxes(); }
};

inline std::vector<std::string> repeat(const std::string& line, size_t count) {
    return std::vector<std::string>(count, line);
}

}  // namespace miditest
