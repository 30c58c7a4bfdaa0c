// alsa[:DEST], an ALSA sequencer client "Tarnelio" with one output port that other clients
// subscribe to, as other players' ports are; DEST ("128:0", or a client name such as
// "FLUID Synth") is connected at open.
//
// Timing: events go out direct, at once, when the driver hands a message over, which is at
// its device time. A sequencer queue would only help behind a latency (an event stamped in
// the past is delivered at once, like a direct one), and its timer is another clock to keep
// in step with CLOCK_MONOTONIC; direct delivery keeps this sink as punctual as the driver's
// hand-off, which is tens of microseconds.
//
// The client is non-blocking: a subscriber that stops reading fills its pool, and an event
// then waits for room (delaying only this sink) until the sink is cut short; after that
// what the far end cannot take at once is dropped.

#include "platform/mpu401/alsa_client.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/port_silence.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace mpu401 {
namespace {

constexpr const char* CLIENT_NAME = "Tarnelio";
constexpr const char* PORT_NAME = "MIDI OUT";
// Long system-exclusive messages leave the encoder in events of this many bytes each,
// which receivers join up again.
constexpr int ENCODER_BUFFER_BYTES = 256;
constexpr uint8_t STATUS_BIT = 0x80;

struct alsa_sink : sink {
    alsa::seq_ptr seq;
    alsa::midi_event_ptr encoder;
    int port = -1;
    std::optional<snd_seq_addr_t> destination;  // the port connected at the open
    int wake = -1;  // an eventfd, posted by cut_short to end a wait for room
    std::atomic<bool> cut{false};
    bool said_failure = false;
    bool said_dropped = false;

    ~alsa_sink() override {
        if (wake >= 0) ::close(wake);
    }

    void cut_short() override {
        cut.store(true);
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    void send(const midi_message& message) override {
        send_bytes(message.bytes.data(), message.bytes.size());
    }

    // The port connected at the open has gone (its device unplugged, its program ended). A
    // query of the kernel's, on a handle of its own: the sink's is the hand-off thread's.
    bool gone() const override {
        if (!destination) return false;
        std::string error;
        const alsa::seq_ptr query = alsa::open_sequencer(SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK, error);
        if (!query) return false;
        snd_seq_port_info_t* info;
        snd_seq_port_info_alloca(&info);
        return snd_seq_get_any_port_info(query.get(), destination->client, destination->port, info) < 0;
    }

    void close() override {
        for (const short_message& message : port_silence()) {
            send_bytes(message.data(), message.size());
        }
        // Direct events are never buffered, so this only flushes what a future change
        // might queue; non-blocking, it never waits.
        snd_seq_drain_output(seq.get());
    }

    // Sends one event, waiting for room in the receivers' pools until cut short.
    int output(snd_seq_event_t* event) {
        for (;;) {
            const int result = snd_seq_event_output_direct(seq.get(), event);
            if (result != -EAGAIN) return result;
            if (cut.load() || !wait_for_room()) {
                if (!said_dropped)
                    report_sink_failure(*this, "alsa: the receiver is not taking MIDI events; what the sink still holds is dropped");
                said_dropped = true;
                return 0;
            }
        }
    }

    // False when woken by cut_short.
    bool wait_for_room() {
        const int count = snd_seq_poll_descriptors_count(seq.get(), POLLOUT);
        std::vector<pollfd> ready(static_cast<size_t>(std::max(count, 0)) + 1);
        const int filled =
            std::max(snd_seq_poll_descriptors(seq.get(), ready.data(), std::max(count, 0), POLLOUT), 0);
        ready[filled] = {wake, POLLIN, 0};
        while (::poll(ready.data(), filled + 1, -1) < 0) {
            if (errno != EINTR) return true;
        }
        return ready[filled].revents == 0;
    }

    // A message that starts with a status byte starts the encoder afresh, so one cut short
    // never swallows the next; one without (running status) goes on from the last.
    void send_bytes(const uint8_t* bytes, size_t count) {
        if (count > 0 && (bytes[0] & STATUS_BIT) != 0) snd_midi_event_reset_encode(encoder.get());
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        for (size_t i = 0; i < count; ++i) {
            if (snd_midi_event_encode_byte(encoder.get(), bytes[i], &event) != 1) continue;
            snd_seq_ev_set_source(&event, port);
            snd_seq_ev_set_subs(&event);
            snd_seq_ev_set_direct(&event);
            const int result = output(&event);
            if (result < 0 && !said_failure) {
                report_sink_failure(*this, std::string("alsa: cannot send a MIDI event: ") + snd_strerror(result));
                said_failure = true;
            }
            snd_seq_ev_clear(&event);
        }
    }
};

std::unique_ptr<sink> open_alsa(const std::string& destination, const sink_context&,
                                std::string& error) {
    auto result = std::make_unique<alsa_sink>();
    result->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (result->wake < 0) {
        error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    result->seq = alsa::open_sequencer(SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK, error);
    if (!result->seq) return nullptr;
    snd_seq_t* seq = result->seq.get();
    result->port = alsa::create_port(seq, CLIENT_NAME, PORT_NAME,
                                     SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, error);
    if (result->port < 0) return nullptr;
    result->encoder = alsa::make_midi_event(ENCODER_BUFFER_BYTES, "encoder", error);
    if (!result->encoder) return nullptr;
    if (!destination.empty()) {
        snd_seq_addr_t connected{};
        if (!alsa::connect_port(seq, result->port, destination, alsa::direction::to, error, &connected))
            return nullptr;
        result->destination = connected;
    }
    return result;
}

// The ports a player can send to, as aplaymidi -l shows them.
void list_alsa(std::ostream& out) {
    alsa::list_ports(out, SND_SEQ_OPEN_OUTPUT, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                     "ALSA destinations", "alsa:CLIENT:PORT or alsa:NAME",
                     "the sequencer has no port to send to");
}

}  // namespace

extern const sink_kind alsa_sink_kind = {
    "alsa", "alsa[:DEST]",
    "an ALSA sequencer client Tarnelio, connected to DEST (CLIENT:PORT or a client name) if given",
    open_alsa, list_alsa};

}  // namespace mpu401
