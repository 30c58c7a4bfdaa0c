#pragma once
// What the alsa sink and the alsa MIDI IN source share: a sequencer handle of their own
// (ALSA's own reports on standard error kept quiet), its client and one port, the
// connection to a port named at open, a MIDI encoder or decoder, and the listing of the
// ports that could be named. Each failure is said in one line in error.

#include <alsa/asoundlib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace mpu401::alsa {

struct seq_closer {
    void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
using seq_ptr = std::unique_ptr<snd_seq_t, seq_closer>;

struct midi_event_freer {
    void operator()(snd_midi_event_t* coder) const { snd_midi_event_free(coder); }
};
using midi_event_ptr = std::unique_ptr<snd_midi_event_t, midi_event_freer>;

// mode: SND_SEQ_OPEN_INPUT or SND_SEQ_OPEN_OUTPUT; flags: 0 or SND_SEQ_NONBLOCK.
seq_ptr open_sequencer(int mode, int flags, std::string& error);

// Names the client and makes its port with these capabilities; the port, or -1.
int create_port(snd_seq_t* seq, const char* client_name, const char* port_name,
                unsigned capabilities, std::string& error);

// what: "encoder" or "decoder".
midi_event_ptr make_midi_event(size_t bytes, const char* what, std::string& error);

// Subscribes the port to the port named ("20:0", a client's name, or "CLIENT NAME:PORT NAME"
// as port_names gives it, which finds a port again after a replug) as a sender to it
// (from) or as a destination of it (to).
enum class direction { from, to };
// The port connected goes to *connected when given.
bool connect_port(snd_seq_t* seq, int port, const std::string& name, direction way,
                  std::string& error, snd_seq_addr_t* connected = nullptr);

// "CLIENT NAME:PORT NAME" of each port with the wanted capabilities, those of clients named
// own_client left out; empty when the sequencer cannot be opened.
std::vector<std::string> port_names(int mode, unsigned wanted, const char* own_client);

// The ports with the wanted capabilities, one a line, as aplaymidi -l and arecordmidi -l
// show them; what ("ALSA senders") heads the list, usage says how to name one, and
// none_reason why the list is empty.
void list_ports(std::ostream& out, int mode, unsigned wanted, const char* what,
                const char* usage, const char* none_reason);

}  // namespace mpu401::alsa
