// synth_onsets: how exactly the synth sinks place notes, measured in the audio.
//
// A generated click track (claves on channel 10, 2,000 notes at intervals of 150-450 ms,
// tempo changes every 100 notes, long gaps as timing overflows) is played through the real
// device by a minimal host (DosOpen, virtual clock) into the wav sink, float samples, reverb
// and chorus off. Onsets are found with a -60 dBFS detector whose own delay is calibrated on
// the same note at a block boundary, and compared with each note's device time as the device
// stamped it, read back from an smf capture taken beside the render (1 us resolution, rounded
// down, so a note can only look later than it is, by under a microsecond).
//
// The second line plays the first 200 notes in real time into the synth sink on FluidSynth's
// jack driver, against a `jackd -d dummy -r 48000 -p 64` this program starts and stops,
// recorded by a JACK client of its own; the sink's fixed latency is taken out of the errors.
//
// The offline render runs on one core (the affinity is set before any thread starts), with
// TimGM6mb unless TARNELIO_SOUNDFONT names another. SYNTH_ONSETS_TRACE=1 prints each note's
// error on standard error.

#include "platform/mpu401/sinks/fluid_synth.h"
#include "tests/mpu401/device_host.h"
#include "tests/mpu401/wav_reader.h"
#include "tests/support/smf_file.h"

#include <fluidsynth.h>
#include <jack/jack.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using devicehost::host_event;
namespace fs = std::filesystem;

constexpr const char* DEFAULT_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int NOTES = 2000;
constexpr int REALTIME_NOTES = 200;
constexpr int NOTES_PER_TEMPO = 100;
constexpr uint8_t TEMPOS_BPM[] = {100, 60, 137, 200, 83, 240, 120, 171};
constexpr uint8_t DRUM_ON = 0x99, DRUM_OFF = 0x89, CLAVES = 75, VELOCITY = 100;
constexpr uint32_t NOTE_OFF_TICKS = 4;
constexpr double MIN_GAP_S = 0.150, MAX_GAP_S = 0.450;  // claves ring for 90 ms
constexpr uint32_t TAIL_TICKS = 400;
constexpr double WAV_RATE = 44100.0;
constexpr double JACK_RATE = 48000.0;
constexpr int64_t REALTIME_LATENCY_NS = 10'000'000;  // passed to the sink as latency=10
constexpr size_t QUIET_FRAMES_S_DIV = 20;            // 50 ms of quiet before an onset
constexpr int CALIBRATION_BLOCK = 400;

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The click track: every note an on and an off; the first at device time 0.
std::vector<host_event> click_track(int notes, std::vector<size_t>& note_events) {
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> gap_s(MIN_GAP_S, MAX_GAP_S);
    std::vector<host_event> events;
    uint8_t tempo = TEMPOS_BPM[0];
    for (int i = 0; i < notes; ++i) {
        host_event on{0, {DRUM_ON, CLAVES, VELOCITY}};
        if (i > 0) {
            if (i % NOTES_PER_TEMPO == 0) {
                tempo = TEMPOS_BPM[(i / NOTES_PER_TEMPO) % std::size(TEMPOS_BPM)];
                on.tempo_bpm = tempo;
            }
            const double ticks_per_s = tempo * devicehost::TIMEBASE_PPQ / 60.0;
            on.delay_ticks = static_cast<uint32_t>(gap_s(random) * ticks_per_s) - NOTE_OFF_TICKS;
        }
        note_events.push_back(events.size());
        events.push_back(on);
        events.push_back({NOTE_OFF_TICKS, {DRUM_OFF, CLAVES, 0}});
    }
    return events;
}

// The device times (ns, rounded down to the us) of the note-ons in an smf capture.
bool captured_note_ons(const std::string& path, std::vector<double>& times_ns, std::string& error) {
    for (const auto& message : testsupport::channel_messages(testsupport::smf_read_timed(path, &error)))
        if (message.bytes.size() == 3 && message.bytes[0] == DRUM_ON && message.bytes[2] != 0)
            times_ns.push_back(message.time_us * 1e3);
    return error.empty();
}

struct error_figures {
    size_t notes = 0;
    double max_us = 0, p99_us = 0, min_us = 0;
    size_t early = 0;
};

error_figures figures(std::vector<double> errors_us) {
    error_figures result;
    result.notes = errors_us.size();
    if (errors_us.empty()) return result;
    std::sort(errors_us.begin(), errors_us.end());
    result.min_us = errors_us.front();
    result.max_us = errors_us.back();
    result.p99_us = errors_us[std::min(errors_us.size() - 1, errors_us.size() * 99 / 100)];
    result.early = std::count_if(errors_us.begin(), errors_us.end(), [](double e) { return e < 0; });
    return result;
}

// The detector's own delay at a sample rate: FluidSynth with the same settings the sinks use,
// a warm-up note (a voice's first use starts softer), then the note on a block boundary.
bool detector_delay_frames(double rate, const std::string& soundfont, int64_t& delay) {
    mpu401::synth_options options;
    options.reverb = options.chorus = false;
    mpu401::fluid_settings_ptr settings = mpu401::make_synth_settings(rate, options);
    std::string error;
    mpu401::fluid_synth_ptr synth = mpu401::make_synth(settings.get(), soundfont, error);
    if (!synth) {
        std::fprintf(stderr, "synth_onsets: %s\n", error.c_str());
        return false;
    }
    const int64_t boundary = CALIBRATION_BLOCK * mpu401::SYNTH_BLOCK_FRAMES;
    wavreader::wav_audio audio;
    mpu401::midi_input_state input;
    std::vector<float> left(mpu401::SYNTH_BLOCK_FRAMES), right(mpu401::SYNTH_BLOCK_FRAMES);
    for (int64_t frame = 0; frame < boundary * 2; frame += mpu401::SYNTH_BLOCK_FRAMES) {
        if (frame == 0 || frame == boundary) mpu401::play_midi_message(synth.get(), {DRUM_ON, CLAVES, VELOCITY}, input);
        mpu401::render_frames(synth.get(), mpu401::SYNTH_BLOCK_FRAMES, left.data(), right.data());
        audio.left.insert(audio.left.end(), left.begin(), left.end());
        audio.right.insert(audio.right.end(), right.begin(), right.end());
    }
    auto onsets = wavreader::find_onsets(audio, static_cast<size_t>(rate) / QUIET_FRAMES_S_DIV);
    if (onsets.size() != 2) return false;
    delay = onsets[1] - boundary;
    return true;
}

void offline(const std::string& soundfont) {
    std::vector<size_t> note_events;
    const std::vector<host_event> events = click_track(NOTES, note_events);
    int64_t delay = 0;
    if (!detector_delay_frames(WAV_RATE, soundfont, delay)) {
        std::printf("synth_onsets: failed: cannot calibrate the detector\n");
        return;
    }
    const std::string base = (fs::temp_directory_path() / ("synth_onsets_" + std::to_string(getpid()))).string();
    const std::string path = base + ".wav", capture = base + ".mid";
    const int64_t start_ns = monotonic_ns();
    {
        devicehost::host device;
        std::string error;
        if (device.open("wav:" + path + ",smf:" + capture + ",clock=virtual,wav-format=float,reverb=off,chorus=off") != NO_ERROR ||
            !device.play(events, TEMPOS_BPM[0], TAIL_TICKS, error)) {
            std::printf("synth_onsets: failed: %s\n", error.empty() ? "cannot open the device" : error.c_str());
            return;
        }
    }
    const double render_s = (monotonic_ns() - start_ns) / 1e9;
    wavreader::wav_audio audio;
    std::vector<double> stamps_ns;
    std::string error;
    if (!wavreader::read_wav(path, audio, error) || !captured_note_ons(capture, stamps_ns, error)) {
        std::printf("synth_onsets: failed: %s\n", error.c_str());
        return;
    }
    fs::remove(path);
    fs::remove(capture);
    const double song_s = audio.left.size() / WAV_RATE;
    const auto onsets = wavreader::find_onsets(audio, static_cast<size_t>(WAV_RATE) / QUIET_FRAMES_S_DIV);
    if (onsets.size() != note_events.size() || stamps_ns.size() != note_events.size()) {
        std::printf("synth_onsets: failed: %zu onsets and %zu stamps for %zu notes\n", onsets.size(),
                    stamps_ns.size(), note_events.size());
        return;
    }
    std::vector<double> errors_us;
    for (size_t i = 0; i < onsets.size(); ++i) {
        const double ideal_frames = stamps_ns[i] * WAV_RATE / 1e9;
        errors_us.push_back((onsets[i] - delay - ideal_frames) / WAV_RATE * 1e6);
        if (std::getenv("SYNTH_ONSETS_TRACE")) std::fprintf(stderr, "%zu %.0f\n", i, errors_us.back());
    }
    const error_figures f = figures(errors_us);
    std::printf("synth_onsets: notes=%zu max_err_us=%.0f p99_err_us=%.0f render_speed_x=%.1f\n", f.notes,
                f.max_us, f.p99_us, song_s / render_s);
    std::printf("synth_onsets_detail: early=%zu min_err_us=%.1f detector_delay_frames=%lld song_s=%.1f "
                "render_s=%.2f\n",
                f.early, f.min_us, static_cast<long long>(delay), song_s, render_s);
}

// ---------------------------------------------------------------------------------------
// Real time through JACK

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Records both inputs from the first cycle on, with each cycle's first frame and its time.
struct recorder {
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {nullptr, nullptr};
    std::vector<float> samples[2];
    struct cycle {
        size_t first_sample;
        jack_time_t usecs;
        float period_usecs;
        jack_nframes_t frames;
    };
    std::vector<cycle> cycles;
    std::atomic<size_t> recorded{0};
    std::atomic<bool> running{true};
    std::atomic<int> xruns{0};

    static int xrun(void* data) {
        ++static_cast<recorder*>(data)->xruns;
        return 0;
    }

    static int process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<recorder*>(data);
        if (!self->running.load()) return 0;
        size_t at = self->recorded.load();
        if (at + frames > self->samples[0].size() || self->cycles.size() == self->cycles.capacity()) return 0;
        jack_nframes_t current_frames;
        jack_time_t current_usecs, next_usecs;
        float period_usecs;
        jack_get_cycle_times(self->client, &current_frames, &current_usecs, &next_usecs, &period_usecs);
        self->cycles.push_back({at, current_usecs, period_usecs, frames});
        for (int c = 0; c < 2; ++c) {
            auto* buffer = static_cast<const float*>(jack_port_get_buffer(self->in[c], frames));
            std::copy(buffer, buffer + frames, self->samples[c].begin() + at);
        }
        self->recorded.store(at + frames);
        return 0;
    }

    // jack time (us) of a recorded sample.
    double usecs_of(size_t sample) const {
        auto it = std::upper_bound(cycles.begin(), cycles.end(), sample,
                                   [](size_t s, const cycle& c) { return s < c.first_sample; });
        const cycle& c = *(it - 1);
        return c.usecs + (sample - c.first_sample) * (c.period_usecs / c.frames);
    }
};

void realtime(const std::string& soundfont) {
    if (!on_path("jackd") || !on_path("jack_wait")) {
        std::printf("synth_onsets_realtime: skipped: jackd not installed (Debian package jackd2)\n");
        return;
    }
    const std::string server = "synth_onsets_" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string log = (fs::temp_directory_path() / (server + ".log")).string();
    std::fflush(stdout);
    pid_t jackd = fork();
    if (jackd == 0) {
        std::freopen(log.c_str(), "w", stdout);
        std::freopen(log.c_str(), "a", stderr);
        execlp("jackd", "jackd", "-n", server.c_str(), "-d", "dummy", "-r", "48000", "-p", "64", nullptr);
        _exit(127);
    }
    auto stop_jackd = [&] {
        kill(jackd, SIGTERM);
        waitpid(jackd, nullptr, 0);
        fs::remove(log);
    };
    const std::string wait_command = "jack_wait -s " + server + " -w -t 10 >/dev/null 2>&1";
    if (std::system(wait_command.c_str()) != 0) {
        std::printf("synth_onsets_realtime: failed: jackd -d dummy did not start (see %s)\n", log.c_str());
        kill(jackd, SIGTERM);
        waitpid(jackd, nullptr, 0);
        return;
    }

    std::vector<size_t> note_events;
    const std::vector<host_event> events = click_track(REALTIME_NOTES, note_events);
    const double song_s = devicehost::ideal_times_ns(events, TEMPOS_BPM[0]).back() / 1e9 + 5.0;
    const std::string capture = (fs::temp_directory_path() / (server + ".mid")).string();

    recorder rec;
    for (auto& channel : rec.samples) channel.assign(static_cast<size_t>((song_s + 10) * JACK_RATE), 0.0f);
    rec.cycles.reserve(static_cast<size_t>((song_s + 10) * JACK_RATE / 16));
    jack_status_t status;
    rec.client = jack_client_open("synth_onsets_rec", JackNoStartServer, &status);
    if (!rec.client) {
        std::printf("synth_onsets_realtime: failed: cannot open a JACK client\n");
        stop_jackd();
        return;
    }
    rec.in[0] = jack_port_register(rec.client, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    rec.in[1] = jack_port_register(rec.client, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(rec.client, recorder::process, &rec);
    jack_set_xrun_callback(rec.client, recorder::xrun, &rec);
    jack_activate(rec.client);
    // jack_get_time() counts on CLOCK_MONOTONIC here, in us; the offset is measured anyway.
    const double jack_to_mono_ns = monotonic_ns() - jack_get_time() * 1e3;

    int64_t delay = 0;
    error_figures f;
    std::string failure;
    {
        devicehost::host device;
        if (device.open("synth,smf:" + capture + ",audio=jack,latency=10,reverb=off,chorus=off") != NO_ERROR) {
            failure = "cannot open the synth sink on jack";
        } else {
            bool connected = false;
            for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
                connected = jack_connect(rec.client, "tarnelio-synth:left", "synth_onsets_rec:in_l") == 0 &&
                            jack_connect(rec.client, "tarnelio-synth:right", "synth_onsets_rec:in_r") == 0;
                if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Lets the audio clock settle (its wide first seconds) before the song starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            std::string error;
            if (!connected)
                failure = "cannot connect to tarnelio-synth's ports";
            else if (!device.play(events, TEMPOS_BPM[0], TAIL_TICKS, error))
                failure = error;
            const int64_t start_mono = device.start_monotonic_ns;
            device.close();
            rec.running.store(false);
            jack_deactivate(rec.client);
            std::vector<double> stamps_ns;
            std::string capture_error;
            if (failure.empty() && !captured_note_ons(capture, stamps_ns, capture_error)) failure = capture_error;
            fs::remove(capture);
            if (failure.empty() && !detector_delay_frames(JACK_RATE, soundfont, delay)) failure = "cannot calibrate the detector";
            if (failure.empty()) {
                wavreader::wav_audio audio;
                const size_t recorded = rec.recorded.load();
                audio.left.assign(rec.samples[0].begin(), rec.samples[0].begin() + recorded);
                audio.right.assign(rec.samples[1].begin(), rec.samples[1].begin() + recorded);
                const auto onsets = wavreader::find_onsets(audio, static_cast<size_t>(JACK_RATE) / QUIET_FRAMES_S_DIV);
                if (onsets.size() != note_events.size() || stamps_ns.size() != note_events.size()) {
                    failure = std::to_string(onsets.size()) + " onsets and " + std::to_string(stamps_ns.size()) +
                              " stamps for " + std::to_string(note_events.size()) + " notes";
                } else {
                    std::vector<double> errors_us;
                    for (size_t i = 0; i < onsets.size(); ++i) {
                        const double onset_mono_ns =
                            rec.usecs_of(onsets[i] - delay) * 1e3 + jack_to_mono_ns;
                        // The first note is due at the start of play.
                        const double ideal_mono_ns =
                            start_mono + (stamps_ns[i] - stamps_ns[0]) + REALTIME_LATENCY_NS;
                        errors_us.push_back((onset_mono_ns - ideal_mono_ns) / 1e3);
                        if (std::getenv("SYNTH_ONSETS_TRACE"))
                            std::fprintf(stderr, "rt %zu %.0f\n", i, errors_us.back());
                    }
                    f = figures(errors_us);
                }
            }
        }
    }
    jack_client_close(rec.client);
    stop_jackd();
    if (!failure.empty()) {
        std::printf("synth_onsets_realtime: failed: %s\n", failure.c_str());
        return;
    }
    std::printf("synth_onsets_realtime: notes=%zu max_err_us=%.0f p99_err_us=%.0f latency_us=%lld\n", f.notes,
                f.max_us, f.p99_us, static_cast<long long>(REALTIME_LATENCY_NS / 1000));
    std::printf("synth_onsets_realtime_detail: early=%zu min_err_us=%.1f detector_delay_frames=%lld xruns=%d\n",
                f.early, f.min_us, static_cast<long long>(delay), rec.xruns.load());
}

}  // namespace

int main() {
    cpu_set_t one_core;
    CPU_ZERO(&one_core);
    CPU_SET(sched_getcpu(), &one_core);
    sched_setaffinity(0, sizeof(one_core), &one_core);

    const char* named = std::getenv("TARNELIO_SOUNDFONT");
    if (!named || !*named) setenv("TARNELIO_SOUNDFONT", DEFAULT_SOUNDFONT, 1);
    std::string error;
    const std::string soundfont = mpu401::find_soundfont("", mpu401::known_soundfonts(), error);
    if (soundfont.empty()) {
        std::printf("synth_onsets: skipped: %s\n", error.c_str());
        return 0;
    }
    offline(soundfont);
    // The real-time part runs on every core: the one-core figure is the offline render's.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
    sched_setaffinity(0, sizeof(all), &all);
    realtime(soundfont);
    return 0;
}
