#pragma once
// A recording: the smf sink's capture, started and stopped while the device runs, that keeps
// a whole file at its path all along. The file is rewritten (beside the path, then renamed
// over it) whenever it is a second behind, so a program killed mid-recording leaves a valid
// file with what was played up to a second before.
//
// Tick 0 is the device time of the first advance(): the driver advances the sink to the
// request's instant before it hands it any message. A note-off for a note that began before
// that (no note-on in the recording) is left out, so the file has no orphan note-offs; the
// note keeps sounding unrecorded. At close, the notes still sounding get note-offs and the
// pedals still down (64, 66, 67) are released at the last device time, so none hangs.

#include "platform/mpu401/sink.h"

#include <chrono>
#include <memory>
#include <string>

namespace mpu401 {

constexpr std::chrono::milliseconds RECORDING_KEEP_INTERVAL{1000};

enum class recording_refusal { none, exists, cannot_write };

// Opens a recording at path and writes it at once as an empty file, so a path that cannot be
// written is refused here. A file already at path is refused (exists) unless replace is
// set; a directory, a device, a FIFO or a socket is always refused (cannot_write). Null with
// a reason a user can read.
std::unique_ptr<sink> open_recording(const std::string& path, bool replace,
                                     recording_refusal& refusal, std::string& error);

// The first failure to write the recording's file, or empty. After the sink's close.
std::string recording_failure(const sink& recording);

}  // namespace mpu401
