#pragma once
// Test support, independent of the player's own reader: builds Standard MIDI Files for
// fixtures and reads files (captures included) back as messages with absolute times.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct smf_event {
    uint32_t tick = 0;           // absolute, in the file's division
    std::vector<uint8_t> bytes;  // status and data; meta as FF type len data; sysex as F0 data
};

struct smf_track {
    std::vector<smf_event> events;  // written in tick order (stable), end of track appended
};

// A whole file: header (length 6) and one chunk per track. Sysex events written as
// F0 <varlen> <data after F0>; meta as FF type <varlen> data (len byte in bytes[2] is ignored,
// the data is bytes[3..]). Running status is not used.
// value's bytes, most significant first; value as a variable-length quantity.
void put_be(std::vector<uint8_t>& out, uint32_t value, int bytes);
void put_varlen(std::vector<uint8_t>& out, uint32_t value);

std::vector<uint8_t> smf_build(uint16_t format, uint16_t division,
                               const std::vector<smf_track>& tracks);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

struct timed_message {
    double time_us = 0;          // from the start of the file, tempo map applied
    uint32_t tick = 0;           // absolute tick in the file's division
    int track = 0;
    std::vector<uint8_t> bytes;  // channel message with its status (running status expanded),
                                 // or F0 + sysex data, or FF type data for meta events
};

// Every event of every track, merged by tick (track order at equal ticks), with times from
// the tempo map (default 500000 us per quarter) or the SMPTE rate. Meta events are kept only
// when with_meta is set. Returns an empty list and sets *error on a malformed file.
std::vector<timed_message> smf_read_timed(const std::string& path, std::string* error = nullptr,
                                          bool with_meta = false);
std::vector<timed_message> smf_parse_timed(const std::vector<uint8_t>& file,
                                           std::string* error = nullptr, bool with_meta = false);

// Only the channel messages (status 0x80..0xEF) of a list.
std::vector<timed_message> channel_messages(const std::vector<timed_message>& messages);

}  // namespace testsupport
