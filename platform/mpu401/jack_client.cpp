#include "platform/mpu401/jack_client.h"

#include "platform/mpu401/report.h"
#include "platform/os/monotonic.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace mpu401::jack {
namespace {

// JACK's clock is read between two readings of CLOCK_MONOTONIC; a pair that a preemption
// has pulled apart is read again, as it would put the offset out by however long the
// thread was away.
constexpr int64_t CLOCK_PAIR_LIMIT_NS = 10'000;
constexpr int CLOCK_PAIR_ATTEMPTS = 8;

// libjack reports every failed connection attempt on standard error; while a client opens,
// its messages are kept back (the open failure says it in one line), afterwards they pass.
// The handlers are process-wide and another user of libjack may have set its own, so each
// open sets them again.
std::atomic<bool> jack_messages_quiet{false};

void forward_jack_error(const char* message) {
    if (!jack_messages_quiet.load()) report(std::string("JACK: ") + message);
}

void drop_jack_info(const char*) {}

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

}  // namespace

client_ptr open_client(const char* name, std::string& error) {
    jack_set_error_function(forward_jack_error);
    jack_set_info_function(drop_jack_info);
    jack_status_t status{};
    jack_messages_quiet.store(true);
    client_ptr client(jack_client_open(name, JackNoStartServer, &status));
    jack_messages_quiet.store(false);
    if (!client) error = "cannot connect to JACK server: " + describe_open_failure(status);
    return client;
}

jack_port_t* register_midi_port(jack_client_t* client, const char* name, unsigned long flags,
                                std::string& error) {
    jack_port_t* port = jack_port_register(client, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (port == nullptr) error = "cannot register the JACK MIDI port " + std::string(name);
    return port;
}

bool connect_ports(jack_client_t* client, const std::string& from, const std::string& to,
                   const char* other_side, std::string& error) {
    const int failed = jack_connect(client, from.c_str(), to.c_str());
    if (failed == 0 || failed == EEXIST) return true;
    error = "cannot connect JACK port " + from + " to " + to + " (is it a JACK MIDI " +
            other_side + "?)";
    return false;
}

int64_t clock_offset_ns() {
    int64_t offset_ns = 0;
    for (int attempt = 0; attempt < CLOCK_PAIR_ATTEMPTS; ++attempt) {
        const int64_t before_ns = os::monotonic_ns();
        const int64_t jack_ns = static_cast<int64_t>(jack_get_time()) * 1000;
        const int64_t after_ns = os::monotonic_ns();
        offset_ns = jack_ns - (before_ns + after_ns) / 2;
        if (after_ns - before_ns < CLOCK_PAIR_LIMIT_NS) break;
    }
    return offset_ns;
}

}  // namespace mpu401::jack
