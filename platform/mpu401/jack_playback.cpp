/*
 * Links the audio outputs of the JACK clients that match a pattern to the server's physical
 * playback ports, through a client of its own that closes on return.
 */
#include "platform/mpu401/jack_playback.h"

#include "platform/mpu401/jack_client.h"

#include <map>
#include <memory>
#include <vector>

namespace mpu401::jack {
namespace {

struct port_list_deleter {
    void operator()(const char** names) const { jack_free(names); }
};
using port_list = std::unique_ptr<const char*, port_list_deleter>;

// A null list, which JACK returns when nothing matches, gives an empty vector; names are copied
// before the list is freed.
std::vector<std::string> port_names(jack_client_t* client, const char* pattern, unsigned long flags) {
    port_list names(jack_get_ports(client, pattern, JACK_DEFAULT_AUDIO_TYPE, flags));
    std::vector<std::string> result;
    for (const char** name = names.get(); name && *name; ++name) result.emplace_back(*name);
    return result;
}

}  // namespace

int connect_to_playback(const std::string& client_pattern, std::string& error) {
    client_ptr client = open_client("tarnelio-connect", error);
    if (!client) return -1;
    const std::vector<std::string> playback =
        port_names(client.get(), nullptr, JackPortIsPhysical | JackPortIsInput);
    // Also keeps the modulo below from dividing by zero.
    if (playback.empty()) {
        error = "the JACK server has no playback ports";
        return -1;
    }
    // Each client's ports in turn, counted from its first.
    std::map<std::string, size_t> next_of_client;
    int connected = 0;
    for (const std::string& name : port_names(client.get(), client_pattern.c_str(), JackPortIsOutput)) {
        const std::string owner = name.substr(0, name.find(':'));
        // Counted before the skips, so a connected port keeps its place: with two playback ports,
        // outputs 0, 1, 2 go to 0, 1, 0.
        const size_t index = next_of_client[owner]++;
        jack_port_t* port = jack_port_by_name(client.get(), name.c_str());
        if (port == nullptr || jack_port_connected(port) > 0) continue;
        if (jack_connect(client.get(), name.c_str(), playback[index % playback.size()].c_str()) == 0)
            ++connected;
    }
    // 0 is no error: error stays untouched even if a jack_connect failed.
    return connected;
}

}  // namespace mpu401::jack
