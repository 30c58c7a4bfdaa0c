// jack[:PORT], a JACK client "tarnelio" with the MIDI output port "midi_out", connected to
// PORT (a JACK MIDI input such as "fluidsynth:midi_00") when one is named.
//
// Timing: each message is written at its own frame. send() turns the message's device time
// into JACK time (microseconds on JACK's clock, from an offset to CLOCK_MONOTONIC taken at
// every send, so the two clocks can never drift apart) and queues it on a lock-free ring;
// the process callback takes the messages whose time falls in the cycle and writes each at
// the frame its time maps to through the cycle's filtered times. The driver hands a message
// over when it falls due, so its time is always a little in the past by then: everything
// plays a fixed latency behind its device time, one period (the frames of the cycle that is
// running when the message is due) plus a margin for the hand-off's wake-up, and so lands on
// its exact frame. A message from MIDI IN goes without the margin: it is handed over within
// microseconds of coming in, and a keyboard's delay is what a player hears; one that misses
// its cycle by those microseconds plays at the next cycle's first frame, late by no more than
// them. With a virtual clock, device time has nothing to do with real time and messages play
// on receipt, behind the same latency.

#include "platform/mpu401/byte_ring.h"
#include "platform/mpu401/jack_client.h"
#include "platform/mpu401/report.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/port_silence.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <thread>

namespace mpu401 {
namespace {

constexpr const char* CLIENT_NAME = "tarnelio";
constexpr const char* PORT_NAME = "midi_out";
// The hand-off thread wakes within tens of microseconds of a message's due time; 1 ms
// covers that with room to spare.
constexpr jack_time_t HANDOFF_MARGIN_US = 1000;
constexpr size_t RING_BYTES = 1 << 16;
// A message bigger than this (a huge system-exclusive dump) cannot be one JACK MIDI event.
constexpr size_t MAX_MESSAGE_BYTES = RING_BYTES / 4;
// send() waits this long for room on the ring before it gives up on a stalled server.
constexpr auto RING_WAIT_LIMIT = std::chrono::seconds(2);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(1);
// close() waits for the closing messages at most this long past their time, and once cut
// short (a stop signal) only for a few periods more: enough for a running server to pass
// them on, so a synth behind it does not keep sounding.
constexpr auto CLOSE_WAIT_LIMIT = std::chrono::seconds(2);
constexpr auto CUT_WAIT_LIMIT = std::chrono::milliseconds(50);

// The JACK time (us) of a CLOCK_MONOTONIC instant.
jack_time_t jack_time_of(int64_t monotonic_ns) {
    const int64_t offset_ns = jack::clock_offset_ns();
    return static_cast<jack_time_t>(std::max<int64_t>((monotonic_ns + offset_ns) / 1000, 0));
}

// What precedes each message's bytes on the ring.
struct ring_entry {
    jack_time_t time_us;  // the device time on JACK's clock, with the margin, before the period
    uint32_t size;
};

struct jack_sink : sink {
    sink_context context;
    std::string destination;  // the port connected at the open; empty: none
    byte_ring ring{RING_BYTES};  // filled by send, read by the callback
    jack_port_t* port = nullptr;
    // Counts for close(): messages queued (send side only), messages the callback has
    // written, and cycles it has finished.
    uint64_t queued = 0;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<bool> server_gone{false};
    std::atomic<bool> dropped_unwritable{false};
    std::atomic<bool> cut{false};
    bool said_too_big = false;
    bool said_stalled = false;
    jack_time_t last_time_us = 0;
    jack_client_t* handle = nullptr;  // the callback's copy, set before activation
    jack::client_ptr client;  // last: closed first, while what the callback uses is still there

    void send(const midi_message& message) override {
        if (message.bytes.empty()) return;
        const jack_time_t time_us = context.virtual_clock
                                        ? jack_get_time()
                                        : jack_time_of(context.open_instant_ns + message.due_ns);
        queue(time_us + (message.thru ? 0 : HANDOFF_MARGIN_US), message.bytes.data(),
              message.bytes.size());
    }

    void close() override {
        if (!client) return;
        // After everything queued so far, and no earlier than now.
        const jack_time_t time_us = std::max(last_time_us, jack_get_time() + HANDOFF_MARGIN_US);
        for (const short_message& message : port_silence()) {
            queue(time_us, message.data(), message.size());
        }
        if (!wait_written(time_us) && !server_gone.load())
            report_sink_failure(*this, "jack: JACK is not taking MIDI messages; what the sink still holds is dropped");
        // The callback stops before the handle goes.
        jack_deactivate(handle);
        client.reset();
    }

    void queue(jack_time_t time_us, const uint8_t* bytes, size_t size) {
        if (server_gone.load()) {
            say_server_gone();
            return;
        }
        if (dropped_unwritable.exchange(false)) say_too_big();
        if (size > MAX_MESSAGE_BYTES) {
            say_too_big();
            return;
        }
        const size_t need = sizeof(ring_entry) + size;
        const auto give_up = std::chrono::steady_clock::now() + RING_WAIT_LIMIT;
        while (ring.room() < need) {
            if (server_gone.load() || cut.load() || std::chrono::steady_clock::now() > give_up) {
                if (!said_stalled)
                    report("jack: JACK is not taking MIDI messages; dropping");
                said_stalled = true;
                return;
            }
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
        // Stamps never go backwards on the ring: the callback takes messages in order.
        last_time_us = std::max(last_time_us, time_us);
        const ring_entry entry{last_time_us, static_cast<uint32_t>(size)};
        ring.put(&entry, sizeof entry, bytes, size);
        ++queued;
    }

    // Said by the shutdown callback as soon as the server has gone, and kept as a failure.
    void say_server_gone() {
        report_sink_failure(*this, "jack: the JACK server has gone; MIDI messages are dropped");
    }

    void cut_short() override { cut.store(true); }

    // The port named at the open is no longer connected: unregistered, or its client gone.
    bool gone() const override {
        return server_gone.load() || (!destination.empty() && jack_port_connected(port) == 0);
    }

    void say_too_big() {
        if (!said_too_big)
            report("jack: a MIDI message too large for one JACK MIDI event was dropped");
        said_too_big = true;
    }

    // The closing messages count as played once the cycle that wrote them and the next one
    // have finished: by then every client reading our port has had them. False when they
    // were not.
    bool wait_written(jack_time_t last_us) {
        const jack_time_t now_us = jack_get_time();
        auto limit = std::chrono::steady_clock::now() + CLOSE_WAIT_LIMIT +
                     std::chrono::microseconds(last_us > now_us ? last_us - now_us : 0);
        bool cut_seen = false;
        std::optional<uint64_t> cycle_at_written;
        while (!server_gone.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (!cut_seen && cut.load()) {
                cut_seen = true;
                limit = std::min(limit, now + CUT_WAIT_LIMIT);
            }
            if (now >= limit) return false;
            if (!cycle_at_written && written.load() == queued) cycle_at_written = cycles.load();
            if (cycle_at_written && cycles.load() >= *cycle_at_written + 2) return true;
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
        return false;
    }

    // Realtime thread: no locks, no allocation.
    int process(jack_nframes_t frame_count) {
        void* buffer = jack_port_get_buffer(port, frame_count);
        jack_midi_clear_buffer(buffer);
        jack_nframes_t cycle_frame;
        jack_time_t cycle_us;
        jack_time_t next_cycle_us;
        float period_us;
        if (jack_get_cycle_times(handle, &cycle_frame, &cycle_us, &next_cycle_us, &period_us) !=
                0 ||
            next_cycle_us <= cycle_us) {
            cycles.fetch_add(1);
            return 0;
        }
        // JACK's filtered times for this cycle's first frame and the next cycle's.
        const double us_per_frame = double(next_cycle_us - cycle_us) / frame_count;
        const double latency_us = frame_count * us_per_frame;
        jack_nframes_t last_offset = 0;
        while (ring.readable() >= sizeof(ring_entry)) {
            ring_entry entry;
            ring.peek(0, &entry, sizeof entry);
            // The first frame at or after the message's time; a late one goes first.
            const double frames_ahead =
                std::ceil((double(entry.time_us) + latency_us - double(cycle_us)) / us_per_frame);
            if (frames_ahead >= frame_count) break;
            const jack_nframes_t offset = std::max(
                frames_ahead > 0 ? static_cast<jack_nframes_t>(frames_ahead) : 0, last_offset);
            jack_midi_data_t* slot = jack_midi_event_reserve(buffer, offset, entry.size);
            if (slot == nullptr) {
                // A full buffer waits for the next cycle; a message that does not fit an
                // empty one never will.
                if (jack_midi_get_event_count(buffer) > 0) break;
                dropped_unwritable.store(true);
            } else {
                ring.peek(sizeof entry, slot, entry.size);
                last_offset = offset;
            }
            ring.take(sizeof entry + entry.size);
            written.fetch_add(1);
        }
        cycles.fetch_add(1);
        return 0;
    }
};

int process_callback(jack_nframes_t frame_count, void* self) {
    return static_cast<jack_sink*>(self)->process(frame_count);
}

void shutdown_callback(void* self) {
    auto* sink = static_cast<jack_sink*>(self);
    sink->server_gone.store(true);
    sink->say_server_gone();
}

std::unique_ptr<sink> open_jack(const std::string& destination, const sink_context& context,
                                std::string& error) {
    auto result = std::make_unique<jack_sink>();
    result->context = context;
    result->destination = destination;
    jack::client_ptr client = jack::open_client(CLIENT_NAME, error);
    if (!client) return nullptr;
    result->port = jack::register_midi_port(client.get(), PORT_NAME, JackPortIsOutput, error);
    if (result->port == nullptr) return nullptr;
    jack_set_process_callback(client.get(), process_callback, result.get());
    jack_on_shutdown(client.get(), shutdown_callback, result.get());
    result->handle = client.get();
    result->client = std::move(client);
    if (jack_activate(result->client.get()) != 0) {
        error = "cannot activate the JACK client";
        return nullptr;
    }
    if (!destination.empty() &&
        !jack::connect_ports(result->client.get(), jack_port_name(result->port), destination,
                             "input", error))
        return nullptr;
    return result;
}

}  // namespace

extern const sink_kind jack_sink_kind = {
    "jack", "jack[:PORT]", "a JACK MIDI output port tarnelio:midi_out, connected to PORT if given",
    open_jack, nullptr};

}  // namespace mpu401
