// Time from a mouse press on the program's keyboard to its note-on leaving MIDI OUT: the main
// window as startup makes it, MIDI OUT into a FIFO (rawmidi sink, real-time clock) that a
// thread of this program reads, presses given to the client's widget as the mouse gives
// them. Once idle, once while a file plays on another channel.

#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/led.h"
#include "ui/main_window.h"
#include "tests/support/smf_file.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int PRESSES = 400;

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set by the reader at each note-on of channel 1 (the keyboard's), with running status.
std::atomic<long long> lastKeyNoteOn{0};
std::atomic<bool> reading{true};

void read_midi(int fd)
{
    uint8_t status = 0;
    uint8_t data[2];
    int have = 0;
    while (reading.load()) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) != 1)
            continue;
        uint8_t buffer[512];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        const long long at = now_ns();
        for (ssize_t i = 0; i < count; ++i) {
            const uint8_t b = buffer[i];
            if (b >= 0xF8)
                continue;  // real-time bytes stand between others
            if (b & 0x80) {
                status = b;
                have = 0;
                continue;
            }
            if (status < 0x80 || status >= 0xF0)
                continue;
            data[have++] = b;
            const int needed = (status & 0xE0) == 0xC0 ? 1 : 2;
            if (have < needed)
                continue;
            have = 0;
            if (status == 0x90 && data[1] != 0)
                lastKeyNoteOn.store(at);
        }
    }
}

std::string long_song(const std::string& dir)
{
    testsupport::smf_track track;
    for (uint32_t i = 0; i < 4800; ++i) {
        track.events.push_back({i * 30, {0x91, uint8_t(48 + i % 24), 80}});
        track.events.push_back({i * 30 + 20, {0x81, uint8_t(48 + i % 24), 0}});
    }
    const std::vector<uint8_t> bytes = testsupport::smf_build(0, 120, {track});
    const std::string path = dir + "/song.mid";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Waits for done() while the window's loop keeps going; false after 2 s.
template <typename F>
bool wait_for(F done)
{
    const long long until = now_ns() + 2'000'000'000LL;
    while (!done()) {
        if (now_ns() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

void measure(const char* label, QWidget* client)
{
    std::vector<double> us;
    const QPoint key(client->width() / 2, client->height() - 4);  // low on a white key
    for (int i = 0; i < PRESSES; ++i) {
        const long long before = lastKeyNoteOn.load();
        const long long pressed = now_ns();
        QTest::mousePress(client, Qt::LeftButton, {}, key);
        const bool came = wait_for([&] { return lastKeyNoteOn.load() != before; });
        QTest::mouseRelease(client, Qt::LeftButton, {}, key);
        if (!came) {
            std::printf("key_latency: %s: no note-on reached MIDI OUT\n", label);
            return;
        }
        us.push_back((lastKeyNoteOn.load() - pressed) / 1e3);
        // Let the note-off go out before the next press.
        const long long settle = now_ns() + 2'000'000;
        wait_for([&] { return now_ns() > settle; });
    }
    std::sort(us.begin(), us.end());
    std::printf("key_latency: %s p50_us=%.0f p99_us=%.0f max_us=%.0f (%d presses)\n", label,
                us[us.size() / 2], us[us.size() * 99 / 100], us.back(), PRESSES);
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
    char scratch[] = "/tmp/key_latency.XXXXXX";
    if (!mkdtemp(scratch))
        return 1;
    const std::string dir = scratch;
    const std::string fifo = dir + "/midi";
    mkfifo(fifo.c_str(), 0600);
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TARNELIO_MIDI_OUT", ("rawmidi:" + fifo).c_str(), 1);
    setenv("TARNELIO_INI", (dir + "/tarnelio.ini").c_str(), 1);
    std::thread reader(read_midi, fd);

    hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    hini = PrfOpenProfile(hab, (dir + "/tarnelio.ini").c_str());
    int status = 0;
    if (!OutputOpen()) {
        std::printf("key_latency: skipped: MIDI OUT could not be opened\n");
        status = 1;
    } else {
        OutputStart();
        keyVelocity = 127;
        WinRegisterClass(hab, "Tarnelio", MainWndProc, CS_SIZEREDRAW | CS_MOVENOTIFY, 0);
        ULONG flags = 0xC03F;
        hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "Tarnelio", "Tarnelio", 0, 0,
                                       ID_MAINWINDOW, &hwndClient);
        hwndPlayer = hwndClient;
        RegisterLedClass(hab);
        WinSetWindowPos(hwndFrame, NULLHANDLE, 0, 300, 1000, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        QWidget* client = pm::widget_of(hwndClient);
        QTest::qWaitForWindowExposed(client->window());

        measure("idle", client);
        OpenChosenFile(long_song(dir));
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_PLAY), 0);
        if (wait_for([] { return songFinished.load() == 0; }))
            measure("playing", client);
        else
            std::printf("key_latency: playing: the file did not start\n");
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_STOP), 0);
        WinDestroyWindow(hwndFrame);
        OutputClose();
    }
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    reading.store(false);
    reader.join();
    close(fd);
    std::remove(fifo.c_str());
    std::remove((dir + "/tarnelio.ini").c_str());
    std::remove((dir + "/song.mid").c_str());
    rmdir(scratch);
    return status;
}
