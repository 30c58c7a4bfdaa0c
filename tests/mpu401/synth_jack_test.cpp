// The synth sink in real time, on FluidSynth's jack driver against a jackd with its dummy
// backend that the test starts itself (skipped where jackd is not installed), heard through a
// JACK client of the test's own: a message sent before the SoundFont has loaded is held and
// played, not lost; the audio drivers that open are listed; a driver that cannot open fails
// the open with one line.

#include "platform/mpu401/sink.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* LARGE_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr const char* SMALL_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr float HEARD_LEVEL = 0.001f;  // -60 dBFS
constexpr auto HEAR_LIMIT = 10s;
constexpr uint8_t NOTE_ON = 0x90, NOTE_OFF = 0x80, MIDDLE_C = 60, VELOCITY = 100;

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// jackd -n NAME -d dummy -r 48000 -p 64 for the test's lifetime, the default server of this
// process while it runs.
class jack_server {
public:
    bool start(std::string& why) {
        const std::string jackd = find_program("jackd"), jack_wait = find_program("jack_wait");
        if (jackd.empty() || jack_wait.empty()) {
            why = "jackd is not installed (apt-get install jackd2)";
            return false;
        }
        name_ = "tarnelio_synth_test_" + std::to_string(getpid());
        log_ = (fs::path(testing::TempDir()) / (name_ + ".log")).string();
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> args = {jackd, "-n", name_, "-d", "dummy", "-r", "48000", "-p", "64"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int failed = posix_spawn(&pid_, jackd.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed) {
            why = "cannot start jackd";
            pid_ = 0;
            return false;
        }
        const std::string wait = jack_wait + " -s " + name_ + " -w -t 10 >/dev/null 2>&1";
        if (std::system(wait.c_str()) != 0) {
            why = "jackd -d dummy did not come up (see " + log_ + ")";
            return false;
        }
        return true;
    }
    ~jack_server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unsetenv("JACK_DEFAULT_SERVER");
    }

private:
    std::string name_, log_;
    pid_t pid_ = 0;
};

// A JACK client that keeps the loudest level it has heard on its two inputs.
struct listener {
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {nullptr, nullptr};
    std::atomic<float> loudest{0.0f};
    std::mutex mutex;
    std::condition_variable heard;

    static int process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<listener*>(data);
        float peak = 0.0f;
        for (jack_port_t* port : self->in) {
            auto* samples = static_cast<const float*>(jack_port_get_buffer(port, frames));
            for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[i]));
        }
        if (peak > self->loudest.load()) {
            self->loudest.store(peak);
            if (peak >= HEARD_LEVEL) self->heard.notify_all();
        }
        return 0;
    }

    bool open() {
        client = jack_client_open("synth_test_listener", JackNoStartServer, nullptr);
        if (!client) return false;
        in[0] = jack_port_register(client, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in[1] = jack_port_register(client, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, process, this);
        return jack_activate(client) == 0;
    }
    bool connect_to(const std::string& client_name) {
        return jack_connect(client, (client_name + ":left").c_str(), "synth_test_listener:in_l") == 0 &&
               jack_connect(client, (client_name + ":right").c_str(), "synth_test_listener:in_r") == 0;
    }
    bool wait_heard(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return heard.wait_for(lock, limit, [this] { return loudest.load() >= HEARD_LEVEL; });
    }
    ~listener() {
        if (client) {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }
};

mpu401::sink_context realtime_context(std::map<std::string, std::string> options) {
    mpu401::sink_context context;
    context.open_instant_ns = monotonic_ns();
    context.options = std::move(options);
    return context;
}

TEST(SynthSinkOnJack, MessageSentWhileTheSoundFontLoadsIsHeard) {
    jack_server server;
    std::string why;
    if (!server.start(why)) GTEST_SKIP() << why;
    // The large SoundFont takes a good part of a second to load: the note comes long before.
    const char* soundfont = fs::exists(LARGE_SOUNDFONT) ? LARGE_SOUNDFONT : SMALL_SOUNDFONT;
    if (!fs::exists(soundfont)) GTEST_SKIP() << "no SoundFont installed (fluid-soundfont-gm)";
    listener ears;
    ASSERT_TRUE(ears.open());

    const mpu401::sink_context context = realtime_context({{"audio", "jack"}, {"reverb", "off"}, {"chorus", "off"}});
    std::string error;
    std::unique_ptr<mpu401::sink> synth = mpu401::find_sink_kind("synth")->open(soundfont, context, error);
    ASSERT_TRUE(synth) << error;
    synth->send({monotonic_ns() - context.open_instant_ns, {NOTE_ON, MIDDLE_C, VELOCITY}});
    ASSERT_TRUE(ears.connect_to("tarnelio-synth"));

    EXPECT_TRUE(ears.wait_heard(std::chrono::duration_cast<std::chrono::seconds>(HEAR_LIMIT)))
        << "the held note never sounded; loudest " << ears.loudest.load();
    synth->send({monotonic_ns() - context.open_instant_ns, {NOTE_OFF, MIDDLE_C, 0}});
    synth->close();
}

// What the driver's report of sounding keys goes by: a note is heard its latency after its stamp.
TEST(SynthSinkOnJack, IsHeardItsLatencyAfterTheStamp) {
    jack_server server;
    std::string why;
    if (!server.start(why)) GTEST_SKIP() << why;
    if (!fs::exists(SMALL_SOUNDFONT)) GTEST_SKIP() << SMALL_SOUNDFONT << " missing (timgm6mb-soundfont)";
    struct row {
        const char* latency_ms;  // empty: the default
        int64_t heard_after_ns;
    } rows[] = {{"", 10'000'000}, {"25", 25'000'000}, {"0", 0}};
    for (const row& r : rows) {
        std::map<std::string, std::string> options = {{"audio", "jack"}};
        if (*r.latency_ms) options["latency"] = r.latency_ms;
        std::string error;
        std::unique_ptr<mpu401::sink> synth =
            mpu401::find_sink_kind("synth")->open(SMALL_SOUNDFONT, realtime_context(options), error);
        ASSERT_TRUE(synth) << error;
        EXPECT_EQ(synth->heard_after_ns(), r.heard_after_ns) << "latency=" << r.latency_ms;
        synth->close();
    }
}

TEST(SynthSinkOnJack, ListNamesJackWhenAServerRuns) {
    jack_server server;
    std::string why;
    if (!server.start(why)) GTEST_SKIP() << why;
    std::ostringstream out;
    mpu401::find_sink_kind("synth")->list(out);
    const std::string listing = out.str();
    const std::string opened = listing.substr(0, listing.find('('));
    EXPECT_NE(opened.find("jack"), std::string::npos) << listing;
}

TEST(SynthSink, AudioDriverThatCannotOpenFailsInOneLine) {
    if (!fs::exists(SMALL_SOUNDFONT)) GTEST_SKIP() << SMALL_SOUNDFONT << " missing (timgm6mb-soundfont)";
    setenv("JACK_DEFAULT_SERVER", "tarnelio_synth_test_no_such_server", 1);
    struct row {
        const char* audio;
        const char* expected_start;
    } rows[] = {
        {"nonesuch", "no audio output: nonesuch: "},
        {"jack", "no audio output: jack: "},
    };
    for (const row& r : rows) {
        std::string error;
        auto synth = mpu401::find_sink_kind("synth")->open(SMALL_SOUNDFONT, realtime_context({{"audio", r.audio}}), error);
        EXPECT_FALSE(synth) << r.audio;
        EXPECT_EQ(error.rfind(r.expected_start, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_NE(error.find("set TARNELIO_MIDI_OUT to null"), std::string::npos) << "what to do: " << error;
    }
    unsetenv("JACK_DEFAULT_SERVER");
}

}  // namespace
