/*
 * Opens the ALSA sequencer, makes a client's port and connects it to another, and walks the
 * sequencer's clients and ports to find or list them. A caller opens a handle, creates its port on
 * it and passes both to connect_port, while port_names and list_ports each open a short-lived
 * handle of their own. Failures come back as a null pointer, -1 or false with the reason in error,
 * which is left untouched on success.
 */
#include "platform/mpu401/alsa_client.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace mpu401::alsa {
namespace {

// ALSA prints its own report of every failure (a missing /dev/snd/seq among them) on
// standard error; each failure here is said once, in our words, instead.
void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// The handler belongs to alsa-lib as a whole, not to one sequencer handle, so it is set once per
// process however many handles are opened, from whichever thread comes first.
void install_quiet_alsa_errors() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa_error); });
}

// The port whose client and port names, joined by ':', are name.
bool find_named_port(snd_seq_t* seq, const std::string& name, snd_seq_addr_t& address) {
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    // The alloca macros take these records from this function's stack: they are zeroed, need no
    // free, and must not outlive the call.
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The queries look for the next id above the one in the record, so -1 starts before client 0,
    // and a negative result ends the walk.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const std::string client_name = snd_seq_client_info_get_name(client);
        // Tests a prefix instead of cutting name at its first ':', because a client's name may
        // hold one itself: "A:B:C" finds port "C" of client "A:B". A client that matches here but
        // has no such port doesn't end the search, as another may bear the same name.
        if (!name.starts_with(client_name + ":")) continue;
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        // The port record needs its client set and its port put back to -1 for each client, or the
        // walk would go on from the last port of the client before.
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            if (client_name + ":" + snd_seq_port_info_get_name(port) != name) continue;
            address.client = static_cast<unsigned char>(snd_seq_port_info_get_client(port));
            address.port = static_cast<unsigned char>(snd_seq_port_info_get_port(port));
            return true;
        }
    }
    return false;
}

}  // namespace

seq_ptr open_sequencer(int mode, int flags, std::string& error) {
    // Must come before snd_seq_open, whose own failure would otherwise be printed by ALSA.
    install_quiet_alsa_errors();
    snd_seq_t* seq = nullptr;
    const int result = snd_seq_open(&seq, "default", mode, flags);
    if (result < 0) {
        error = "cannot open ALSA sequencer: " + std::string(snd_strerror(result));
        if (result == -ENOENT) error += " (no /dev/snd/seq: load the snd-seq kernel module)";
        return nullptr;
    }
    // Ownership passes to seq_ptr only here, after success, so seq_closer runs on handles that did
    // open.
    return seq_ptr(seq);
}

int create_port(snd_seq_t* seq, const char* client_name, const char* port_name,
                unsigned capabilities, std::string& error) {
    snd_seq_set_client_name(seq, client_name);
    const int port = snd_seq_create_simple_port(
        seq, port_name, capabilities, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // Port numbers start at 0, so only a negative result is a failure.
    if (port < 0) {
        error = "cannot create an ALSA sequencer port: " + std::string(snd_strerror(port));
        return -1;
    }
    return port;
}

midi_event_ptr make_midi_event(size_t bytes, const char* what, std::string& error) {
    snd_midi_event_t* coder = nullptr;
    // bytes is the size of the coder's internal buffer, fixed for its lifetime.
    const int made = snd_midi_event_new(bytes, &coder);
    if (made < 0) {
        error = "cannot make an ALSA MIDI " + std::string(what) + ": " + snd_strerror(made);
        return nullptr;
    }
    return midi_event_ptr(coder);
}

bool connect_port(snd_seq_t* seq, int port, const std::string& name, direction way,
                  std::string& error, snd_seq_addr_t* connected_address) {
    const bool from = way == direction::from;
    snd_seq_addr_t address{};
    // The full "CLIENT NAME:PORT NAME" is tried first, and ALSA's parser gets what it doesn't
    // match, such as "20:0" or a client's name alone. A parsed number needn't belong to a port
    // that exists; that shows at the connection below.
    const int parsed =
        find_named_port(seq, name, address) ? 0 : snd_seq_parse_address(seq, &address, name.c_str());
    if (parsed < 0) {
        error = std::string("no ALSA sequencer ") + (from ? "sender " : "destination ") + name +
                ": " + snd_strerror(parsed) + " (TARNELIO_MIDI_OUT=help lists them)";
        return false;
    }
    const int connected = from ? snd_seq_connect_from(seq, port, address.client, address.port)
                               : snd_seq_connect_to(seq, port, address.client, address.port);
    if (connected < 0) {
        error = std::string(from ? "cannot connect from ALSA sender " : "cannot connect to ALSA destination ") +
                name + ": " + snd_strerror(connected);
        return false;
    }
    if (connected_address) *connected_address = address;
    return true;
}

std::vector<std::string> port_names(int mode, unsigned wanted, const char* own_client) {
    std::vector<std::string> names;
    std::string error;
    const seq_ptr seq = open_sequencer(mode, 0, error);
    if (!seq) return names;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq.get(), client) >= 0) {
        const std::string client_name = snd_seq_client_info_get_name(client);
        // Compares names, not client ids, so every client called own_client is passed over, not
        // just the caller's.
        if (client_name == own_client) continue;
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq.get(), port) >= 0) {
            const unsigned capability = snd_seq_port_info_get_capability(port);
            // All the wanted bits must be present, not just one: with READ and SUBS_READ wanted
            // (0x01 | 0x20 = 0x21), a port that has READ alone gives 0x01 and is skipped.
            // NO_EXPORT marks ports that ask not to be connected from outside.
            if ((capability & wanted) != wanted || (capability & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
            names.push_back(client_name + ":" + snd_seq_port_info_get_name(port));
        }
    }
    return names;
}

void list_ports(std::ostream& out, int mode, unsigned wanted, const char* what,
                const char* usage, const char* none_reason) {
    std::string error;
    const seq_ptr seq = open_sequencer(mode, 0, error);
    if (!seq) {
        out << "  " << what << ": none; " << error << '\n';
        return;
    }
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    bool any = false;
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq.get(), client) >= 0) {
        const int client_id = snd_seq_client_info_get_client(client);
        snd_seq_port_info_set_client(port, client_id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq.get(), port) >= 0) {
            if ((snd_seq_port_info_get_capability(port) & wanted) != wanted) continue;
            if (snd_seq_port_info_get_capability(port) & SND_SEQ_PORT_CAP_NO_EXPORT) continue;
            // The heading waits for the first port that passes, so that an empty list gets the
            // "none" line at the end instead of a heading with nothing below it.
            if (!any) out << "  " << what << " (" << usage << "):\n";
            any = true;
            char line[128];
            // The client's name is both padded and cut to 32 characters, which keeps the port
            // names in one column.
            std::snprintf(line, sizeof line, "    %3d:%-3d  %-32.32s %s\n", client_id,
                          snd_seq_port_info_get_port(port), snd_seq_client_info_get_name(client),
                          snd_seq_port_info_get_name(port));
            out << line;
        }
    }
    if (!any) out << "  " << what << ": none (" << none_reason << ")\n";
}

}  // namespace mpu401::alsa
