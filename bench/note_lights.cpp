// What the lit keys cost the window. The main window as startup makes it, MIDI OUT into a FIFO
// (rawmidi sink, real-time clock) that a thread of this program reads as the far end of the
// cable: first the delay from a note-on's bytes leaving MIDI OUT to its key's pixels changing
// in the window's image (and the same for the note-off), the notes sent at random points of
// the timer's period; then the window thread's CPU while a dense song plays (16 channels of
// six-note chords and drums), with Show Notes on and off, and idle with it on and off.

#include "bench/midi_fifo_reader.h"
#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "resources/resource_ids.h"
#include "tools/dense_song.h"
#include "ui/app.h"
#include "ui/keyboard_view.h"
#include "ui/main_window.h"
#include "ui/note_lights.h"
#include "ui/startup.h"

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int NOTES = 300;
constexpr int CPU_SECONDS = 10;

using bench::now_ns;

// When the reader last saw a note-on, and a note-off (either form), leave MIDI OUT.
std::atomic<long long> lastNoteOn{0};
std::atomic<long long> lastNoteOff{0};


template <typename F>
bool spin_until(F done, int seconds = 2)
{
    const long long until = now_ns() + seconds * 1'000'000'000LL;
    while (!done()) {
        if (now_ns() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Runs the window's loop as the program does, blocking between events, for ms.
void run_loop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double thread_cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

QRgb face_pixel(int k)
{
    const QImage* image = pm::backing_image(hwndClient);
    const LONG x = static_cast<LONG>(static_cast<double>(keyUnit) * keyTable[k].xFactor) +
                   static_cast<LONG>(keyUnit) / 2;
    const LONG y = KeyboardHeight() / 5;
    // At a scale factor (QT_SCALE_FACTOR=2) the image holds the screen's pixels.
    const qreal scale = image->devicePixelRatio();
    return image->pixel(qRound(x * scale), image->height() - 1 - qRound(y * scale)) & 0xFFFFFF;
}

struct spread {
    double p50_ms, p99_ms, max_ms;
};
spread spread_of(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// A note-on and its note-off on white keys of channel 3, each timed from its bytes leaving
// MIDI OUT to the key's face changing colour.
bool measure_delay(spread& on, spread& off)
{
    std::vector<double> on_ms, off_ms;
    uint32_t random = 12345;
    const int white_keys[] = {36, 38, 40, 41, 43, 45, 47};
    const uint32_t lit = KeyLightColour(2 | MPU_KEY_HELD, false);
    for (int i = 0; i < NOTES; ++i) {
        const int k = white_keys[i % 7];
        // Somewhere in the timer's period, and with the previous note-off long gone.
        random = random * 1103515245u + 12345u;
        const long long start_at = now_ns() + 20'000'000 + (random >> 8) % 17'000'000;
        spin_until([&] { return now_ns() >= start_at; });
        const long long before_on = lastNoteOn.load();
        QueueNote(0, 2, BASE_NOTE + k, 100, 1);
        if (!spin_until([&] { return lastNoteOn.load() != before_on && face_pixel(k) == lit; }))
            return false;
        on_ms.push_back((now_ns() - lastNoteOn.load()) / 1e6);
        random = random * 1103515245u + 12345u;
        const long long stop_at = now_ns() + (random >> 8) % 17'000'000;
        spin_until([&] { return now_ns() >= stop_at; });
        const long long before_off = lastNoteOff.load();
        QueueNote(0, 2, BASE_NOTE + k, 100, 0);
        if (!spin_until([&] { return lastNoteOff.load() != before_off && face_pixel(k) == 0xFFFFFF; }))
            return false;
        off_ms.push_back((now_ns() - lastNoteOff.load()) / 1e6);
    }
    on = spread_of(on_ms);
    off = spread_of(off_ms);
    return true;
}

void set_show_notes(bool on)
{
    if (showNotes != on)
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SHOW_NOTES), 0);
}

// The window thread's share of one core over CPU_SECONDS of the loop, playing or idle.
double window_cpu_percent(bool playing)
{
    if (playing) {
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_PLAY), 0);
        spin_until([] { return songFinished.load() == 0; });
        run_loop(500);  // past the loading
    }
    const double cpu_before = thread_cpu_s();
    const long long wall_before = now_ns();
    run_loop(CPU_SECONDS * 1000);
    const double percent = 100.0 * (thread_cpu_s() - cpu_before) / ((now_ns() - wall_before) / 1e9);
    if (playing)
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_STOP), 0);
    run_loop(300);
    return percent;
}

}  // namespace

int main()
{
    const bench::midi_out_fifo out("note_lights", [](uint8_t status, uint8_t, uint8_t velocity, long long at) {
        if ((status & 0xF0) == 0x90 && velocity != 0)
            lastNoteOn.store(at);
        else if ((status & 0xF0) == 0x80 || (status & 0xF0) == 0x90)
            lastNoteOff.store(at);
    });
    if (!out.ready())
        return 1;
    const std::string dir = out.dir();

    tools::dense_song_shape shape;
    shape.seconds = 60;
    std::string error;
    const std::string song = dir + "/dense.mid";
    if (!tools::write_song(song, tools::dense_song(shape), error)) {
        std::printf("note_lights: %s\n", error.c_str());
        return 1;
    }

    hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    hini = PrfOpenProfile(hab, out.settings().c_str());
    int status = 0;
    if (!OutputOpen()) {
        std::printf("note_lights: skipped: MIDI OUT could not be opened\n");
        status = 1;
    } else {
        OutputStart();
        RegisterMainClass(MainWndProc);
        CreateMainFrame();
        struct size {
            LONG cx, cy;
        };
        for (const size s : {size{1000, 200}, size{2560, 480}}) {
            WinSetWindowPos(hwndFrame, NULLHANDLE, 0, 300, s.cx, s.cy, SWP_SIZE | SWP_MOVE | SWP_SHOW);
            run_loop(300);
            set_show_notes(true);
            spread on{}, off{};
            if (!measure_delay(on, off)) {
                std::printf("note_lights: %dx%d: a key did not change within 2 s\n", int(s.cx), int(s.cy));
                status = 1;
                break;
            }
            OpenChosenFile(song);
            const double dense_on = window_cpu_percent(true);
            const double idle_on = window_cpu_percent(false);
            set_show_notes(false);
            const double dense_off = window_cpu_percent(true);
            const double idle_off = window_cpu_percent(false);
            set_show_notes(true);
            std::printf("note_lights: %dx%d out_to_pixels_ms on p50=%.1f p99=%.1f max=%.1f, off p50=%.1f "
                        "p99=%.1f max=%.1f (%d notes); window_cpu_percent dense_song show_notes=%.2f "
                        "without=%.2f, idle show_notes=%.3f without=%.3f (%d s each)\n",
                        int(s.cx), int(s.cy), on.p50_ms, on.p99_ms, on.max_ms, off.p50_ms, off.p99_ms, off.max_ms,
                        NOTES, dense_on, dense_off, idle_on, idle_off, CPU_SECONDS);
        }
        WinDestroyWindow(hwndFrame);
        OutputClose();
    }
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return status;
}
