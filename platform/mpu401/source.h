#pragma once
// The devices at the far end of MIDI IN (a keyboard behind an ALSA port, a raw MIDI device
// or FIFO, a JACK port), the sinks' mirror. A source is opened from the in=NAME[:ARGUMENT]
// option of the driver's configuration string and runs a thread of its own, which hands
// every piece of MIDI it receives to deliver() with the CLOCK_MONOTONIC instant it came in.
// The driver feeds those bytes to the device core's MIDI IN.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace mpu401 {

struct source_context {
    // Bytes as they came in (whole messages or pieces of them, in order), and the
    // CLOCK_MONOTONIC instant at which they did. Called from the source's own thread.
    std::function<void(const uint8_t* bytes, size_t count, int64_t monotonic_ns)> deliver;
};

// Destroying a source stops its thread; deliver is never called after that.
struct source {
    virtual ~source() = default;
    // The far end has gone (a device unplugged, the sender's port unregistered): the driver
    // lets the source go and opens it again once the far end is back. From any thread.
    virtual bool gone() const { return false; }
};

struct source_kind {
    const char* name;         // "rawmidi"
    const char* usage;        // "rawmidi:PATH"
    const char* description;  // one line for the help listing
    // Returns the running source, or null with a one-line reason in error.
    std::unique_ptr<source> (*open)(const std::string& argument, const source_context& context,
                                    std::string& error);
    // Extra lines for the help listing (the ALSA senders present); may be null.
    void (*list)(std::ostream& out);
};

// Every source kind, in the order the help lists them (sources/table.cpp).
const std::vector<source_kind>& source_kinds();
// Adds a kind after the built-in ones, for tests and benchmarks that feed MIDI IN
// themselves. Call before the first open, from one thread.
void register_source_kind(const source_kind& kind);
// The kind of that name, or null.
const source_kind* find_source_kind(const std::string& name);

}  // namespace mpu401
