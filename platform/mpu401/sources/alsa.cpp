// in=alsa[:SENDER], an ALSA sequencer client "Tarnelio" with the input port "MIDI IN" that a
// keyboard's port (or any sender) is subscribed to; SENDER ("20:0", or a client name such as
// "USB Keyboard") is connected at open. The client is the sink's namesake but a client of
// its own, so that reading and writing never share a sequencer handle across threads.
//
// Events are turned back into MIDI bytes (with every status byte) and come in at the
// instant they were read.

#include "platform/mpu401/report.h"
#include "platform/mpu401/source.h"
#include "platform/os/os.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace mpu401 {
namespace {

constexpr const char* CLIENT_NAME = "Tarnelio";
constexpr const char* PORT_NAME = "MIDI IN";
// The decoder's room for one event: a system exclusive comes in events of at most the
// sender's encoder buffer, which rarely passes a few hundred bytes; a longer one is cut.
constexpr size_t DECODE_BYTES = 4096;

int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ALSA prints its own report of every failure on standard error; each is said here once, in
// our words, instead.
void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void install_quiet_alsa_errors() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa_error); });
}

struct seq_closer {
    void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
using seq_ptr = std::unique_ptr<snd_seq_t, seq_closer>;

struct decoder_freer {
    void operator()(snd_midi_event_t* decoder) const { snd_midi_event_free(decoder); }
};
using decoder_ptr = std::unique_ptr<snd_midi_event_t, decoder_freer>;

seq_ptr open_sequencer(std::string& error) {
    install_quiet_alsa_errors();
    snd_seq_t* seq = nullptr;
    const int result = snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
    if (result < 0) {
        error = "cannot open ALSA sequencer: " + std::string(snd_strerror(result));
        if (result == -ENOENT) error += " (no /dev/snd/seq: load the snd-seq kernel module)";
        return nullptr;
    }
    return seq_ptr(seq);
}

struct alsa_source : source {
    seq_ptr seq;
    decoder_ptr decoder;
    int wake = -1;  // an eventfd, posted to stop the thread
    source_context context;
    std::thread reader;
    bool said_overrun = false;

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
                const int64_t at_ns = monotonic_now_ns();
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
    result->seq = open_sequencer(error);
    if (!result->seq) return nullptr;
    snd_seq_t* seq = result->seq.get();
    snd_seq_set_client_name(seq, CLIENT_NAME);
    const int port = snd_seq_create_simple_port(
        seq, PORT_NAME, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        error = "cannot create an ALSA sequencer port: " + std::string(snd_strerror(port));
        return nullptr;
    }
    snd_midi_event_t* decoder = nullptr;
    const int made = snd_midi_event_new(DECODE_BYTES, &decoder);
    if (made < 0) {
        error = "cannot make an ALSA MIDI decoder: " + std::string(snd_strerror(made));
        return nullptr;
    }
    result->decoder.reset(decoder);
    // Every message with its status byte: running status is the device core's to follow.
    snd_midi_event_no_status(decoder, 1);
    if (!sender.empty()) {
        snd_seq_addr_t address{};
        const int parsed = snd_seq_parse_address(seq, &address, sender.c_str());
        if (parsed < 0) {
            error = "no ALSA sequencer sender " + sender + ": " + snd_strerror(parsed) +
                    " (TARNELIO_MIDI_OUT=help lists them)";
            return nullptr;
        }
        const int connected = snd_seq_connect_from(seq, port, address.client, address.port);
        if (connected < 0) {
            error = "cannot connect from ALSA sender " + sender + ": " + snd_strerror(connected);
            return nullptr;
        }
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
    std::string error;
    const seq_ptr seq = open_sequencer(error);
    if (!seq) {
        out << "  ALSA senders: none; " << error << '\n';
        return;
    }
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    constexpr unsigned WANTED = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    bool any = false;
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq.get(), client) >= 0) {
        const int client_id = snd_seq_client_info_get_client(client);
        snd_seq_port_info_set_client(port, client_id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq.get(), port) >= 0) {
            if ((snd_seq_port_info_get_capability(port) & WANTED) != WANTED) continue;
            if (snd_seq_port_info_get_capability(port) & SND_SEQ_PORT_CAP_NO_EXPORT) continue;
            if (!any) out << "  ALSA senders (in=alsa:CLIENT:PORT or in=alsa:NAME):\n";
            any = true;
            char line[128];
            std::snprintf(line, sizeof line, "    %3d:%-3d  %-32.32s %s\n", client_id,
                          snd_seq_port_info_get_port(port), snd_seq_client_info_get_name(client),
                          snd_seq_port_info_get_name(port));
            out << line;
        }
    }
    if (!any) out << "  ALSA senders: none (the sequencer has no port to read from)\n";
}

}  // namespace

extern const source_kind alsa_source_kind = {
    "alsa", "alsa[:SENDER]",
    "an ALSA sequencer client Tarnelio with a MIDI IN port, connected from SENDER if given",
    open_alsa, list_alsa};

}  // namespace mpu401
