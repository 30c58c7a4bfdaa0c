// The synth sink in real time, on FluidSynth's jack driver against a jackd with its dummy
// backend that the test starts itself (skipped where jackd is not installed), heard through a
// JACK client of the test's own: a message sent before the SoundFont has loaded is held and
// played, not lost; the audio drivers that open are listed; a driver that cannot open fails
// the open with one line; the audio thread of a process without real-time rights gets its
// priority from RealtimeKit.

#include "platform/mpu401/sink.h"
#include "tests/mpu401/jack_server.h"
#include "tests/os/realtime_kit_bus.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* LARGE_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr const char* SMALL_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr float HEARD_LEVEL = 0.001f;  // -60 dBFS
constexpr auto HEAR_LIMIT = 10s;
constexpr uint8_t NOTE_ON = 0x90, NOTE_OFF = 0x80, MIDDLE_C = 60, VELOCITY = 100;

// Stamps are differences between two readings of this clock, so the open instant and every send
// must use it.
int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// jackd -n NAME -d dummy -r 48000 -p 64 for the test's lifetime, the default server of this
// process while it runs.
class jack_server {
public:
    bool start(std::string& why) {
        const std::string jack_wait = jacktest::find_program("jack_wait");
        if (jack_wait.empty()) {
            why = "jackd is not installed (apt-get install jackd2)";
            return false;
        }
        const std::string name = "tarnelio_synth_test_" + std::to_string(getpid());
        const std::string log = (fs::path(testing::TempDir()) / (name + ".log")).string();
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        if (!server_.start(name, 48000, 64, log, why)) return false;
        const std::string wait = jack_wait + " -s " + name + " -w -t 10 >/dev/null 2>&1";
        if (std::system(wait.c_str()) != 0) {
            why = "jackd -d dummy did not come up (see " + log + ")";
            return false;
        }
        return true;
    }
    ~jack_server() { unsetenv("JACK_DEFAULT_SERVER"); }

private:
    jacktest::server server_;
};

// A JACK client that keeps the loudest level it has heard on its two inputs.
struct listener {
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {nullptr, nullptr};
    std::atomic<float> loudest{0.0f};
    std::mutex mutex;
    std::condition_variable heard;

    // Runs on JACK's real-time thread, so it takes no lock and passes the level through an atomic.
    // Only this callback writes loudest, so a separate load and store are enough.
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
        // The callback must be set before activation, and the ports registered before that, since
        // process reads both entries of in from its first cycle.
        jack_set_process_callback(client, process, this);
        return jack_activate(client) == 0;
    }
    bool connect_to(const std::string& client_name) {
        return jack_connect(client, (client_name + ":left").c_str(), "synth_test_listener:in_l") == 0 &&
               jack_connect(client, (client_name + ":right").c_str(), "synth_test_listener:in_r") == 0;
    }
    // The level is tested before waiting, so a sound heard before this call counts too.
    bool wait_heard(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return heard.wait_for(lock, limit, [this] { return loudest.load() >= HEARD_LEVEL; });
    }
    ~listener() {
        if (client) {
            // Stops the callback before the client closes, since process uses this object's
            // members.
            jack_deactivate(client);
            jack_client_close(client);
        }
    }
};

mpu401::sink_context realtime_context(std::map<std::string, std::string> options) {
    mpu401::sink_context context;
    // Time zero for the message stamps: a message sent 5 ms after this reading is due at 5,000,000
    // ns.
    context.open_instant_ns = monotonic_ns();
    context.options = std::move(options);
    return context;
}

TEST(SynthSinkOnJack, MessageSentWhileTheSoundFontLoadsIsHeard) {
    // Declared first so that it is destroyed last, after the synth and the listener have left the
    // server.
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
    // Stamped with the present moment, so the note is already due while the SoundFont may still be
    // loading.
    synth->send({monotonic_ns() - context.open_instant_ns, {NOTE_ON, MIDDLE_C, VELOCITY}});
    // Succeeds only if the sink's JACK client has its two output ports by the time open returns.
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
    // Only the text before the first parenthesis counts as drivers that opened, so "jack" inside
    // the parentheses does not pass. Without a parenthesis the whole listing is searched.
    const std::string opened = listing.substr(0, listing.find('('));
    EXPECT_NE(opened.find("jack"), std::string::npos) << listing;
}

// The highest real-time priority among this process's threads, 0 for none.
int highest_realtime_priority() {
    int highest = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (tid <= 0) continue;
            const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
            sched_param param{};
            if ((policy == SCHED_FIFO || policy == SCHED_RR) && sched_getparam(tid, &param) == 0)
                highest = std::max(highest, param.sched_priority);
        }
        closedir(tasks);
    }
    return highest;
}

// The synth on JACK in a process that may not take SCHED_FIFO (no CAP_SYS_NICE, no rtprio
// limit): libjack runs its thread at normal priority, and the sink has RealtimeKit raise it.
// Exits 0 once a thread (there is no other real-time one) has the service's most, 1 when none
// has within the limit.
[[noreturn]] void audio_thread_without_rights(const std::string& bus_address) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
    const rlimit no_rtprio{0, 0};
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (setrlimit(RLIMIT_RTPRIO, &no_rtprio) != 0 || syscall(SYS_capget, &header, data) != 0) std::_Exit(2);
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    data[CAP_SYS_NICE / 32].effective &= ~bit;
    data[CAP_SYS_NICE / 32].permitted &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0) std::_Exit(3);
    const mpu401::sink_context context = realtime_context({{"audio", "jack"}});
    std::string error;
    std::unique_ptr<mpu401::sink> synth = mpu401::find_sink_kind("synth")->open(SMALL_SOUNDFONT, context, error);
    if (!synth) {
        std::fprintf(stderr, "synth: %s\n", error.c_str());
        std::_Exit(4);
    }
    const auto deadline = std::chrono::steady_clock::now() + HEAR_LIMIT;
    int priority = 0;
    while ((priority = highest_realtime_priority()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    synth->close();
    std::fprintf(stderr, "audio thread priority %d\n", priority);
    std::_Exit(priority == os_test::realtime_kit_bus::MAX_PRIORITY ? 0 : 1);
}

TEST(SynthSinkOnJack, AudioThreadWithoutRightsGetsRealtimeKitsPriority) {
    if (!fs::exists(SMALL_SOUNDFONT)) GTEST_SKIP() << SMALL_SOUNDFONT << " missing (timgm6mb-soundfont)";
    jack_server server;
    std::string why;
    if (!server.start(why)) GTEST_SKIP() << why;
    os_test::realtime_kit_bus kit;
    if (!kit.start(why)) GTEST_SKIP() << why;
    // A process of its own, so the rights dropped stay dropped there; forked here, where the
    // earlier tests' threads have ended, after the servers have started (a child that
    // started them would leave them running at its exit).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) audio_thread_without_rights(kit.address());
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 3 * HEAR_LIMIT;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child did not end";
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "its standard error says the priority it saw";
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
