#pragma once
// The devices at the far end of MIDI OUT. A sink is opened from its part of the driver's
// configuration string; the driver feeds each sink from a hand-off thread of its own, so
// send() may block or be slow without holding up the device.

#include "platform/mpu401/device_core.h"

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace mpu401 {

struct sink_context {
    bool virtual_clock = false;
    // CLOCK_MONOTONIC at the device's open: device time 0. Real-time sinks that play on
    // receipt need nothing more; sinks with a latency map stamps to their own clock.
    int64_t open_instant_ns = 0;
    // The key=value options of the configuration string (gain=0.8, audio=pulseaudio, ...).
    std::map<std::string, std::string> options;
};

uint64_t next_sink_serial();

// What a synth sounds with. Reopened with other settings, a synth sink reads them from its
// argument (the SoundFont; empty: the default one) and the options gain=, reverb=, chorus=
// and audio= (empty: the first output that opens).
struct sound_settings {
    std::string soundfont;
    double gain = 0.0;
    bool reverb = true;
    bool chorus = true;
    std::string audio;
    friend bool operator==(const sound_settings&, const sound_settings&) = default;
};

struct sink {
    virtual ~sink() = default;
    // Names the sink in the failure log (report_sink_failure), which outlives it.
    const uint64_t serial = next_sink_serial();

    // Messages arrive in stamp order. A sink with a latency plays message.due_ns; the
    // others play on receipt (the driver hands messages over when they fall due).
    virtual void send(const midi_message& message) = 0;
    // Device time has reached now_ns (virtual clock: lets an offline render run up to it).
    virtual void advance(int64_t now_ns) { (void)now_ns; }
    // Last call before destruction: leave the far end silent and flush. A sink destroyed
    // without it (a later sink of the same open failed) only releases what it holds.
    virtual void close() {}
    // From another thread, when the program must end now (a stop signal, or a close that has
    // waited a second for a far end that takes nothing): the send or close in progress, and
    // every later one, returns promptly. What cannot go out at once is dropped (said in one
    // line when it is more than a release tail); a file is finished where it stopped.
    virtual void cut_short() {}
    // From any thread before the close: what the sink would leave behind is not kept (a file
    // sink leaves its path as it was), for a run in which nothing played.
    virtual void discard() {}
    // A file's close is work, not waiting for a far end, and is never cut short for taking
    // long (only by a stop signal).
    virtual bool writes_file() const { return false; }
    // How long after its device time a message is heard: the latency a sink plays behind.
    virtual int64_t heard_after_ns() const { return 0; }
    // A sink that sounds through a SoundFont fills settings with what it plays with (the
    // SoundFont found, the audio output that opened) and returns true. From any thread.
    virtual bool sound(sound_settings& settings) const {
        (void)settings;
        return false;
    }
    // Takes settings that need no new sink (the same SoundFont and output), from any thread;
    // false when it cannot, and the driver then opens one with them.
    virtual bool adjust_sound(const sound_settings& settings) {
        (void)settings;
        return false;
    }
    // The far end has gone (a FIFO's reader, a JACK port that was unregistered): the driver
    // lets the sink go and opens it again once the far end is back. From any thread.
    virtual bool gone() const { return false; }
    // Waits until the sink can play what it is sent (a SoundFont loading in the background):
    // false with a one-line reason when it never will.
    virtual bool wait_ready(std::string& error) {
        (void)error;
        return true;
    }
};

// Says a sink's failure to deliver (a write or close that failed, what a stalled far end
// held dropped at close) on standard error and keeps it, the first of each sink, for the
// program's exit status (driver.h: sink_failures). From any thread.
void report_sink_failure(const sink& failed, const std::string& reason);

struct sink_kind {
    const char* name;         // "smf"
    const char* usage;        // "smf:PATH"
    const char* description;  // one line for the help listing
    // Returns the sink, or null with a one-line reason in error.
    std::unique_ptr<sink> (*open)(const std::string& argument, const sink_context& context,
                                  std::string& error);
    // Extra lines for the help listing (audio drivers that open, ALSA destinations); may be null.
    void (*list)(std::ostream& out);
};

// Every sink kind, in the order the help lists them (sinks/table.cpp).
const std::vector<sink_kind>& sink_kinds();
// Adds a kind after the built-in ones: for tests and benchmarks that need a sink of their
// own (one that records arrival times, or blocks). Call before the first open, from one
// thread.
void register_sink_kind(const sink_kind& kind);
// The kind of that name, or null.
const sink_kind* find_sink_kind(const std::string& name);

}  // namespace mpu401
