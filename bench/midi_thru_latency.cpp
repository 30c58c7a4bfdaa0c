// The delay from MIDI IN to MIDI OUT through the software MPU-401's thru, on the real clock.
//
// jack: a JACK dummy server (jackd -d dummy -r 48000 -p 256, started here, as key_latency
//   does; `midi_thru_latency FRAMES` takes another period) with a client of this program's, "keys": its output feeds in=jack, and the jack
//   sink's output comes back to its input. Per note-on:
//   - device: from the event's own frame time (on CLOCK_MONOTONIC) to the moment MIDI OUT
//     hands the message to a sink, i.e. the process callback's wake-up, the source's
//     thread, the device core and the hand-off together;
//   - round: from the frame it left "keys" at to the frame it came back at. The jack sink
//     plays each message at its stamp plus one period plus a 1 ms margin, so this is that
//     fixed latency, on top of which JACK itself adds nothing.
// fifo: in=rawmidi from one FIFO, the rawmidi sink into another, both read and written by
//   this program: from the write of a note-on to its read at the far end.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/sink.h"
#include "platform/os/os.h"
#include "tests/mpu401/jack_server.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int PRESSES = 400;
constexpr int SAMPLE_RATE = 48000;
constexpr int DEFAULT_PERIOD_FRAMES = 256;
constexpr uint8_t NOTE_ON = 0x90;
constexpr uint8_t NOTE_OFF = 0x80;
constexpr uint8_t KEY = 60;
constexpr uint8_t VELOCITY = 100;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename F>
bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// When MIDI OUT last handed a note-on to the "arrivals" sink.
std::atomic<int64_t> note_on_out_ns{0};

struct arrivals_sink : mpu401::sink {
    void send(const mpu401::midi_message& message) override {
        if (message.bytes.size() == 3 && message.bytes[0] == NOTE_ON && message.bytes[2] != 0)
            note_on_out_ns.store(now_ns());
    }
};

void print_figures(const char* label, std::vector<double> us) {
    if (us.empty()) {
        std::printf("midi_thru_latency: %s: nothing came through\n", label);
        return;
    }
    std::sort(us.begin(), us.end());
    std::printf("midi_thru_latency: %s p50_us=%.0f p99_us=%.0f max_us=%.0f (%zu notes)\n", label,
                us[us.size() / 2], us[us.size() * 99 / 100], us.back(), us.size());
}

bool open_device(HFILE& hf, const std::string& config) {
    setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
    ULONG action = 0;
    return DosOpen("MPU401", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr) == NO_ERROR;
}

// ---------------------------------------------------------------------------------------

// "keys": writes one message at frame 0 of the cycle after arm(), and keeps the frame of
// the first note-on that comes back.
struct keys_client {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::atomic<int> pending{0};  // 0 none, else the status byte to send
    std::atomic<jack_nframes_t> sent_frame{0};
    std::atomic<jack_time_t> sent_us{0};
    std::atomic<jack_nframes_t> back_frame{0};
    std::atomic<bool> came_back{false};

    int cycle(jack_nframes_t frames) {
        void* out_buffer = jack_port_get_buffer(out, frames);
        jack_midi_clear_buffer(out_buffer);
        const jack_nframes_t first = jack_last_frame_time(client);
        if (const int status = pending.exchange(0)) {
            const uint8_t message[3] = {uint8_t(status), KEY, status == NOTE_ON ? VELOCITY : uint8_t(0)};
            jack_midi_event_write(out_buffer, 0, message, sizeof message);
            sent_frame.store(first);
            sent_us.store(jack_frames_to_time(client, first));
        }
        void* in_buffer = jack_port_get_buffer(in, frames);
        const uint32_t count = jack_midi_get_event_count(in_buffer);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in_buffer, i) != 0 || event.size != 3) continue;
            if (event.buffer[0] == NOTE_ON && event.buffer[2] != 0 && !came_back.load()) {
                back_frame.store(first + event.time);
                came_back.store(true);
            }
        }
        return 0;
    }
};

void measure_jack(int period_frames) {
    jacktest::server server;
    std::string why;
    const std::string name = "tarnelio-thru-bench-" + std::to_string(getpid());
    const std::string log = (std::filesystem::temp_directory_path() / (name + ".log")).string();
    if (!server.start(name, SAMPLE_RATE, period_frames, log, why)) {
        std::printf("midi_thru_latency: jack: skipped, %s\n", why.c_str());
        return;
    }
    jacktest::scoped_env default_server("JACK_DEFAULT_SERVER", name);
    keys_client keys;
    keys.client = server.open_client("keys", std::chrono::seconds(10));
    if (!keys.client) {
        std::printf("midi_thru_latency: jack: the server did not come up (%s)\n",
                    jacktest::log_says(log, "Too many servers already active")
                        ? "too many JACK servers already run on this machine"
                        : log.c_str());
        return;
    }
    keys.out = jack_port_register(keys.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    keys.in = jack_port_register(keys.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(
        keys.client,
        [](jack_nframes_t frames, void* self) { return static_cast<keys_client*>(self)->cycle(frames); },
        &keys);
    jack_activate(keys.client);

    HFILE hf = 0;
    if (!open_device(hf, "jack:keys:in,arrivals,in=jack:keys:out")) {
        std::printf("midi_thru_latency: jack: the device did not open\n");
        jack_client_close(keys.client);
        return;
    }
    const double us_per_frame = 1e6 / jack_get_sample_rate(keys.client);
    std::vector<double> device_us, round_us;
    int lost = 0;  // a cycle JACK skipped (an xrun) takes its events with it
    for (int i = 0; i < PRESSES; ++i) {
        const int64_t before = note_on_out_ns.load();
        keys.came_back.store(false);
        keys.pending.store(NOTE_ON);
        if (!wait_for([&] { return keys.came_back.load() && note_on_out_ns.load() != before; })) {
            ++lost;
            keys.pending.store(NOTE_OFF);
            wait_for([&] { return keys.pending.load() == 0; });
            continue;
        }
        // JACK's clock against CLOCK_MONOTONIC, read now, for the event's frame time.
        const int64_t offset_ns = int64_t(jack_get_time()) * 1000 - now_ns();
        const int64_t in_ns = int64_t(keys.sent_us.load()) * 1000 - offset_ns;
        device_us.push_back((note_on_out_ns.load() - in_ns) / 1e3);
        round_us.push_back(int32_t(keys.back_frame.load() - keys.sent_frame.load()) * us_per_frame);
        keys.pending.store(NOTE_OFF);
        wait_for([&] { return keys.pending.load() == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // not in step with the period
    }
    DosClose(hf);
    jack_client_close(keys.client);
    if (lost > 0) std::printf("midi_thru_latency: jack: %d of %d notes did not come back\n", lost, PRESSES);
    print_figures("jack device", device_us);
    char label[96];
    std::snprintf(label, sizeof label, "jack round (period %d frames at %d Hz + 1 ms sink margin)",
                  period_frames, SAMPLE_RATE);
    print_figures(label, round_us);
}

// ---------------------------------------------------------------------------------------

void measure_fifo() {
    std::string pattern = (std::filesystem::temp_directory_path() / "thru-bench-XXXXXX").string();
    const std::filesystem::path folder = mkdtemp(pattern.data());
    const std::string in_path = (folder / "in").string();
    const std::string out_path = (folder / "out").string();
    mkfifo(in_path.c_str(), 0600);
    mkfifo(out_path.c_str(), 0600);
    const int out_fd = ::open(out_path.c_str(), O_RDONLY | O_NONBLOCK);
    HFILE hf = 0;
    if (out_fd < 0 || !open_device(hf, "rawmidi:" + out_path + ",in=rawmidi:" + in_path)) {
        std::printf("midi_thru_latency: fifo: the device did not open\n");
        std::filesystem::remove_all(folder);
        return;
    }
    const int in_fd = ::open(in_path.c_str(), O_WRONLY | O_NONBLOCK);
    std::vector<double> us;
    for (int i = 0; i < PRESSES && in_fd >= 0; ++i) {
        for (const uint8_t status : {NOTE_ON, NOTE_OFF}) {
            const uint8_t message[3] = {status, KEY, status == NOTE_ON ? VELOCITY : uint8_t(0)};
            const int64_t written_ns = now_ns();
            if (::write(in_fd, message, sizeof message) != ssize_t(sizeof message)) break;
            size_t got = 0;
            uint8_t buffer[64];
            while (got < sizeof message) {
                pollfd ready{out_fd, POLLIN, 0};
                if (::poll(&ready, 1, 2000) != 1) break;
                const ssize_t n = ::read(out_fd, buffer, sizeof buffer);
                if (n > 0) got += size_t(n);
            }
            if (got < sizeof message) {
                std::printf("midi_thru_latency: fifo: note %d did not come through\n", i);
                i = PRESSES;
                break;
            }
            if (status == NOTE_ON) us.push_back((now_ns() - written_ns) / 1e3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (in_fd >= 0) ::close(in_fd);
    DosClose(hf);
    ::close(out_fd);
    std::filesystem::remove_all(folder);
    print_figures("fifo in to fifo out", us);
}

}  // namespace

int main(int argc, char** argv) {
    const int period_frames = argc > 1 ? std::atoi(argv[1]) : DEFAULT_PERIOD_FRAMES;
    if (period_frames < 16 || period_frames > 4096) {
        std::fprintf(stderr, "usage: midi_thru_latency [PERIOD_FRAMES, 16 to 4096]\n");
        return 2;
    }
    mpu401::register_sink_kind({"arrivals", "arrivals", "the benchmark's",
                                [](const std::string&, const mpu401::sink_context&,
                                   std::string&) -> std::unique_ptr<mpu401::sink> {
                                    return std::make_unique<arrivals_sink>();
                                },
                                nullptr});
    measure_jack(period_frames);
    measure_fifo();
    return 0;
}
