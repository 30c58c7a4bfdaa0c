#pragma once
// A serial port as a MIDI cable, for the raw MIDI sink and source.

#include <string>

namespace mpu401 {

// Sets the serial port fd (PATH, for the reason) to 31250 baud, raw 8N1. Returns the reason
// it could not, or an empty string.
std::string set_midi_serial(int fd, const std::string& path);

}  // namespace mpu401
