// Time from a mouse press on the program's keyboard to its note-on leaving MIDI OUT: the main
// window as startup makes it, MIDI OUT into a FIFO (rawmidi sink, real-time clock) that a
// thread of this program reads, presses given to the client's widget as the mouse gives
// them. Once idle, once while a file plays on another channel. Then press-to-sound: the same
// presses through the synth on a JACK dummy server (jackd -d dummy -p 256, started here), to
// the first sample that is not silent at the synth's output ports.

#include "bench/midi_fifo_reader.h"
#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/startup.h"
#include "ui/led.h"
#include "ui/main_window.h"
#include "tests/support/smf_file.h"
#include "tests/mpu401/jack_server.h"

#include <jack/jack.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int PRESSES = 400;

using bench::now_ns;

// Set by the reader at each note-on of channel 1 (the keyboard's), with running status.
std::atomic<long long> lastKeyNoteOn{0};


// Writes 4800 notes on channel 2, one every 30 ticks and 20 ticks long. For i = 25 the key is 49,
// on at tick 750 and off at 770. A note ends before the next begins, so the events are pushed in
// time order.
std::string long_song(const std::string& dir)
{
    testsupport::smf_track track;
    for (uint32_t i = 0; i < 4800; ++i) {
        track.events.push_back({i * 30, {0x91, uint8_t(48 + i % 24), 80}});
        track.events.push_back({i * 30 + 20, {0x81, uint8_t(48 + i % 24), 0}});
    }
    const std::vector<uint8_t> bytes = testsupport::smf_build(0, 120, {track});
    const std::string path = dir + "/song.mid";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Waits for done() while the window's loop keeps going; false after seconds.
template <typename F>
bool wait_for(F done, int seconds = 2)
{
    const long long until = now_ns() + seconds * 1'000'000'000LL;
    // done() is tested before the deadline, so a result that is already there counts even when
    // time is up. processEvents() is not told to wait for events, so this loop polls without
    // sleeping.
    while (!done()) {
        if (now_ns() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// The end of each measurement is the time read_midi() stored, not the moment wait_for() returns,
// so the polling here adds nothing to the figures. The first press without a note-on within two
// seconds ends the run with no figures printed.
void measure(const char* label, QWidget* client)
{
    std::vector<double> us;
    const QPoint key(client->width() / 2, client->height() - 4);  // low on a white key
    for (int i = 0; i < PRESSES; ++i) {
        const long long before = lastKeyNoteOn.load();
        const long long pressed = now_ns();
        QTest::mousePress(client, Qt::LeftButton, {}, key);
        const bool came = wait_for([&] { return lastKeyNoteOn.load() != before; });
        // Released before the result is checked, so a failed press does not leave the button down.
        QTest::mouseRelease(client, Qt::LeftButton, {}, key);
        if (!came) {
            std::printf("key_latency: %s: no note-on reached MIDI OUT\n", label);
            return;
        }
        us.push_back((lastKeyNoteOn.load() - pressed) / 1e3);
        // Let the note-off go out before the next press.
        const long long settle = now_ns() + 2'000'000;
        // Serves as a 2 ms delay; a plain sleep would hold up the window's events.
        wait_for([&] { return now_ns() > settle; });
    }
    // Percentiles are picked by index from the sorted list: with 400 presses the median is element
    // 200 and p99 is element 396.
    std::sort(us.begin(), us.end());
    std::printf("key_latency: %s p50_us=%.0f p99_us=%.0f max_us=%.0f (%d presses)\n", label,
                us[us.size() / 2], us[us.size() * 99 / 100], us.back(), PRESSES);
}

// The synth's output as a JACK client of this program sees it: the time (jack us) of the first
// loud sample after arming, and how long the output has been quiet.
struct listener {
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {nullptr, nullptr};
    // Set by the main thread just before a press and taken back by process() at the first loud
    // sample.
    std::atomic<bool> armed{false};
    // 0 means that nothing has been heard since it was last cleared.
    std::atomic<long long> soundAt{0};
    // Start of the cycle in which the present quiet stretch began, in JACK microseconds; 0 while
    // the output is loud and before the first cycle.
    std::atomic<long long> quietSince{0};

    // JACK calls this on a thread of its own, so what it shares with the main thread is atomic. It
    // is static because JACK takes a plain function pointer; data brings the listener back.
    static int process(jack_nframes_t frames, void* data)
    {
        auto* self = static_cast<listener*>(data);
        jack_nframes_t current_frames;
        jack_time_t current_usecs, next_usecs;
        float period_usecs;
        jack_get_cycle_times(self->client, &current_frames, &current_usecs, &next_usecs, &period_usecs);
        bool loud = false;
        for (int c = 0; c < 2; ++c) {
            const auto* buffer = static_cast<const float*>(jack_port_get_buffer(self->in[c], frames));
            for (jack_nframes_t i = 0; i < frames; ++i) {
                if (std::fabs(buffer[i]) < 1e-3f)
                    continue;
                loud = true;
                // exchange() lets a single sample per arming store its time. That time is the
                // cycle's start plus the sample's share of the period: with 256 frames in 5333 us,
                // sample 128 lies about 2666 us in.
                if (self->armed.exchange(false))
                    self->soundAt.store(static_cast<long long>(current_usecs + i * (period_usecs / frames)));
                break;
            }
        }
        // A further quiet cycle leaves quietSince alone, so it keeps the start of the stretch and
        // its age can be compared with 100 ms.
        if (loud)
            self->quietSince.store(0);
        else if (self->quietSince.load() == 0)
            self->quietSince.store(static_cast<long long>(current_usecs));
        return 0;
    }
};

constexpr int SOUND_PRESSES = 100;

void press_to_sound(QWidget* client)
{
    if (access("/usr/bin/jackd", X_OK) != 0) {
        std::printf("key_latency: press_to_sound skipped: jackd is not installed (package jackd2)\n");
        return;
    }
    const std::string server = "key_latency_" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    jacktest::server jackd;
    std::string why;
    if (!jackd.start(server, 48000, 256, "/dev/null", why)) {
        std::printf("key_latency: press_to_sound failed: %s\n", why.c_str());
        return;
    }
    listener ear;
    jack_set_info_function([](const char*) {});
    ear.client = jackd.open_client("key_latency_ear", std::chrono::seconds(5));
    std::string failure;
    if (!ear.client) {
        failure = "jackd -d dummy did not start";
    } else {
        ear.in[0] = jack_port_register(ear.client, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ear.in[1] = jack_port_register(ear.client, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(ear.client, listener::process, &ear);
        jack_activate(ear.client);
        setenv("TARNELIO_MIDI_OUT", "synth,audio=jack", 1);
        if (!OutputOpen()) {
            failure = "the synth did not open on JACK";
        } else {
            OutputStart();
            bool connected = false;
            for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
                connected = jack_connect(ear.client, "tarnelio-synth:left", "key_latency_ear:in_l") == 0 &&
                            jack_connect(ear.client, "tarnelio-synth:right", "key_latency_ear:in_r") == 0;
                if (!connected)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // The audio clock's first seconds are wide; let it settle.
            const long long settled = now_ns() + 2'500'000'000LL;
            wait_for([&] { return now_ns() > settled; }, 5);
            std::vector<double> us;
            const QPoint key(client->width() / 2, client->height() - 4);
            for (int i = 0; connected && i < SOUND_PRESSES; ++i) {
                // Quiet for 100 ms before each press.
                if (!wait_for([&] {
                        const long long q = ear.quietSince.load();
                        return q != 0 && static_cast<long long>(jack_get_time()) - q > 100'000;
                    }, 10)) {
                    failure = "the output never fell quiet";
                    break;
                }
                ear.soundAt.store(0);
                ear.armed.store(true);
                const long long pressed = static_cast<long long>(jack_get_time());
                QTest::mousePress(client, Qt::LeftButton, {}, key);
                const bool heard = wait_for([&] { return ear.soundAt.load() != 0; });
                QTest::mouseRelease(client, Qt::LeftButton, {}, key);
                if (!heard) {
                    failure = "a press made no sound";
                    break;
                }
                us.push_back(static_cast<double>(ear.soundAt.load() - pressed));
            }
            if (!connected)
                failure = "cannot connect to tarnelio-synth's ports";
            OutputClose();
            if (failure.empty()) {
                std::sort(us.begin(), us.end());
                std::printf("key_latency: press_to_sound p50_us=%.0f p99_us=%.0f max_us=%.0f (%d presses, "
                            "jackd dummy -p 256, FluidSynth default SoundFont)\n",
                            us[us.size() / 2], us[us.size() * 99 / 100], us.back(), SOUND_PRESSES);
            }
        }
        jack_client_close(ear.client);
    }
    jackd.stop();
    if (!failure.empty())
        std::printf("key_latency: press_to_sound failed: %s\n", failure.c_str());
}

// The offscreen platform says at every press that it cannot grab the mouse.
void quiet_platform(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtWarningMsg || !text.startsWith("This plugin does not support"))
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

}  // namespace

int main()
{
    qInstallMessageHandler(quiet_platform);
    const bench::midi_out_fifo out("key_latency", [](uint8_t status, uint8_t, uint8_t velocity, long long at) {
        if (status == 0x90 && velocity != 0)
            lastKeyNoteOn.store(at);
    });
    if (!out.ready())
        return 1;
    const std::string dir = out.dir();

    hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    hini = PrfOpenProfile(hab, out.settings().c_str());
    int status = 0;
    if (!OutputOpen()) {
        std::printf("key_latency: skipped: MIDI OUT could not be opened\n");
        status = 1;
    } else {
        OutputStart();
        keyVelocity = 127;
        RegisterMainClass(MainWndProc);
        CreateMainFrame();
        WinSetWindowPos(hwndFrame, NULLHANDLE, 0, 300, 1000, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        QWidget* client = pm::widget_of(hwndClient);
        if (!QTest::qWaitForWindowExposed(client->window()))
            std::printf("key_latency: the window was not exposed within 5 s\n");

        measure("idle", client);
        OpenChosenFile(long_song(dir));
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_PLAY), 0);
        if (wait_for([] { return songFinished.load() == 0; }))
            measure("playing", client);
        else
            std::printf("key_latency: playing: the file did not start\n");
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_STOP), 0);
        OutputClose();
        press_to_sound(client);
        WinDestroyWindow(hwndFrame);
    }
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return status;
}
