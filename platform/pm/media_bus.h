#pragma once
// The desktop's session bus: one program per session and media control. The first program
// of a session owns io.github.tarnelio.Tarnelio; a later start hands its files to it there
// (Open(as) on /io/github/tarnelio/Tarnelio) and ends. Media keys and the desktop's player
// widget speak MPRIS 2 to org.mpris.MediaPlayer2.tarnelio at /org/mpris/MediaPlayer2. This
// layer only speaks the bus: what a call does, and what the player's state is, the window
// says through the table of calls. Everything runs on the window thread.

#include <cstdint>
#include <string>
#include <vector>

namespace pm {

enum class media_playback { stopped, paused, playing };

// What MPRIS shows; the window fills it in when asked.
struct media_state {
    media_playback playback = media_playback::stopped;
    bool can_play = false;      // a file is open
    bool can_seek = false;      // the song's map is known
    bool can_next = false;
    bool can_previous = false;
    std::string track_id;       // an object path naming the open file, "/" for none
    std::string title;
    std::string url;            // file:// URL, "" for none
    int64_t length_us = -1;     // -1: not known
    double rate = 1.0;
};

struct media_calls {
    // Files (absolute) from another start, or none: open them, then come to the front.
    void (*open)(const std::vector<std::string>& files);
    void (*raise)();
    void (*quit)();
    void (*play)();
    void (*pause)();
    void (*play_pause)();
    void (*stop)();
    void (*next)();
    void (*previous)();
    // Returns the position moved to, or -1 when nothing moved.
    int64_t (*seek_by)(int64_t offset_us);
    int64_t (*seek_to)(const std::string& track_id, int64_t position_us);
    void (*set_rate)(double rate);
    media_state (*state)();
    int64_t (*position_us)();
};

enum class session_claim {
    first,        // this program owns the session's name
    handed_over,  // another program took the files: end this one
    alone,        // no session bus (or nobody answers): run on our own
};

// Before the window exists, with the files of the command line (absolute). What another start
// hands over before start_media_bus waits for it.
session_claim claim_session(const std::vector<std::string>& files);

// Once the window exists: the calls come to calls, and MPRIS is offered. Nothing without a bus.
void start_media_bus(const media_calls& calls);
// The window's state may have changed: PropertiesChanged for what differs from last time.
void media_state_changed();
// Playback moved to position_us otherwise than by playing on: Seeked.
void media_seeked(int64_t position_us);
// Before the window goes: the names and objects leave the bus.
void stop_media_bus();

}  // namespace pm
