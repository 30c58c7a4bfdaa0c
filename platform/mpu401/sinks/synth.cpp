// synth[:SOUNDFONT]: FluidSynth playing through the desktop's audio.
//
// FluidSynth starts an event at its next 64-frame block, but a message handed to it from
// another thread lands at the next audio period (10 ms or more). So the messages wait in a
// queue with their device times, and the audio callback itself renders block by block and,
// before each block, plays the messages that fall due in it: each at the first block
// boundary at or after its device time plus a small fixed latency (latency=MS, default
// DEFAULT_LATENCY_NS), which covers the hand-off and the audio period and the limiter's
// look-ahead (limiter.h: the output leaves that much after it is rendered). Device time maps to
// frames through the audio clock as the callbacks observe it (audio_clock.h), so a long song
// follows the sound card's drift instead of sliding out of the latency window.
//
// The open returns once the SoundFont is readable and an audio output has opened; the synth
// loads in the background and until then the callback plays silence and holds the messages.

#include "platform/mpu401/jack_playback.h"
#include "platform/mpu401/report.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/audio_clock.h"
#include "platform/mpu401/sinks/fluid_synth.h"
#include "platform/mpu401/sinks/limiter.h"
#include "platform/os/realtime_kit.h"
#include "platform/os/monotonic.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace mpu401 {

namespace {

// Tried in this order when audio= does not name one. Debian's FluidSynth has no PipeWire
// driver; PipeWire desktops serve PulseAudio clients.
constexpr const char* AUDIO_DRIVERS[] = {"pulseaudio", "alsa", "jack"};
constexpr int64_t DEFAULT_LATENCY_NS = 10'000'000;
constexpr int64_t MAX_LATENCY_NS = 1'000'000'000;
constexpr double DEFAULT_SAMPLE_RATE = 44100.0;
// How long close lets the last notes ring out (and waits for a synth still loading).
constexpr auto CLOSE_TAIL_LIMIT = std::chrono::seconds(2);
constexpr const char* JACK_CLIENT_NAME = "tarnelio-synth";
// A second synth opened while the first still plays gets JACK's "-01" after its name.
constexpr const char* JACK_CLIENT_PATTERN = "^tarnelio-synth(-[0-9]+)?:";
// FluidSynth's own default for its audio thread; RealtimeKit grants less (20 by default).
constexpr int AUDIO_REALTIME_PRIORITY = 60;
// The first audio callback comes within a period of the output opening.
constexpr auto AUDIO_START_LIMIT = std::chrono::seconds(1);

void drop_library_message(const char*) {}
void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// ALSA and JACK print their own complaints on standard error while a driver is tried; the
// sink says in one line what failed instead.
void quiet_audio_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(drop_alsa_message);
        jack_set_error_function(drop_library_message);
        jack_set_info_function(drop_library_message);
        // Without it libjack tries to start a server and fails only after 6 s.
        setenv("JACK_NO_START_SERVER", "1", 0);
    });
}

fluid_audio_driver_ptr open_audio_driver(fluid_settings_t* settings, const char* name,
                                         fluid_audio_func_t callback, void* data,
                                         std::string& why) {
    quiet_audio_libraries();
    clear_fluid_message();
    fluid_settings_setstr(settings, "audio.driver", name);
    fluid_settings_setstr(settings, "audio.jack.id", JACK_CLIENT_NAME);
    // Connected below, without undoing what someone else connected.
    fluid_settings_setint(settings, "audio.jack.autoconnect", 0);
    fluid_audio_driver_ptr driver(new_fluid_audio_driver2(settings, callback, data));
    if (!driver) {
        why = last_fluid_message();
        if (why.empty()) why = "cannot open";
    } else if (std::string(name) == "jack") {
        std::string error;
        if (jack::connect_to_playback(JACK_CLIENT_PATTERN, error) < 0)
            report("the synth's JACK ports stay unconnected: " + error);
    }
    return driver;
}

int silent_callback(void*, int, int, float*[], int, float*[]) { return FLUID_OK; }

class synth_sink : public sink {
public:
    synth_sink(const sink_context& context, int64_t latency_ns, sound_settings settings)
        : context_(context), latency_ns_(latency_ns), sound_(std::move(settings)) {}

    ~synth_sink() override { shut_down(); }

    // Opens the audio output with the callback below; the synth comes later.
    bool open_audio(fluid_settings_ptr settings, const std::string& forced_driver,
                    std::string& error) {
        settings_ = std::move(settings);
        std::string failures;
        auto try_driver = [&](const char* name) {
            std::string why;
            driver_ = open_audio_driver(settings_.get(), name, &synth_sink::callback, this, why);
            if (driver_) sound_.audio = name;
            if (!driver_) failures += (failures.empty() ? "" : "; ") + std::string(name) + ": " + why;
            return driver_ != nullptr;
        };
        if (!forced_driver.empty()) {
            try_driver(forced_driver.c_str());
        } else {
            for (const char* name : AUDIO_DRIVERS)
                if (try_driver(name)) break;
        }
        if (!driver_) {
            // Said where it is read: on standard error, and in the window's failure box.
            if (!failures.empty() && failures.back() == '.') failures.pop_back();
            error = "no audio output: " + failures +
                    ". Without a sound card or audio server, set TARNELIO_MIDI_OUT to null (no sound), "
                    "wav:FILE.wav (the music into a file) or jack (to a JACK MIDI port)";
            return false;
        }
        return true;
    }

    // A JACK server may run at another rate than asked; the driver then changes the setting.
    void start_loading(const std::string& soundfont) {
        loader_ = std::thread([this, soundfont] {
            std::string error;
            fluid_synth_ptr synth = make_synth(settings_.get(), soundfont, error);
            if (!synth) {
                report(error);
                {
                    std::lock_guard lock(state_mutex_);
                    load_error_ = error;
                }
                load_failed_.store(true);
            } else {
                synth_ = std::move(synth);
                ready_synth_.store(synth_.get(), std::memory_order_release);
            }
            notify();
            raise_audio_thread();
        });
    }

    void send(const midi_message& message) override {
        std::lock_guard lock(incoming_mutex_);
        incoming_.push_back(message);
        // Virtual device time runs ahead of any clock: such messages play as they come.
        if (context_.virtual_clock) incoming_.back().due_ns = os::monotonic_ns() - context_.open_instant_ns;
        drained_.store(false);
    }

    void close() override {
        // The silencing messages still have to play, and their release tail to ring out.
        std::unique_lock lock(state_mutex_);
        state_changed_.wait_for(lock, CLOSE_TAIL_LIMIT + std::chrono::nanoseconds(latency_ns_), [this] {
            if (load_failed_.load() || cut_.load()) return true;
            return ready_synth_.load() && drained_.load() && voices_.load() == 0;
        });
        lock.unlock();
        shut_down();
    }

    // The tail is not waited for: the sound stops with the audio output.
    void cut_short() override {
        cut_.store(true);
        notify();
    }

    int64_t heard_after_ns() const override { return latency_ns_; }

    bool sound(sound_settings& settings) const override {
        std::lock_guard lock(sound_mutex_);
        settings = sound_;
        return true;
    }

    // FluidSynth's API may be called beside the audio callback (its settings make it so by
    // default), and gain and effects change between two of its blocks.
    bool adjust_sound(const sound_settings& settings) override {
        fluid_synth_t* synth = ready_synth_.load(std::memory_order_acquire);
        std::lock_guard lock(sound_mutex_);
        if (!synth || settings.soundfont != sound_.soundfont ||
            (!settings.audio.empty() && settings.audio != sound_.audio))
            return false;
        fluid_synth_set_gain(synth, static_cast<float>(settings.gain));
        fluid_synth_reverb_on(synth, -1, settings.reverb ? 1 : 0);
        fluid_synth_chorus_on(synth, -1, settings.chorus ? 1 : 0);
        const std::string audio = sound_.audio;
        sound_ = settings;
        sound_.audio = audio;
        return true;
    }

    bool wait_ready(std::string& error) override {
        std::unique_lock lock(state_mutex_);
        state_changed_.wait(lock, [this] {
            return ready_synth_.load() != nullptr || load_failed_.load() || closing_.load();
        });
        if (ready_synth_.load()) return true;
        error = load_error_.empty() ? "the synth did not start" : load_error_;
        return false;
    }

private:
    // FluidSynth asks SCHED_FIFO for its audio thread; where that is refused, its own request
    // to RealtimeKit fails (it reads a property the service does not have), so the request is
    // made here for the thread the callbacks run on. JACK's thread may be real-time already.
    void raise_audio_thread() {
        std::unique_lock lock(state_mutex_);
        state_changed_.wait_for(lock, AUDIO_START_LIMIT,
                                [this] { return audio_thread_.load() != 0 || closing_.load(); });
        const long thread = closing_.load() ? 0 : audio_thread_.load();
        lock.unlock();
        if (thread == 0 || os::realtime_priority(thread) > 0) return;
        std::string error;
        os::realtime_kit_make_realtime(thread, AUDIO_REALTIME_PRIORITY, error);
    }

    static int callback(void* data, int len, int, float*[], int nout, float* out[]) {
        if (nout < 2) return FLUID_FAILED;
        static_cast<synth_sink*>(data)->render(len, out[0], out[1]);
        return FLUID_OK;
    }

    void render(int frames, float* left, float* right) {
        if (sample_rate_ == 0.0) {
            audio_thread_.store(os::current_kernel_thread());
            notify();
            fluid_settings_getnum(settings_.get(), "synth.sample-rate", &sample_rate_);
            clock_ = make_audio_clock(sample_rate_);
            limiter_ = make_limiter(sample_rate_);
            // A latency shorter than the look-ahead cannot be had: the sound then comes that late.
            render_ahead_ns_ = std::min<int64_t>(latency_ns_, static_cast<int64_t>(
                limiter_.lookahead_frames * 1e9 / sample_rate_));
        }
        audio_clock_observe(clock_, frames_, os::monotonic_ns(), frames);
        {
            std::lock_guard lock(incoming_mutex_);
            while (!incoming_.empty()) {
                held_.push_back(std::move(incoming_.front()));
                incoming_.pop_front();
            }
        }
        fluid_synth_t* synth = ready_synth_.load(std::memory_order_acquire);
        if (!synth && load_failed_.load()) held_.clear();

        for (int done = 0; done < frames;) {
            int64_t frame = frames_ + done;
            int into_block = static_cast<int>(frame % SYNTH_BLOCK_FRAMES);
            int count = std::min(frames - done, SYNTH_BLOCK_FRAMES - into_block);
            // The synth's own blocks line up with ours when it starts on a boundary.
            if (synth && !synth_started_ && into_block == 0) synth_started_ = true;
            if (synth_started_) {
                if (into_block == 0) apply_due(synth, frame);
                render_frames(synth, count, left + done, right + done);
            }
            done += count;
        }
        if (synth_started_) limit(limiter_, left, right, frames);
        frames_ += frames;

        bool drained = held_.empty();
        {
            std::lock_guard lock(incoming_mutex_);
            drained = drained && incoming_.empty();
        }
        int voices = synth ? fluid_synth_get_active_voice_count(synth) : 0;
        if (drained != drained_.load() || voices != voices_.load()) {
            drained_.store(drained);
            voices_.store(voices);
            notify();
        }
    }

    void apply_due(fluid_synth_t* synth, int64_t boundary_frame) {
        while (!held_.empty()) {
            int64_t play_at_ns =
                context_.open_instant_ns + held_.front().due_ns + latency_ns_ - render_ahead_ns_;
            if (audio_clock_frame_at(clock_, play_at_ns) > static_cast<double>(boundary_frame)) break;
            play_midi_message(synth, held_.front().bytes, input_);
            held_.pop_front();
        }
    }

    void notify() {
        { std::lock_guard lock(state_mutex_); }
        state_changed_.notify_all();
    }

    void shut_down() {
        closing_.store(true);
        notify();
        driver_.reset();  // no callback runs after this
        if (loader_.joinable()) loader_.join();
        synth_.reset();
        settings_.reset();
    }

    sink_context context_;
    int64_t latency_ns_;
    mutable std::mutex sound_mutex_;
    sound_settings sound_;  // under sound_mutex_
    fluid_settings_ptr settings_;
    fluid_synth_ptr synth_;
    fluid_audio_driver_ptr driver_;
    std::thread loader_;
    std::atomic<fluid_synth_t*> ready_synth_{nullptr};
    std::atomic<bool> load_failed_{false};

    std::mutex incoming_mutex_;
    std::deque<midi_message> incoming_;

    // The audio thread's own.
    std::deque<midi_message> held_;
    audio_clock clock_;
    limiter limiter_;
    int64_t render_ahead_ns_ = 0;  // the limiter's look-ahead, taken from the latency
    double sample_rate_ = 0.0;
    int64_t frames_ = 0;
    bool synth_started_ = false;
    midi_input_state input_;

    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    std::string load_error_;  // under state_mutex_
    std::atomic<bool> drained_{true};
    std::atomic<int> voices_{0};
    std::atomic<bool> cut_{false};
    std::atomic<long> audio_thread_{0};  // the kernel's id of the callbacks' thread
    std::atomic<bool> closing_{false};
};

int64_t read_latency_ns(const std::map<std::string, std::string>& options) {
    auto it = options.find("latency");
    if (it == options.end()) return DEFAULT_LATENCY_NS;
    char* end = nullptr;
    double latency_ms = std::strtod(it->second.c_str(), &end);
    if (end != it->second.c_str() && *end == '\0' && latency_ms >= 0 &&
        latency_ms * 1e6 <= MAX_LATENCY_NS)
        return static_cast<int64_t>(latency_ms * 1e6);
    std::cerr << "tarnelio: latency=" << it->second << " is not a latency in ms up to "
              << MAX_LATENCY_NS / 1'000'000 << "; using " << DEFAULT_LATENCY_NS / 1'000'000 << "\n";
    return DEFAULT_LATENCY_NS;
}

std::unique_ptr<sink> open_synth(const std::string& argument, const sink_context& context,
                                 std::string& error) {
    auto named = context.options.find("soundfont");
    std::string soundfont = find_soundfont(
        !argument.empty() ? argument : named != context.options.end() ? named->second : "", known_soundfonts(), error);
    if (soundfont.empty()) return nullptr;
    synth_options options = read_synth_options(context.options);
    fluid_settings_ptr settings = make_synth_settings(DEFAULT_SAMPLE_RATE, options);
    if (!settings) {
        error = "cannot start FluidSynth";
        return nullptr;
    }
    auto forced = context.options.find("audio");
    sound_settings sound{soundfont, options.gain, options.reverb, options.chorus, ""};
    auto result = std::make_unique<synth_sink>(context, read_latency_ns(context.options), sound);
    if (!result->open_audio(std::move(settings),
                            forced != context.options.end() ? forced->second : "", error))
        return nullptr;
    result->start_loading(soundfont);
    return result;
}

void list_audio_drivers(std::ostream& out) {
    quiet_fluid_log();
    std::string opened;
    for (const char* name : AUDIO_DRIVERS) {
        fluid_settings_ptr settings(new_fluid_settings());
        std::string why;
        if (open_audio_driver(settings.get(), name, silent_callback, nullptr, why))
            opened += (opened.empty() ? "" : ", ") + std::string(name);
    }
    out << "  audio outputs for synth that open here: " << (opened.empty() ? "none" : opened)
        << " (tried in the order pulseaudio, alsa, jack; audio=NAME picks one)\n";
}

}  // namespace

extern const sink_kind synth_sink_kind = {
    "synth",
    "synth[:SOUNDFONT]",
    "FluidSynth through the desktop's audio (gain=G reverb=on|off chorus=on|off audio=NAME "
    "latency=MS)",
    open_synth,
    list_audio_drivers,
};

}  // namespace mpu401
