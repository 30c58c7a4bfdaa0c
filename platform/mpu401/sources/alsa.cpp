// in=alsa[:SENDER], an ALSA sequencer client "Tarnelio" with the input port "MIDI IN" that a
// keyboard's port (or any sender) is subscribed to; SENDER ("20:0", or a client name such as
// "USB Keyboard") is connected at open. The client is the sink's namesake but a client of
// its own, so that reading and writing never share a sequencer handle across threads.
//
// Events are turned back into MIDI bytes (with every status byte) and come in at the
// instant they were read.

#include "platform/mpu401/alsa_client.h"
#include "platform/mpu401/report.h"
#include "platform/mpu401/source.h"
#include "platform/os/os.h"
#include "platform/os/monotonic.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace mpu401 {
namespace {

constexpr const char* CLIENT_NAME = "Tarnelio";
constexpr const char* PORT_NAME = "MIDI IN";
// The decoder's room for one event: a system exclusive comes in events of at most the
// sender's encoder buffer, which rarely passes a few hundred bytes; a longer one is cut.
constexpr size_t DECODE_BYTES = 4096;

struct alsa_source : source {
    alsa::seq_ptr seq;
    alsa::midi_event_ptr decoder;
    int wake = -1;  // an eventfd, posted to stop the thread
    source_context context;
    std::thread reader;
    bool said_overrun = false;
    std::optional<snd_seq_addr_t> sender;  // the port connected from at the open

    // The sender's port has gone; asked on a handle of its own, as the thread reads on seq.
    bool gone() const override {
        if (!sender) return false;
        std::string error;
        const alsa::seq_ptr query = alsa::open_sequencer(SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK, error);
        if (!query) return false;
        snd_seq_port_info_t* info;
        snd_seq_port_info_alloca(&info);
        return snd_seq_get_any_port_info(query.get(), sender->client, sender->port, info) < 0;
    }

    ~alsa_source() override {
        if (reader.joinable()) {
            const uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
            reader.join();
        }
        if (wake >= 0) ::close(wake);
    }

    void run() {
        const int count = std::max(snd_seq_poll_descriptors_count(seq.get(), POLLIN), 0);
        std::vector<pollfd> ready(static_cast<size_t>(count) + 1);
        const int filled = std::max(snd_seq_poll_descriptors(seq.get(), ready.data(), count, POLLIN), 0);
        ready[filled] = {wake, POLLIN, 0};
        std::vector<uint8_t> bytes(DECODE_BYTES);
        for (;;) {
            if (::poll(ready.data(), filled + 1, -1) < 0) {
                if (errno == EINTR) continue;
                report(std::string("alsa: cannot wait for MIDI IN: ") + std::strerror(errno));
                return;
            }
            if (ready[filled].revents != 0) return;
            for (;;) {
                snd_seq_event_t* event = nullptr;
                const int result = snd_seq_event_input(seq.get(), &event);
                if (result == -EAGAIN) break;
                if (result == -ENOSPC) {
                    // The kernel's input pool overflowed: some events are lost, the rest go on.
                    if (!said_overrun)
                        report("alsa: MIDI IN came faster than it was read; some of it was lost");
                    said_overrun = true;
                    continue;
                }
                if (result < 0) break;
                const int64_t at_ns = os::monotonic_ns();
                const long size = snd_midi_event_decode(decoder.get(), bytes.data(),
                                                        static_cast<long>(bytes.size()), event);
                if (size > 0) context.deliver(bytes.data(), static_cast<size_t>(size), at_ns);
            }
        }
    }
};

std::unique_ptr<source> open_alsa(const std::string& sender, const source_context& context,
                                  std::string& error) {
    auto result = std::make_unique<alsa_source>();
    result->context = context;
    result->seq = alsa::open_sequencer(SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK, error);
    if (!result->seq) return nullptr;
    snd_seq_t* seq = result->seq.get();
    const int port = alsa::create_port(seq, CLIENT_NAME, PORT_NAME,
                                       SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE, error);
    if (port < 0) return nullptr;
    result->decoder = alsa::make_midi_event(DECODE_BYTES, "decoder", error);
    if (!result->decoder) return nullptr;
    // Every message with its status byte: running status is the device core's to follow.
    snd_midi_event_no_status(result->decoder.get(), 1);
    if (!sender.empty()) {
        snd_seq_addr_t connected{};
        if (!alsa::connect_port(seq, port, sender, alsa::direction::from, error, &connected)) return nullptr;
        result->sender = connected;
    }
    result->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (result->wake < 0) {
        error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    alsa_source* running = result.get();
    result->reader = std::thread([running] {
        // A key's delay to MIDI OUT is this thread's wake-up, as a song's is the clock's.
        DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0);
        running->run();
    });
    return result;
}

// The ports MIDI IN can be connected from, as arecordmidi -l shows them.
void list_alsa(std::ostream& out) {
    alsa::list_ports(out, SND_SEQ_OPEN_INPUT, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                     "ALSA senders", "in=alsa:CLIENT:PORT or in=alsa:NAME",
                     "the sequencer has no port to read from");
}

}  // namespace

extern const source_kind alsa_source_kind = {
    "alsa", "alsa[:SENDER]",
    "an ALSA sequencer client Tarnelio with a MIDI IN port, connected from SENDER if given",
    open_alsa, list_alsa};

}  // namespace mpu401
