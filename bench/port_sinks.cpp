// Timing of the port sinks, as the driver uses them: each message is handed to send() when
// it falls due on CLOCK_MONOTONIC, from a thread of its own.
//
// jack: 500 messages at varied intervals through the jack sink into a JACK client of this
// program's, against a `jackd -d dummy -r 48000 -p 256` it starts and stops itself. Each
// message's frame is turned back into system time through a least-squares line over the
// server's cycle times; the fixed latency (the median lag) is reported and taken out of the
// errors. Prints `jack_sink: messages=N max_err_us=A p99_err_us=B latency_us=C
// handoff_max_us=D`, D being how late the sending thread got to a message at worst (beyond
// the sink's 1 ms margin, that lateness shows in the errors).
//
// rawmidi: a 9,375-byte system-exclusive message into a FIFO, read as fast as it comes.
// Prints `rawmidi_sysex: bytes=N seconds=S bytes_per_s=R` (the wire carries 3,125).

#include "platform/mpu401/sink.h"
#include "tests/mpu401/jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int MESSAGES = 500;
constexpr int SAMPLE_RATE = 48000;
constexpr size_t SYSEX_BYTES = 9375;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_type::now().time_since_epoch())
        .count();
}

bool on_path(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A MIDI input that keeps the frame of every event and the times of every cycle.
struct probe {
    static constexpr size_t CYCLES = 1 << 16;
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::vector<jack_nframes_t> event_frames = std::vector<jack_nframes_t>(MESSAGES + 64);
    std::atomic<size_t> events{0};
    std::vector<std::pair<jack_nframes_t, jack_time_t>> cycles =
        std::vector<std::pair<jack_nframes_t, jack_time_t>>(CYCLES);
    std::atomic<size_t> cycle_count{0};

    static int process(jack_nframes_t frames, void* self_) {
        auto* self = static_cast<probe*>(self_);
        jack_nframes_t first;
        jack_time_t start_us, next_us;
        float period_us;
        if (jack_get_cycle_times(self->client, &first, &start_us, &next_us, &period_us) != 0) {
            return 0;
        }
        const size_t c = self->cycle_count.load(std::memory_order_relaxed);
        if (c < CYCLES) {
            self->cycles[c] = {first, start_us};
            self->cycle_count.store(c + 1, std::memory_order_release);
        }
        void* buffer = jack_port_get_buffer(self->port, frames);
        for (uint32_t i = 0; i < jack_midi_get_event_count(buffer); ++i) {
            jack_midi_event_t event;
            const size_t e = self->events.load(std::memory_order_relaxed);
            if (jack_midi_event_get(&event, buffer, i) != 0 || e == self->event_frames.size()) {
                continue;
            }
            self->event_frames[e] = first + event.time;
            self->events.store(e + 1, std::memory_order_release);
        }
        return 0;
    }

    // JACK time (us) of a frame, from a least-squares line through the cycle start times.
    std::pair<double, double> line() const {
        const size_t n = cycle_count.load(std::memory_order_acquire);
        double sf = 0, st = 0, sff = 0, sft = 0;
        for (size_t i = 0; i < n; ++i) {
            const double f = double(int32_t(cycles[i].first - cycles[0].first));
            const double t = double(cycles[i].second);
            sf += f;
            st += t;
            sff += f * f;
            sft += f * t;
        }
        const double slope = (n * sft - sf * st) / (n * sff - sf * sf);
        return {(st - slope * sf) / n, slope};
    }
};

void jack_bench() {
    if (!on_path("jackd") || !on_path("jack_wait")) {
        std::printf("jack_sink: skipped: jackd not installed (Debian package jackd2)\n");
        return;
    }
    const std::string server = "tarnelio-bench-" + std::to_string(getpid());
    const std::string log = (std::filesystem::temp_directory_path() / (server + ".log")).string();
    jacktest::server jackd;
    std::string why;
    if (!jackd.start(server, SAMPLE_RATE, 256, log, why)) {
        std::printf("jack_sink: failed: %s\n", why.c_str());
        return;
    }
    const std::string wait_command = "jack_wait -s " + server + " -w -t 10 >/dev/null 2>&1";
    if (std::system(wait_command.c_str()) != 0) {
        std::printf("jack_sink: failed: jackd -d dummy did not start (see %s)\n", log.c_str());
        return;
    }
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);

    probe in;
    jack_status_t status;
    in.client = jack_client_open("bench", JackNoStartServer, &status);
    in.port = in.client ? jack_port_register(in.client, "in", JACK_DEFAULT_MIDI_TYPE,
                                             JackPortIsInput, 0)
                        : nullptr;
    if (!in.port) {
        std::printf("jack_sink: failed: cannot open the measuring client\n");
        return;
    }
    jack_set_process_callback(in.client, probe::process, &in);
    jack_activate(in.client);
    // The server's time filter settles in its first second.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    mpu401::sink_context context;
    context.open_instant_ns = now_ns();
    std::string error;
    auto out = mpu401::find_sink_kind("jack")->open("bench:in", context, error);
    if (!out) {
        std::printf("jack_sink: failed: %s\n", error.c_str());
        jack_client_close(in.client);
        return;
    }
    // Intervals from 0 (chords) to about 13 ms, never a multiple of the period.
    std::vector<int64_t> due_ns;
    int64_t due = 50'000'000;
    for (int i = 0; i < MESSAGES; ++i) {
        due_ns.push_back(due);
        due += (i % 7 == 0) ? 0 : 137'000 * ((i * 37) % 97);
    }
    std::vector<double> handoff_us;
    for (int i = 0; i < MESSAGES; ++i) {
        const int64_t due_at_ns = context.open_instant_ns + due_ns[i];
        std::this_thread::sleep_until(clock_type::time_point(std::chrono::nanoseconds(due_at_ns)));
        handoff_us.push_back(double(now_ns() - due_at_ns) / 1000);
        out->send({due_ns[i], {0x90, uint8_t(i % 128), 100}});
    }
    std::sort(handoff_us.begin(), handoff_us.end());
    out->close();
    out.reset();

    const size_t got = std::min<size_t>(in.events.load(), MESSAGES);
    const auto [intercept_us, us_per_frame] = in.line();
    const int64_t jack_offset_ns = int64_t(jack_get_time()) * 1000 - now_ns();
    std::vector<double> lag_us;
    for (size_t i = 0; i < got; ++i) {
        const double played_us =
            intercept_us + double(int32_t(in.event_frames[i] - in.cycles[0].first)) * us_per_frame;
        const double due_us = double(context.open_instant_ns + due_ns[i] + jack_offset_ns) / 1000;
        lag_us.push_back(played_us - due_us);
    }
    jack_client_close(in.client);
    if (got < size_t(MESSAGES)) {
        std::printf("jack_sink: failed: %zu of %d messages arrived\n", got, MESSAGES);
        return;
    }
    std::vector<double> sorted = lag_us;
    std::sort(sorted.begin(), sorted.end());
    const double latency_us = sorted[sorted.size() / 2];
    std::vector<double> errors;
    for (double lag : lag_us) errors.push_back(std::abs(lag - latency_us));
    std::sort(errors.begin(), errors.end());
    std::printf(
        "jack_sink: messages=%zu max_err_us=%.1f p99_err_us=%.1f latency_us=%.0f "
        "handoff_max_us=%.0f\n",
        got, errors.back(), errors[errors.size() * 99 / 100], latency_us, handoff_us.back());
}

void rawmidi_bench() {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("tarnelio-bench-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(folder);
    const std::string fifo = folder + "/midi";
    mkfifo(fifo.c_str(), 0600);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::string error;
    auto out = mpu401::find_sink_kind("rawmidi")->open(fifo, mpu401::sink_context{}, error);
    if (!out) {
        std::printf("rawmidi_sysex: failed: %s\n", error.c_str());
        return;
    }
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
    size_t received = 0;
    std::thread drain([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0) received += size_t(n);
    });
    mpu401::midi_message sysex{0, {0xF0, 0x7D}};
    while (sysex.bytes.size() < SYSEX_BYTES - 1) sysex.bytes.push_back(sysex.bytes.size() % 0x80);
    sysex.bytes.push_back(0xF7);
    const auto start = clock_type::now();
    out->send(sysex);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    out->close();
    out.reset();
    drain.join();
    ::close(reader);
    std::filesystem::remove_all(folder);
    std::printf("rawmidi_sysex: bytes=%zu seconds=%.3f bytes_per_s=%.0f received=%zu\n",
                SYSEX_BYTES, seconds, SYSEX_BYTES / seconds, received);
}

}  // namespace

int main() {
    jack_bench();
    rawmidi_bench();
    return 0;
}
