// in=jack[:PORT], a JACK client "tarnelio-in" with the MIDI input port "midi_in", connected
// from PORT (a JACK MIDI output such as "a2j:USB Keyboard [20] (capture): MIDI 1") when one
// is named. The sink's client keeps the name "tarnelio"; two clients keep the process
// callbacks apart.
//
// Each event comes in at the time of its own frame (JACK's filtered time of the cycle, plus
// its offset), so thru to a sink that plays stamps keeps the keyboard's timing to the frame.
// The process callback only copies events onto a lock-free ring and wakes the source's
// thread, which hands them to the device.

#include "platform/mpu401/report.h"
#include "platform/mpu401/source.h"
#include "platform/os/os.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace mpu401 {
namespace {

constexpr const char* CLIENT_NAME = "tarnelio-in";
constexpr const char* PORT_NAME = "midi_in";
constexpr size_t RING_BYTES = 1 << 16;
// A JACK clock reading is taken between two readings of CLOCK_MONOTONIC; a pair that a
// preemption pulled apart is read again.
constexpr int64_t CLOCK_PAIR_LIMIT_NS = 10'000;
constexpr int CLOCK_PAIR_ATTEMPTS = 8;

int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// JACK's clock less CLOCK_MONOTONIC, in ns; read at every delivery so they never drift.
int64_t jack_clock_offset_ns() {
    int64_t offset_ns = 0;
    for (int attempt = 0; attempt < CLOCK_PAIR_ATTEMPTS; ++attempt) {
        const int64_t before_ns = monotonic_now_ns();
        const int64_t jack_ns = static_cast<int64_t>(jack_get_time()) * 1000;
        const int64_t after_ns = monotonic_now_ns();
        offset_ns = jack_ns - (before_ns + after_ns) / 2;
        if (after_ns - before_ns < CLOCK_PAIR_LIMIT_NS) break;
    }
    return offset_ns;
}

// Single producer (the process callback), single consumer (the source's thread). The
// running totals are published with release stores, so the bytes behind them are visible to
// the other side without a lock.
class byte_ring {
public:
    explicit byte_ring(size_t capacity) : bytes_(capacity) {}

    size_t room() const {
        return bytes_.size() -
               (written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }
    size_t readable() const {
        return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }
    void put(const void* head, size_t head_size, const void* body, size_t body_size) {
        const size_t at = written_.load(std::memory_order_relaxed);
        copy_in(at, static_cast<const uint8_t*>(head), head_size);
        copy_in(at + head_size, static_cast<const uint8_t*>(body), body_size);
        written_.store(at + head_size + body_size, std::memory_order_release);
    }
    void peek(size_t offset, void* out, size_t count) const {
        const size_t at = read_.load(std::memory_order_relaxed) + offset;
        auto* target = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < count; ++i) target[i] = bytes_[(at + i) % bytes_.size()];
    }
    void take(size_t count) {
        read_.store(read_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

private:
    void copy_in(size_t at, const uint8_t* data, size_t count) {
        for (size_t i = 0; i < count; ++i) bytes_[(at + i) % bytes_.size()] = data[i];
    }

    std::vector<uint8_t> bytes_;
    std::atomic<size_t> written_{0};
    std::atomic<size_t> read_{0};
};

struct ring_entry {
    jack_time_t time_us;  // the event's frame on JACK's clock
    uint32_t size;
};

struct client_closer {
    void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using client_ptr = std::unique_ptr<jack_client_t, client_closer>;

struct jack_source : source {
    source_context context;
    byte_ring ring{RING_BYTES};
    jack_port_t* port = nullptr;
    jack_client_t* handle = nullptr;  // the callback's copy, set before activation
    // Bumped by the callback after it queued events (and by the destructor to stop); the
    // thread waits on it (a futex wake: no lock on JACK's thread).
    std::atomic<uint32_t> posted{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> lost{false};  // the ring was full: events were dropped
    bool said_lost = false;
    std::thread reader;
    client_ptr client;  // last: closed first, while what the callback uses is still there

    ~jack_source() override {
        if (client) jack_deactivate(client.get());
        stopping.store(true);
        posted.fetch_add(1);
        posted.notify_one();
        if (reader.joinable()) reader.join();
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
            const int64_t offset_ns = jack_clock_offset_ns();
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

void shutdown_callback(void*) {
    report("jack: the JACK server has gone; MIDI IN has ended");
}

std::string describe_open_failure(jack_status_t status) {
    if (status & JackServerFailed) {
        const char* server = std::getenv("JACK_DEFAULT_SERVER");
        return std::string("no JACK server") + (server ? std::string(" named ") + server : "") +
               " is running (start one with jackd or qjackctl)";
    }
    if (status & JackVersionError) return "the server speaks another protocol version";
    if (status & JackShmFailure) return "cannot reach the server's shared memory";
    if (status & JackInitFailure) return "the server refused the client";
    char text[32];
    std::snprintf(text, sizeof text, "JACK status 0x%x", static_cast<unsigned>(status));
    return text;
}

// libjack reports every failed connection attempt on standard error; while the source
// opens they are kept back (the open failure says it in one line), afterwards they pass.
// The handlers are process-wide, as the jack sink's are: whichever opened last set them.
std::atomic<bool> jack_messages_quiet{false};

void forward_jack_error(const char* message) {
    if (!jack_messages_quiet.load()) report(std::string("JACK: ") + message);
}

void drop_jack_info(const char*) {}

std::unique_ptr<source> open_jack(const std::string& sender, const source_context& context,
                                  std::string& error) {
    auto result = std::make_unique<jack_source>();
    result->context = context;
    jack_set_error_function(forward_jack_error);
    jack_set_info_function(drop_jack_info);
    jack_status_t status{};
    jack_messages_quiet.store(true);
    client_ptr client(jack_client_open(CLIENT_NAME, JackNoStartServer, &status));
    jack_messages_quiet.store(false);
    if (!client) {
        error = "cannot connect to JACK server: " + describe_open_failure(status);
        return nullptr;
    }
    result->port =
        jack_port_register(client.get(), PORT_NAME, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (result->port == nullptr) {
        error = "cannot register the JACK MIDI port " + std::string(PORT_NAME);
        return nullptr;
    }
    jack_set_process_callback(client.get(), process_callback, result.get());
    jack_on_shutdown(client.get(), shutdown_callback, nullptr);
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
    if (!sender.empty()) {
        const int failed =
            jack_connect(result->client.get(), sender.c_str(), jack_port_name(result->port));
        if (failed != 0 && failed != EEXIST) {
            error = "cannot connect JACK port " + sender + " to " +
                    std::string(jack_port_name(result->port)) + " (is it a JACK MIDI output?)";
            return nullptr;
        }
    }
    return result;
}

}  // namespace

extern const source_kind jack_source_kind = {
    "jack", "jack[:PORT]", "a JACK MIDI input port tarnelio-in:midi_in, connected from PORT if given",
    open_jack, nullptr};

}  // namespace mpu401
