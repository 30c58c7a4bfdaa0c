#pragma once
// What the jack sink and the jack MIDI IN source share: opening a client of their own on
// the running server (never starting one), its MIDI port and connection, and JACK's clock
// against CLOCK_MONOTONIC. Each failure is said in one line in error.

#include <jack/jack.h>

#include <cstdint>
#include <memory>
#include <string>

namespace mpu401::jack {

struct client_closer {
    void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using client_ptr = std::unique_ptr<jack_client_t, client_closer>;

// libjack's own messages stay quiet while the client opens; afterwards its errors are
// reported as "JACK: ...".
client_ptr open_client(const char* name, std::string& error);

// flags: JackPortIsInput or JackPortIsOutput.
jack_port_t* register_midi_port(jack_client_t* client, const char* name, unsigned long flags,
                                std::string& error);

// Connects port from to port to; other_side says what the far port must be ("input" or
// "output") when it cannot be done. A connection already there counts as made.
bool connect_ports(jack_client_t* client, const std::string& from, const std::string& to,
                   const char* other_side, std::string& error);

// JACK's clock less CLOCK_MONOTONIC, in ns; read at every use so the two never drift.
int64_t clock_offset_ns();

}  // namespace mpu401::jack
