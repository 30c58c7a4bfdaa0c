#pragma once
// The window on the session bus (platform/pm/media_bus.h): another start's files open as
// Open would open them (a play list for several) and the window comes to the front; media
// control's Play, Pause, Stop, Next, Previous, Seek and Rate become the window's commands,
// and its state (playing, paused mid-song, stopped; the file; the tempo) is told back.
// Everything here runs on the window thread.

#include "platform/pm/media_bus.h"

#include <string>

// Once the frame exists.
void StartMediaControl();
// Before the frame goes.
void StopMediaControl();
// After anything that may change what media control shows (a command, a run's progress, a
// drop, a key): the bus hears of what changed.
void MediaControlUpdate();
// The window moved playback (the slider, the keys): the bus hears the new position.
void MediaControlSeeked();

// What media control sees now.
pm::media_state MediaState();
int64_t MediaPositionUs();
// The title media control shows for a file: its first track name (meta event FF 03), or the
// file's name when it has none.
std::string MediaTitle(const std::string& path);
// A file's URL: file:// and the absolute path, each byte but letters, digits and "/-._~"
// percent-encoded.
std::string FileUrl(const std::string& path);
// The tempo percentage nearest to rate, on the practice steps and within their range.
int TempoPercentForRate(double rate);
