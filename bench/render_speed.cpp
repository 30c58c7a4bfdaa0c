// render_speed: how fast `tarnelio-play --render out.wav` renders against FluidSynth's own
// renderer (`fluidsynth -ni -F out.wav`) on the same machine, for the same song, SoundFont,
// sample rate and synth settings (gain, polyphony, reverb and chorus at their defaults).
//
// Three generated five-minute songs, from dense (sixteen channels of six-note chords at full
// velocity and drums on every sixteenth) to light; each is rendered by both programs in turn,
// the faster of two runs counting, so a spell of load elsewhere on the machine weighs less.
// The SoundFont is FluidR3_GM unless TARNELIO_SOUNDFONT names another.
// One line per song, dense first: render_speed: song_s=N ours_s=A fluidsynth_s=B ratio=R
// (R = B / A). Then the dense song with both programs pinned to one CPU (taskset), where the
// render has no CPU to spare for synths in parallel:
// render_speed pinned to one CPU: song_s=N ours_s=A fluidsynth_s=B ratio=R
// Last, the medium song rendered to each format the render writes, in song seconds per
// second of wall time: render_speed by format: song_s=N wav_x=A flac_x=B ogg_x=C

#include "platform/mpu401/sinks/fluid_synth.h"
#include "tools/dense_song.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int SONG_SECONDS = 300;
constexpr int RUNS = 2;
constexpr const char* DEFAULT_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

struct song {
    const char* name;
    tools::dense_song_shape shape;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Seconds the command took, or a negative number when it failed.
double timed(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    auto end = std::chrono::steady_clock::now();
    if (status != 0) return -1.0;
    return std::chrono::duration<double>(end - start).count();
}

double best_of(const std::string& command) {
    double best = -1.0;
    for (int run = 0; run < RUNS; ++run) {
        double seconds = timed(command);
        if (seconds < 0) return -1.0;
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

// The first CPU this process may run on.
int first_allowed_cpu() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) return cpu;
    return 0;
}

}  // namespace

int main() {
    if (std::system("command -v fluidsynth >/dev/null 2>&1") != 0) {
        std::printf("render_speed: skipped: no fluidsynth program (Debian package fluidsynth)\n");
        return 0;
    }
    const char* from_env = std::getenv("TARNELIO_SOUNDFONT");
    const std::string soundfont = from_env && *from_env ? from_env : DEFAULT_SOUNDFONT;
    if (!fs::exists(soundfont)) {
        std::printf("render_speed: skipped: no SoundFont at %s\n", soundfont.c_str());
        return 0;
    }
    const fs::path dir = fs::temp_directory_path() / ("render_speed." + std::to_string(getpid()));
    fs::create_directories(dir);

    song songs[3] = {{"dense", {}}, {"medium", {}}, {"light", {}}};
    songs[1].shape.chord_notes = 3;
    songs[1].shape.velocity = 100;
    songs[1].shape.seed = 2;
    songs[2].shape.channels = 8;
    songs[2].shape.chord_notes = 2;
    songs[2].shape.velocity = 90;
    songs[2].shape.chord_beats = 1;
    songs[2].shape.seed = 3;

    char gain[32];
    std::snprintf(gain, sizeof gain, "%g", mpu401::DEFAULT_SYNTH_GAIN);
    int status = 0;
    const std::string pinned = "taskset -c " + std::to_string(first_allowed_cpu()) + " ";
    for (song& s : songs) {
        s.shape.seconds = SONG_SECONDS;
        const std::string midi = (dir / (std::string(s.name) + ".mid")).string();
        const std::string ours_wav = (dir / "ours.wav").string(), theirs_wav = (dir / "theirs.wav").string();
        std::string error;
        if (!tools::write_song(midi, tools::dense_song(s.shape), error)) {
            std::fprintf(stderr, "render_speed: %s\n", error.c_str());
            status = 1;
            break;
        }
        double ours = best_of("TARNELIO_SOUNDFONT=" + quoted(soundfont) + " " + quoted(TARNELIO_PLAY) +
                              " -q --render " + quoted(ours_wav) + " " + quoted(midi));
        double theirs = best_of("fluidsynth -ni -q -r 44100 -g " + std::string(gain) + " -F " +
                                quoted(theirs_wav) + " " + quoted(soundfont) + " " + quoted(midi));
        if (ours < 0 || theirs < 0) {
            std::fprintf(stderr, "render_speed: the %s song's render failed (%s)\n", s.name,
                         ours < 0 ? "tarnelio-play" : "fluidsynth");
            status = 1;
            break;
        }
        std::printf("render_speed: song_s=%d ours_s=%.2f fluidsynth_s=%.2f ratio=%.2f\n", SONG_SECONDS,
                    ours, theirs, theirs / ours);
        std::fflush(stdout);
    }
    const std::string dense_midi = (dir / "dense.mid").string(), wav = (dir / "pinned.wav").string();
    if (status == 0 && std::system("command -v taskset >/dev/null 2>&1") != 0) {
        std::printf("render_speed pinned to one CPU: skipped: no taskset program (Debian package util-linux)\n");
    } else if (status == 0) {
        double ours = best_of(pinned + "env TARNELIO_SOUNDFONT=" + quoted(soundfont) + " " + quoted(TARNELIO_PLAY) +
                              " -q --render " + quoted(wav) + " " + quoted(dense_midi));
        double theirs = best_of(pinned + "fluidsynth -ni -q -r 44100 -g " + std::string(gain) + " -F " + quoted(wav) +
                                " " + quoted(soundfont) + " " + quoted(dense_midi));
        if (ours < 0 || theirs < 0) {
            std::fprintf(stderr, "render_speed: the pinned render failed (%s)\n", ours < 0 ? "tarnelio-play" : "fluidsynth");
            status = 1;
        } else {
            std::printf("render_speed pinned to one CPU: song_s=%d ours_s=%.2f fluidsynth_s=%.2f ratio=%.2f\n",
                        SONG_SECONDS, ours, theirs, theirs / ours);
        }
    }
    if (status == 0) {
        const std::string medium_midi = (dir / "medium.mid").string();
        double speeds[3] = {};
        const char* extensions[3] = {".wav", ".flac", ".ogg"};
        for (int i = 0; i < 3 && status == 0; ++i) {
            const std::string out = (dir / (std::string("format") + extensions[i])).string();
            const double seconds = best_of("TARNELIO_SOUNDFONT=" + quoted(soundfont) + " " + quoted(TARNELIO_PLAY) +
                                           " -q --render " + quoted(out) + " " + quoted(medium_midi));
            if (seconds < 0) {
                std::fprintf(stderr, "render_speed: the %s render failed\n", extensions[i]);
                status = 1;
            }
            speeds[i] = SONG_SECONDS / seconds;
        }
        if (status == 0)
            std::printf("render_speed by format: song_s=%d wav_x=%.1f flac_x=%.1f ogg_x=%.1f\n", SONG_SECONDS,
                        speeds[0], speeds[1], speeds[2]);
    }
    fs::remove_all(dir);
    return status;
}
