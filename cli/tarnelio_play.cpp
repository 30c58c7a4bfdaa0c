// tarnelio-play: plays MIDI files without a window, through the same reader, decoder,
// merger, output queue and device as the window, with an object window that receives the
// player's reports.

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "platform/mpu401/driver.h"
#include "platform/os/os.h"
#include "platform/pm/pm.h"
#include "cli/play_options.h"
#include "cli/progress.h"
#include "cli/signal_watch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

namespace {

constexpr int EXIT_PLAYED = 0;
constexpr int EXIT_NOT_PLAYED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SIGNAL_BASE = 128;

constexpr ULONG UM_STOP_SIGNAL = WM_USER + 0x100;  // mp1: the signal's number
constexpr ULONG UM_FILE_FINISHED = WM_USER + 0x101;  // the last message has left MIDI OUT

constexpr ULONG PROGRESS_TIMER = 1;
constexpr ULONG PROGRESS_INTERVAL_MS = 200;
constexpr ULONG PLAYER_STACK_BYTES = 8192;

constexpr const char* CLASS_NAME = "TarnelioPlay";
constexpr const char* VERSION_TEXT = "tarnelio-play " TARNELIO_VERSION;

const char* const WARNING_CAPTION = "Warning";
const char* const ERROR_CAPTION = "Error";
const char* const LIMITATION_CAPTION = "Sorry - Program Limitation";

enum class phase { idle, playing, finishing };

struct play_session {
    play::play_options options;
    HAB hab = NULLHANDLE;
    HWND hwnd = NULLHANDLE;
    size_t next_file = 0;
    std::string file_name;
    phase state = phase::idle;
    TID player_thread = 0;
    TID finish_thread = 0;
    int exit_status = EXIT_PLAYED;
    int stop_signal = 0;  // the first stop signal received, 0 for none
    std::chrono::steady_clock::time_point playing_since{};
};

play_session session;

// The file being played, for the lines of the boxes (which may come from the output thread).
std::mutex file_name_mutex;
std::string reported_file_name;

void set_reported_file(const std::string& name) {
    std::lock_guard<std::mutex> lock(file_name_mutex);
    reported_file_name = name;
}

// The window's boxes become "FILE: Caption: text" lines on standard error.
void warn_on_stderr(const char* caption, const char* text) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(file_name_mutex);
        if (!reported_file_name.empty()) line = reported_file_name + ": ";
    }
    play::print_line(stderr, line + caption + ": " + text);
}

void finish_thread_entry(ULONG) {
    QueueFinish();
    WinPostMsg(session.hwnd, UM_FILE_FINISHED, 0, 0);
}

void close_file() {
    if (midiFile != nullptr) std::fclose(midiFile);
    midiFile = nullptr;
}

// Opens and checks the next file that can be played and starts its Play; posts WM_QUIT
// when none is left or a stop signal came.
void start_next_file() {
    session.state = phase::idle;
    while (session.stop_signal == 0 && session.next_file < session.options.files.size()) {
        const std::string& path = session.options.files[session.next_file++];
        session.file_name = path;
        set_reported_file(path);
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            play::print_line(stderr, path + ": " + std::strerror(errno));
            session.exit_status = EXIT_NOT_PLAYED;
            continue;
        }
        // CheckMidiFile makes the file midiFile, as the window's Open does.
        if (!CheckMidiFile(file)) {
            close_file();
            session.exit_status = EXIT_NOT_PLAYED;
            continue;
        }
        playerActive.store(1);
        DosCreateThread(&session.player_thread, PlayThread, session.player_thread, CREATE_READY,
                        PLAYER_STACK_BYTES);
        session.state = phase::playing;
        return;
    }
    WinPostMsg(session.hwnd, WM_QUIT, 0, 0);
}

void show_progress() {
    const int64_t total_us = songLengthUs.load();
    const auto elapsed = std::chrono::steady_clock::now() - session.playing_since;
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    play::progress_show(session.file_name, static_cast<uint64_t>(elapsed_ms),
                        total_us > 0 ? static_cast<uint64_t>(total_us / 1000) : 0);
}

void stop_signal_received(int signal_number) {
    if (session.stop_signal != 0) {
        // A second interrupt: no more waiting for the player, only the device reset.
        if (signal_number == SIGINT) {
            play::progress_clear();
            OutputClose();
            std::fflush(stdout);
            std::_Exit(EXIT_SIGNAL_BASE + session.stop_signal);
        }
        return;
    }
    session.stop_signal = signal_number;
    switch (session.state) {
    case phase::playing:
        // Stop cuts the merge and the final drain short; the run silences what it left
        // sounding and ends with UM_PLAYER_DONE.
        StopPlayer();
        break;
    case phase::finishing:
        // The wait for the last message ends at once; the device reset silences the rest.
        QueueAbort();
        break;
    case phase::idle:
        WinPostMsg(session.hwnd, WM_QUIT, 0, 0);
        break;
    }
}

MRESULT PlayWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case UM_PLAYER_LOADING:
        return 0;
    case UM_PLAYER_PLAYING:
        session.playing_since = std::chrono::steady_clock::now();
        show_progress();
        WinStartTimer(session.hab, hwnd, PROGRESS_TIMER, PROGRESS_INTERVAL_MS);
        return 0;
    case UM_TRACK_LIMIT:
        MessageBoxWarn(LIMITATION_CAPTION, "Too many tracks - only 16 will play");
        return 0;
    case UM_SINGLE_TRACK:
        MessageBoxWarn(WARNING_CAPTION,
                       "Invalid number of tracks for this file format.  Only first track will play");
        return 0;
    case UM_BAD_TRACK:
        MessageBoxWarn(ERROR_CAPTION, "Invalid track header");
        session.exit_status = EXIT_NOT_PLAYED;
        return 0;
    case UM_PLAYER_DONE:
        WinStopTimer(session.hab, hwnd, PROGRESS_TIMER);
        DosWaitThread(&session.player_thread, DCWW_WAIT);
        if (session.stop_signal != 0) {
            WinPostMsg(hwnd, WM_QUIT, 0, 0);
            return 0;
        }
        // Off the loop thread, so that a signal is still heard while the last notes play.
        session.state = phase::finishing;
        DosCreateThread(&session.finish_thread, finish_thread_entry, 0, CREATE_READY,
                        PLAYER_STACK_BYTES);
        return 0;
    case UM_FILE_FINISHED:
        DosWaitThread(&session.finish_thread, DCWW_WAIT);
        play::progress_clear();
        close_file();
        start_next_file();
        return 0;
    case WM_TIMER:
        if (SHORT1FROMMP(mp1) == PROGRESS_TIMER) show_progress();
        return 0;
    case UM_STOP_SIGNAL:
        stop_signal_received(static_cast<int>(LONGFROMMP(mp1)));
        return 0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

int run_player() {
    session.hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(session.hab, 0);
    WinRegisterClass(session.hab, CLASS_NAME, PlayWndProc, 0, 0);
    session.hwnd = WinCreateWindow(HWND_OBJECT, CLASS_NAME, "", 0, 0, 0, 0, 0, NULLHANDLE,
                                   NULLHANDLE, 0, nullptr, nullptr);
    hwndPlayer = session.hwnd;
    play::start_signal_watch(session.hwnd, UM_STOP_SIGNAL);

    int status = EXIT_NOT_PLAYED;
    if (OutputOpen()) {
        OutputStart();
        filterFlags.store(session.options.filter_flags);
        start_next_file();
        QMSG qmsg;
        while (WinGetMsg(session.hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(session.hab, &qmsg);
        play::progress_clear();
        close_file();
        OutputClose();
        status = session.stop_signal != 0 ? EXIT_SIGNAL_BASE + session.stop_signal
                                          : session.exit_status;
    } else {
        play::print_line(stderr, "tarnelio-play: the MPU401 device could not be opened");
    }

    play::stop_signal_watch();
    WinDestroyWindow(session.hwnd);
    WinDestroyMsgQueue(hmq);
    WinTerminate(session.hab);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that only the watch thread ever takes these signals.
    play::block_stop_signals();

    std::string error;
    if (!play::parse_play_options(argc, argv, session.options, error)) {
        std::fprintf(stderr, "tarnelio-play: %s\n", error.c_str());
        std::fprintf(stderr, "Try 'tarnelio-play --help'.\n");
        return EXIT_USAGE;
    }
    if (session.options.help) {
        play::write_usage(stdout);
        return EXIT_PLAYED;
    }
    if (session.options.version) {
        std::printf("%s\n", VERSION_TEXT);
        return EXIT_PLAYED;
    }
    if (play::wants_sink_help(session.options)) {
        mpu401::write_help(std::cout);
        return EXIT_PLAYED;
    }
    const std::string config = play::device_config(session.options);
    if (!config.empty()) setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);

    play::progress_enable(!session.options.quiet);
    SetMessageBoxWarnHook(warn_on_stderr);
    return run_player();
}
