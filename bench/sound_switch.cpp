// sound_switch: how long a change of the synth's sound takes while a song plays.
//
// The output path (OutputOpen, a producer thread queueing a piano note on channel 1 every
// 100 ms, 50 ms long) plays into the synth sink on a JACK dummy server of the benchmark's own
// (48 kHz, 128 frames), reverb and chorus off. From the main thread OutputSetSound switches
// between two SoundFonts, both ways, several times; each run gives the time from the call to
// its return, and to the first sound of the new synth.
//
// How the new synth's sound is told from the old one's: by its JACK ports, not its timbre.
// Before the call the capture client's input is disconnected from everything (an unconnected
// input reads silence); a thread of the benchmark connects every synth output port that
// appears from then on, once its client is active (the new synth opens its audio before it
// loads the SoundFont, so its ports are connected long before it can sound). The first frame
// above -60 dBFS on the input after the call is thus the new synth's first note; its time is the
// start of the JACK cycle that carries it plus its place in the cycle, on the monotonic clock.
// The figure includes the wait for the song's next note (up to 100 ms) and the synth's own
// latency (10 ms). The old synth closes on a thread of its own after the swap; when its JACK
// client has gone by the time the call returns (a client-registration callback), that time is
// printed beside the return.
//
// Gain-only: the synth in use stays connected; gain 0 (silence) is set and left to act, then
// the call to gain 0.4 is timed to its return and to the first frame above -60 dBFS (the note
// ringing at the call when still loud enough, else the next one). The way back to 0 is timed
// to its return only.

#include "mpu/output_queue.h"
#include "tests/mpu401/jack_server.h"

#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* SMALL_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* LARGE_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr int SAMPLE_RATE = 48000;
constexpr int PERIOD_FRAMES = 128;
constexpr int RUNS = 5;  // per direction
constexpr float THRESHOLD = 0.001f;  // -60 dBFS
constexpr USHORT GAIN_MILLI = 400;
constexpr auto HEARD_LIMIT = std::chrono::seconds(5);
constexpr auto BETWEEN_RUNS = std::chrono::milliseconds(700);
// Added to each run's wait, times the run's number: the calls fall at different points of a note.
constexpr auto PHASE_STEP = std::chrono::milliseconds(23);

// Timebase 192 at 125 bpm: 2.5 ms a tick, a note on every 40 ticks (100 ms), off after 20.
constexpr int TIMEBASE_192 = 0xC8;
constexpr int SET_TEMPO = 0xE0;
constexpr int TEMPO_BPM = 125;
constexpr int NOTE_TICKS = 20;

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The capture client: finds, in the process callback, the first frame above the threshold
// once armed.
struct listener {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<int64_t> heard_us{0};  // JACK time of that frame; 0 until heard
    std::atomic<int64_t> synth_gone_us{0};  // JACK time a synth's client last closed

    static void client_registration(const char* name, int registered, void* data) {
        if (!registered && std::strncmp(name, "tarnelio-synth", 14) == 0)
            static_cast<listener*>(data)->synth_gone_us.store(int64_t(jack_get_time()));
    }

    static int process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<listener*>(data);
        if (!self->armed.load()) return 0;
        const auto* samples = static_cast<const float*>(jack_port_get_buffer(self->in, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            if (std::fabs(samples[i]) <= THRESHOLD) continue;
            jack_nframes_t current_frames;
            jack_time_t current_usecs, next_usecs;
            float period_usecs;
            jack_get_cycle_times(self->client, &current_frames, &current_usecs, &next_usecs, &period_usecs);
            self->heard_us.store(int64_t(current_usecs) + int64_t(i * (period_usecs / frames)));
            self->armed.store(false);
            break;
        }
        return 0;
    }
};

// Each synth port as "NAME\nUUID": a new synth may take the name of the one it replaced,
// which is closing meanwhile, but never its port's id.
std::set<std::string> synth_ports(jack_client_t* client) {
    std::set<std::string> names;
    const char** ports = jack_get_ports(client, "^tarnelio-synth", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    for (const char** port = ports; port && *port; ++port)
        if (jack_port_t* found = jack_port_by_name(client, *port))
            names.insert(std::string(*port) + "\n" + std::to_string(jack_port_uuid(found)));
    jack_free(ports);
    return names;
}

// Connects to the listener every synth port that is not in before, until stop.
void connect_new_ports(listener& l, const std::set<std::string>& before, const std::atomic<bool>& stop) {
    std::set<std::string> done = before;
    const std::string input = jack_port_name(l.in);
    while (!stop.load()) {
        for (const std::string& port : synth_ports(l.client))
            // Refused while the new synth's client is not yet active: tried again.
            if (!done.count(port)) {
                const std::string name = port.substr(0, port.find('\n'));
                const int rc = jack_connect(l.client, name.c_str(), input.c_str());
                if (rc == 0 || rc == EEXIST) done.insert(port);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

MpuSound sound_of(const char* soundfont, USHORT gain_milli) {
    MpuSound sound{};
    sound.gainMilli = gain_milli;
    sound.reverb = 0;
    sound.chorus = 0;
    std::strncpy(sound.audio, "jack", sizeof sound.audio - 1);
    std::strncpy(sound.soundFont, soundfont, sizeof sound.soundFont - 1);
    return sound;
}

struct run {
    double return_ms = 0;
    double heard_ms = -1;  // negative: nothing heard within the limit
    double old_gone_ms = -1;  // the old synth's JACK client closed; negative: none did
};

// Makes the call; with listen, armed before it, waits for the first sound after it.
run timed_call(listener& l, const MpuSound& sound, double jack_to_mono_ns, bool listen, bool* failed) {
    l.heard_us.store(0);
    l.synth_gone_us.store(0);
    l.armed.store(listen);
    char reason[300] = {};
    const int64_t called = monotonic_ns();
    const ULONG rc = OutputSetSound(sound, reason, sizeof reason);
    const int64_t returned = monotonic_ns();
    if (rc != 0) {
        std::printf("sound_switch: OutputSetSound failed (%lu): %s\n", static_cast<unsigned long>(rc), reason);
        *failed = true;
    }
    run r;
    r.return_ms = (returned - called) / 1e6;
    // The old synth's client closes after the swap, on a thread of its own: when it has gone
    // already, how long after the call.
    if (const int64_t gone = l.synth_gone_us.load(); gone != 0)
        r.old_gone_ms = (gone * 1e3 + jack_to_mono_ns - called) / 1e6;
    if (!listen) return r;
    const auto limit = std::chrono::steady_clock::now() + HEARD_LIMIT;
    while (l.heard_us.load() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.armed.store(false);
    if (const int64_t heard = l.heard_us.load(); heard != 0)
        r.heard_ms = (heard * 1e3 + jack_to_mono_ns - called) / 1e6;
    return r;
}

run switch_to(listener& l, const char* soundfont, double jack_to_mono_ns, bool* failed) {
    jack_port_disconnect(l.client, l.in);
    // The synth the last switch replaced closes on its own thread: its ports go first.
    const auto closed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (synth_ports(l.client).size() > 2 && std::chrono::steady_clock::now() < closed)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::set<std::string> before = synth_ports(l.client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few silent cycles
    std::atomic<bool> stop{false};
    std::thread connector([&] { connect_new_ports(l, before, stop); });
    const run r = timed_call(l, sound_of(soundfont, GAIN_MILLI), jack_to_mono_ns, true, failed);
    stop.store(true);
    connector.join();
    return r;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

void print_line(const char* what, const std::vector<run>& runs, bool heard_measured) {
    std::vector<double> returns, heard, gone;
    int missed = 0;
    for (const run& r : runs) {
        returns.push_back(r.return_ms);
        if (r.old_gone_ms >= 0) gone.push_back(r.old_gone_ms);
        if (r.heard_ms >= 0)
            heard.push_back(r.heard_ms);
        else
            ++missed;
    }
    std::printf("sound_switch: %s runs=%zu return_ms p50=%.1f max=%.1f", what, runs.size(),
                percentile(returns, 0.5), *std::max_element(returns.begin(), returns.end()));
    if (heard_measured && !heard.empty())
        std::printf(" first_sound_ms p50=%.1f max=%.1f", percentile(heard, 0.5),
                    *std::max_element(heard.begin(), heard.end()));
    if (heard_measured && missed) std::printf(" missed=%d", missed);
    if (!gone.empty())
        std::printf(" old_audio_closed_ms p50=%.1f max=%.1f", percentile(gone, 0.5),
                    *std::max_element(gone.begin(), gone.end()));
    std::printf("\n");
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main() {
    if (!fs::exists(SMALL_SOUNDFONT) || !fs::exists(LARGE_SOUNDFONT)) {
        std::printf("sound_switch: skipped: %s or %s missing (timgm6mb-soundfont, fluid-soundfont-gm)\n",
                    SMALL_SOUNDFONT, LARGE_SOUNDFONT);
        return 0;
    }
    jacktest::server server;
    const std::string name = "tarnelio-sound-switch-" + std::to_string(getpid());
    const std::string log = (fs::temp_directory_path() / (name + ".log")).string();
    std::string why;
    if (!server.start(name, SAMPLE_RATE, PERIOD_FRAMES, log, why)) {
        std::printf("sound_switch: skipped: %s\n", why.c_str());
        return 0;
    }
    jacktest::scoped_env default_server("JACK_DEFAULT_SERVER", name);
    listener l;
    l.client = server.open_client("sound_switch", std::chrono::seconds(10));
    if (!l.client) {
        std::printf("sound_switch: failed: the JACK server did not come up (see %s)\n", log.c_str());
        return 1;
    }
    l.in = jack_port_register(l.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(l.client, listener::process, &l);
    jack_set_client_registration_callback(l.client, listener::client_registration, &l);
    jack_activate(l.client);
    // jack_get_time() counts on CLOCK_MONOTONIC here, in us; the offset is measured anyway.
    const double jack_to_mono_ns = monotonic_ns() - jack_get_time() * 1e3;
    const std::string load_before = load_average();

    setenv("TARNELIO_MIDI_OUT",
           (std::string("synth:") + SMALL_SOUNDFONT + ",audio=jack,latency=10,reverb=off,chorus=off").c_str(), 1);
    if (!OutputOpen()) {
        std::printf("sound_switch: failed: the synth on JACK does not open\n");
        jack_client_close(l.client);
        return 1;
    }
    OutputStart();
    std::atomic<bool> song_over{false};
    std::thread song([&] {
        QueueCommand(TIMEBASE_192);
        QueueCommandData(SET_TEMPO, TEMPO_BPM);
        QueueProgram(0, 0, 0);
        while (!song_over.load()) {
            QueueNote(NOTE_TICKS, 0, 60, 100, 1);
            QueueNote(NOTE_TICKS, 0, 60, 0, 0);
        }
        QueueFinish();
    });

    bool failed = false;
    // The first synth's ports, for the gain-only runs; it loads meanwhile.
    {
        std::atomic<bool> stop{false};
        std::thread connector([&] { connect_new_ports(l, {}, stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop.store(true);
        connector.join();
    }
    std::vector<run> to_large, to_small, gain_up, gain_down;
    for (int i = 0; i < RUNS && !failed; ++i) {
        to_large.push_back(switch_to(l, LARGE_SOUNDFONT, jack_to_mono_ns, &failed));
        std::this_thread::sleep_for(BETWEEN_RUNS + i * PHASE_STEP);
        to_small.push_back(switch_to(l, SMALL_SOUNDFONT, jack_to_mono_ns, &failed));
        std::this_thread::sleep_for(BETWEEN_RUNS + i * PHASE_STEP);
    }
    // The synth in use (TimGM6mb) to the listener again.
    jack_port_disconnect(l.client, l.in);
    for (const std::string& port : synth_ports(l.client))
        jack_connect(l.client, port.substr(0, port.find('\n')).c_str(), jack_port_name(l.in));
    for (int i = 0; i < RUNS && !failed; ++i) {
        gain_down.push_back(timed_call(l, sound_of(SMALL_SOUNDFONT, 0), jack_to_mono_ns, false, &failed));
        // At gain 0 the synth's output is all zeros, at once: whatever the listener heard
        // during this wait was from before the call.
        std::this_thread::sleep_for(BETWEEN_RUNS + i * PHASE_STEP);
        gain_up.push_back(timed_call(l, sound_of(SMALL_SOUNDFONT, GAIN_MILLI), jack_to_mono_ns, true, &failed));
        std::this_thread::sleep_for(BETWEEN_RUNS);
    }

    song_over.store(true);
    song.join();
    OutputClose();
    jack_client_close(l.client);
    server.stop();
    fs::remove(log);
    if (failed) return 1;
    print_line("TimGM6mb->FluidR3_GM", to_large, true);
    print_line("FluidR3_GM->TimGM6mb", to_small, true);
    print_line("gain 0->0.4", gain_up, true);
    print_line("gain 0.4->0", gain_down, false);
    std::printf("sound_switch_detail: note_every_ms=100 jack_period_frames=%d synth_latency_ms=10 "
                "loadavg_before=%s loadavg_after=%s\n",
                PERIOD_FRAMES, load_before.c_str(), load_average().c_str());
    return 0;
}
