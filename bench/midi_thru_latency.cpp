// The delay from MIDI IN to MIDI OUT through the software MPU-401's thru, on the real clock.
//
// jack: a JACK dummy server (jackd -d dummy -r 48000 -p PERIOD, started here, as key_latency
//   does) for each of the periods 16, 32, 64 and 256 frames (`midi_thru_latency FRAMES`
//   takes one period alone), with a client of this program's, "keys": its output feeds
//   in=jack, and the jack sink's output comes back to its input. Per note-on:
//   - round: from the frame it left "keys" at to the frame it came back at. JACK MIDI moves
//     by whole periods: an event written in one cycle is read in that cycle and can go out
//     in the next one at the earliest, and the jack sink plays a message from MIDI IN one
//     period after it came in, so this is one period whenever the device passes the event on
//     within a period. What a low-latency setup (32 frames or fewer at 48 kHz) gives here is
//     the figure to hold against the target of 1 ms;
//   - device: from the moment the cycle that wrote the event ran (on CLOCK_MONOTONIC) to the
//     moment MIDI OUT hands the message to a sink, i.e. the source's process callback, its
//     thread, the device core and the hand-off together. (The event's frame time, which the
//     device stamps it with, lies before that by however late the dummy driver's cycle woke:
//     hundreds of microseconds at the smallest periods.)
// synth: the same keyboard (claves on channel 10) into the synth sink on FluidSynth's jack
//   driver (latency=10, at 64 frames), whose audio comes back to "keys": from the frame the
//   note-on left to the first frame of its sound above -60 dBFS, against the synth's own
//   latency (its notes play that long after their stamp, a thru note's stamp being the frame
//   it came in at); the target is that latency plus 2 ms.
// fifo: in=rawmidi from one FIFO, the rawmidi sink into another, both read and written by
//   this program: from the write of a note-on to its read at the far end.
//
// The JACK figures count frames of the dummy driver, whose clock is the machine's: a cycle
// that JACK skipped (an xrun, frequent on a busy machine) takes its events with it, and a
// note that never came back is counted apart.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/fluid_synth.h"
#include "platform/os/os.h"
#include "tests/mpu401/jack_server.h"
#include "tests/mpu401/wav_reader.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int PRESSES = 400;
constexpr int SAMPLE_RATE = 48000;
constexpr int PERIODS_FRAMES[] = {16, 32, 64, 256};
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

// lost: the notes that never came back (a cycle JACK skipped takes its events with it).
void print_figures(const char* label, std::vector<double> us, int lost = 0) {
    if (us.empty()) {
        std::printf("midi_thru_latency: %s: nothing came through\n", label);
        return;
    }
    std::sort(us.begin(), us.end());
    std::printf("midi_thru_latency: %s p50_us=%.0f p99_us=%.0f max_us=%.0f (%zu notes, %d lost)\n",
                label, us[us.size() / 2], us[us.size() * 99 / 100], us.back(), us.size(), lost);
}

bool open_device(HFILE& hf, const std::string& config) {
    setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
    ULONG action = 0;
    return DosOpen("MPU401", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr) == NO_ERROR;
}

// ---------------------------------------------------------------------------------------

// "keys": writes one message at frame 0 of the cycle after arm(), and keeps the frame of
// the first note-on that comes back and, with audio inputs, of the first sound after it.
struct keys_client {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* audio[2] = {nullptr, nullptr};
    uint8_t channel = 0;
    uint8_t key = KEY;
    std::atomic<int> pending{0};  // 0 none, else the status byte to send
    std::atomic<jack_nframes_t> sent_frame{0};
    std::atomic<jack_time_t> sent_us{0};  // when the cycle that wrote it ran, on JACK's clock
    std::atomic<jack_nframes_t> back_frame{0};
    std::atomic<bool> came_back{false};
    // Audio: frames of quiet in a row, and the first frame at or above the threshold after
    // the last note-on.
    std::atomic<uint32_t> quiet_frames{0};
    std::atomic<bool> listening{false};
    std::atomic<jack_nframes_t> sound_frame{0};
    std::atomic<bool> sounded{false};

    int cycle(jack_nframes_t frames) {
        void* out_buffer = jack_port_get_buffer(out, frames);
        jack_midi_clear_buffer(out_buffer);
        const jack_nframes_t first = jack_last_frame_time(client);
        if (const int status = pending.exchange(0)) {
            const uint8_t message[3] = {uint8_t(status | channel), key,
                                        status == NOTE_ON ? VELOCITY : uint8_t(0)};
            jack_midi_event_write(out_buffer, 0, message, sizeof message);
            sent_frame.store(first);
            sent_us.store(jack_get_time());
            if (status == NOTE_ON && audio[0]) listening.store(true);
        }
        if (in) {
            void* in_buffer = jack_port_get_buffer(in, frames);
            const uint32_t count = jack_midi_get_event_count(in_buffer);
            for (uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, in_buffer, i) != 0 || event.size != 3) continue;
                if (event.buffer[0] == (NOTE_ON | channel) && event.buffer[2] != 0 && !came_back.load()) {
                    back_frame.store(first + event.time);
                    came_back.store(true);
                }
            }
        }
        if (audio[0]) listen(frames, first);
        return 0;
    }

    void listen(jack_nframes_t frames, jack_nframes_t first) {
        const auto* left = static_cast<const float*>(jack_port_get_buffer(audio[0], frames));
        const auto* right = static_cast<const float*>(jack_port_get_buffer(audio[1], frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            if (std::max(std::fabs(left[i]), std::fabs(right[i])) < wavreader::ONSET_THRESHOLD) {
                quiet_frames.fetch_add(1);
                continue;
            }
            quiet_frames.store(0);
            if (listening.exchange(false)) {
                sound_frame.store(first + i);
                sounded.store(true);
            }
        }
    }
};

// A dummy server and "keys" on it, or the reason there is none.
struct jack_bench {
    jacktest::server server;
    std::string log;
    std::optional<jacktest::scoped_env> default_server;
    keys_client keys;

    bool start(const char* what, int period_frames, bool midi_back, bool audio_in) {
        std::string why;
        const std::string name = "tarnelio-thru-bench-" + std::to_string(getpid());
        log = (std::filesystem::temp_directory_path() / (name + ".log")).string();
        if (!server.start(name, SAMPLE_RATE, period_frames, log, why)) {
            std::printf("midi_thru_latency: %s: skipped, %s\n", what, why.c_str());
            return false;
        }
        default_server.emplace("JACK_DEFAULT_SERVER", name);
        keys.client = server.open_client("keys", std::chrono::seconds(10));
        if (!keys.client) {
            std::printf("midi_thru_latency: %s: the server did not come up (%s)\n", what,
                        jacktest::log_says(log, "Too many servers already active")
                            ? "too many JACK servers already run on this machine"
                            : log.c_str());
            return false;
        }
        keys.out = jack_port_register(keys.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (midi_back)
            keys.in = jack_port_register(keys.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (audio_in) {
            keys.audio[0] = jack_port_register(keys.client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            keys.audio[1] = jack_port_register(keys.client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        }
        jack_set_process_callback(
            keys.client,
            [](jack_nframes_t frames, void* self) { return static_cast<keys_client*>(self)->cycle(frames); },
            &keys);
        jack_activate(keys.client);
        return true;
    }
    ~jack_bench() {
        if (keys.client) jack_client_close(keys.client);
    }
    // The note-on "keys" sends next, and then its note-off once the note-on has been seen.
    void press() { keys.pending.store(NOTE_ON); }
    void release() {
        keys.pending.store(NOTE_OFF);
        wait_for([&] { return keys.pending.load() == 0; });
    }
};

void measure_jack(int period_frames) {
    char what[64];
    std::snprintf(what, sizeof what, "jack period=%d", period_frames);
    jack_bench bench;
    if (!bench.start(what, period_frames, true, false)) return;
    keys_client& keys = bench.keys;
    HFILE hf = 0;
    if (!open_device(hf, "jack:keys:in,arrivals,in=jack:keys:out")) {
        std::printf("midi_thru_latency: %s: the device did not open\n", what);
        return;
    }
    const double us_per_frame = 1e6 / jack_get_sample_rate(keys.client);
    std::vector<double> device_us, round_us;
    int lost = 0;
    for (int i = 0; i < PRESSES; ++i) {
        const int64_t before = note_on_out_ns.load();
        keys.came_back.store(false);
        bench.press();
        if (!wait_for([&] { return keys.came_back.load() && note_on_out_ns.load() != before; })) {
            ++lost;
            bench.release();
            continue;
        }
        // JACK's clock against CLOCK_MONOTONIC, read now, for the event's frame time.
        const int64_t offset_ns = int64_t(jack_get_time()) * 1000 - now_ns();
        const int64_t in_ns = int64_t(keys.sent_us.load()) * 1000 - offset_ns;
        device_us.push_back((note_on_out_ns.load() - in_ns) / 1e3);
        round_us.push_back(int32_t(keys.back_frame.load() - keys.sent_frame.load()) * us_per_frame);
        bench.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // not in step with the period
    }
    DosClose(hf);
    char label[160];
    std::snprintf(label, sizeof label, "%s frames (%.0f us at %d Hz): round", what,
                  period_frames * us_per_frame, SAMPLE_RATE);
    print_figures(label, round_us, lost);
    std::snprintf(label, sizeof label, "%s frames: device", what);
    print_figures(label, device_us, lost);
}

constexpr uint8_t DRUMS = 9, CLAVES = 75;

// How many frames the claves take to rise above the detector's threshold from the block
// boundary at which FluidSynth starts them (with the sink's settings, after a warm-up note:
// a voice's first use starts softer).
bool rise_frames(double rate, int64_t& rise) {
    std::string error;
    const std::string soundfont = mpu401::find_soundfont("", mpu401::known_soundfonts(), error);
    mpu401::synth_options options;
    options.reverb = options.chorus = false;
    mpu401::fluid_settings_ptr settings = mpu401::make_synth_settings(rate, options);
    mpu401::fluid_synth_ptr synth =
        soundfont.empty() ? nullptr : mpu401::make_synth(settings.get(), soundfont, error);
    if (!synth) {
        std::printf("midi_thru_latency: synth: skipped, %s\n", error.c_str());
        return false;
    }
    constexpr int64_t BOUNDARY = 400 * mpu401::SYNTH_BLOCK_FRAMES;
    wavreader::wav_audio audio;
    mpu401::midi_input_state input;
    std::vector<float> left(mpu401::SYNTH_BLOCK_FRAMES), right(mpu401::SYNTH_BLOCK_FRAMES);
    for (int64_t frame = 0; frame < BOUNDARY * 2; frame += mpu401::SYNTH_BLOCK_FRAMES) {
        if (frame == 0 || frame == BOUNDARY)
            mpu401::play_midi_message(synth.get(), {uint8_t(NOTE_ON | DRUMS), CLAVES, VELOCITY}, input);
        mpu401::render_frames(synth.get(), mpu401::SYNTH_BLOCK_FRAMES, left.data(), right.data());
        audio.left.insert(audio.left.end(), left.begin(), left.end());
        audio.right.insert(audio.right.end(), right.begin(), right.end());
    }
    const auto onsets = wavreader::find_onsets(audio, static_cast<size_t>(rate) / 20);
    if (onsets.size() != 2) {
        std::printf("midi_thru_latency: synth: cannot find the claves' rise\n");
        return false;
    }
    rise = onsets[1] - BOUNDARY;
    return true;
}

void measure_synth() {
    constexpr int PERIOD_FRAMES = 64;
    constexpr int LATENCY_MS = 10;
    constexpr int NOTES = 100;
    int64_t rise = 0;
    if (!rise_frames(SAMPLE_RATE, rise)) return;
    jack_bench bench;
    if (!bench.start("synth", PERIOD_FRAMES, false, true)) return;
    keys_client& keys = bench.keys;
    keys.channel = DRUMS;
    keys.key = CLAVES;
    HFILE hf = 0;
    const std::string config = "synth,in=jack:keys:out,audio=jack,latency=" + std::to_string(LATENCY_MS) +
                               ",reverb=off,chorus=off";
    if (!open_device(hf, config)) {
        std::printf("midi_thru_latency: synth: the device did not open (%s)\n", config.c_str());
        return;
    }
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        connected = jack_connect(keys.client, "tarnelio-synth:left", "keys:left") == 0 &&
                    jack_connect(keys.client, "tarnelio-synth:right", "keys:right") == 0;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!connected) {
        std::printf("midi_thru_latency: synth: cannot connect to tarnelio-synth's ports\n");
        DosClose(hf);
        return;
    }
    // The synth loads in the background, and its audio clock settles in the first seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double us_per_frame = 1e6 / jack_get_sample_rate(keys.client);
    const uint32_t quiet_before = SAMPLE_RATE / 20;  // 50 ms: the last note has died away
    std::vector<double> sound_us;
    int lost = 0;
    for (int i = 0; i < NOTES; ++i) {
        wait_for([&] { return keys.quiet_frames.load() >= quiet_before; }, std::chrono::milliseconds(5000));
        keys.sounded.store(false);
        bench.press();
        if (!wait_for([&] { return keys.sounded.load(); })) {
            ++lost;
            bench.release();
            continue;
        }
        sound_us.push_back((int32_t(keys.sound_frame.load() - keys.sent_frame.load()) - rise) * us_per_frame);
        bench.release();
    }
    DosClose(hf);
    char label[192];
    std::snprintf(label, sizeof label,
                  "synth on jack period=%d frames, latency=%d ms (target %d ms): MIDI IN to sound "
                  "(the claves' rise of %lld frames taken out)",
                  PERIOD_FRAMES, LATENCY_MS, LATENCY_MS + 2, static_cast<long long>(rise));
    print_figures(label, sound_us, lost);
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
    std::vector<int> periods(std::begin(PERIODS_FRAMES), std::end(PERIODS_FRAMES));
    if (argc > 1) periods = {std::atoi(argv[1])};
    if (periods.front() < 16 || periods.front() > 4096) {
        std::fprintf(stderr, "usage: midi_thru_latency [PERIOD_FRAMES, 16 to 4096]\n");
        return 2;
    }
    mpu401::register_sink_kind({"arrivals", "arrivals", "the benchmark's",
                                [](const std::string&, const mpu401::sink_context&,
                                   std::string&) -> std::unique_ptr<mpu401::sink> {
                                    return std::make_unique<arrivals_sink>();
                                },
                                nullptr});
    for (const int period_frames : periods) measure_jack(period_frames);
    measure_synth();
    measure_fifo();
    return 0;
}
