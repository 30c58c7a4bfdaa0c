// in=jack[:PORT], a JACK client "tarnelio-in" with the MIDI input port "midi_in", connected
// from PORT (a JACK MIDI output such as "a2j:USB Keyboard [20] (capture): MIDI 1") when one
// is named. The sink's client keeps the name "tarnelio"; two clients keep the process
// callbacks apart.
//
// Each event comes in at the time of its own frame (JACK's filtered time of the cycle, plus
// its offset), so thru to a sink that plays stamps keeps the keyboard's timing to the frame.
// The process callback only copies events onto a lock-free ring and wakes the source's
// thread, which hands them to the device.

#include "platform/mpu401/byte_ring.h"
#include "platform/mpu401/jack_client.h"
#include "platform/mpu401/report.h"
#include "platform/mpu401/source.h"
#include "platform/os/os.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mpu401 {
namespace {

constexpr const char* CLIENT_NAME = "tarnelio-in";
constexpr const char* PORT_NAME = "midi_in";
constexpr size_t RING_BYTES = 1 << 16;

struct ring_entry {
    jack_time_t time_us;  // the event's frame on JACK's clock
    uint32_t size;
};

struct jack_source : source {
    source_context context;
    byte_ring ring{RING_BYTES};  // filled by the callback, read by the thread
    jack_port_t* port = nullptr;
    jack_client_t* handle = nullptr;  // the callback's copy, set before activation
    // Bumped by the callback after it queued events (and by the destructor to stop); the
    // thread waits on it (a futex wake: no lock on JACK's thread).
    std::atomic<uint32_t> posted{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> lost{false};  // the ring was full: events were dropped
    std::atomic<bool> server_gone{false};
    std::string sender;  // the port connected from at the open; empty: none
    bool said_lost = false;
    std::thread reader;
    jack::client_ptr client;  // last: closed first, while what the callback uses is still there

    ~jack_source() override {
        if (client) jack_deactivate(client.get());
        stopping.store(true);
        posted.fetch_add(1);
        posted.notify_one();
        if (reader.joinable()) reader.join();
    }

    bool gone() const override {
        return server_gone.load() || (!sender.empty() && jack_port_connected(port) == 0);
    }

    // JACK's thread: no locks, no allocation.
    int process(jack_nframes_t frame_count) {
        void* buffer = jack_port_get_buffer(port, frame_count);
        const uint32_t count = jack_midi_get_event_count(buffer);
        if (count == 0) return 0;
        const jack_nframes_t cycle_frame = jack_last_frame_time(handle);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            const ring_entry entry{jack_frames_to_time(handle, cycle_frame + event.time),
                                   static_cast<uint32_t>(event.size)};
            if (ring.room() < sizeof entry + event.size) {
                lost.store(true);
                continue;
            }
            ring.put(&entry, sizeof entry, event.buffer, event.size);
        }
        posted.fetch_add(1, std::memory_order_release);
        posted.notify_one();
        return 0;
    }

    void run() {
        std::vector<uint8_t> bytes;
        uint32_t seen = 0;
        while (!stopping.load()) {
            posted.wait(seen, std::memory_order_acquire);
            seen = posted.load(std::memory_order_acquire);
            if (lost.exchange(false) && !said_lost) {
                report("jack: MIDI IN came faster than it was read; some of it was lost");
                said_lost = true;
            }
            if (ring.readable() < sizeof(ring_entry)) continue;
            const int64_t offset_ns = jack::clock_offset_ns();
            while (ring.readable() >= sizeof(ring_entry)) {
                ring_entry entry;
                ring.peek(0, &entry, sizeof entry);
                bytes.resize(entry.size);
                ring.peek(sizeof entry, bytes.data(), entry.size);
                ring.take(sizeof entry + entry.size);
                const int64_t at_ns = static_cast<int64_t>(entry.time_us) * 1000 - offset_ns;
                context.deliver(bytes.data(), bytes.size(), at_ns);
            }
        }
    }
};

int process_callback(jack_nframes_t frame_count, void* self) {
    return static_cast<jack_source*>(self)->process(frame_count);
}

void shutdown_callback(void* self) {
    static_cast<jack_source*>(self)->server_gone.store(true);
    report("jack: the JACK server has gone; MIDI IN has ended");
}

std::unique_ptr<source> open_jack(const std::string& sender, const source_context& context,
                                  std::string& error) {
    auto result = std::make_unique<jack_source>();
    result->context = context;
    result->sender = sender;
    jack::client_ptr client = jack::open_client(CLIENT_NAME, error);
    if (!client) return nullptr;
    result->port = jack::register_midi_port(client.get(), PORT_NAME, JackPortIsInput, error);
    if (result->port == nullptr) return nullptr;
    jack_set_process_callback(client.get(), process_callback, result.get());
    jack_on_shutdown(client.get(), shutdown_callback, result.get());
    result->handle = client.get();
    jack_source* running = result.get();
    result->reader = std::thread([running] {
        // A key's delay to MIDI OUT is this thread's wake-up, as a song's is the clock's.
        DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0);
        running->run();
    });
    result->client = std::move(client);
    if (jack_activate(result->client.get()) != 0) {
        error = "cannot activate the JACK client";
        return nullptr;
    }
    if (!sender.empty() && !jack::connect_ports(result->client.get(), sender,
                                                jack_port_name(result->port), "output", error))
        return nullptr;
    return result;
}

}  // namespace

extern const source_kind jack_source_kind = {
    "jack", "jack[:PORT]", "a JACK MIDI input port tarnelio-in:midi_in, connected from PORT if given",
    open_jack, nullptr};

}  // namespace mpu401
