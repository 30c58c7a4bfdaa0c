// tarnelio-play: plays MIDI files without a window, through the same reader, decoder,
// merger, output queue and device as the window, with an object window that receives the
// player's reports.

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "platform/mpu401/config.h"
#include "platform/mpu401/driver.h"
#include "platform/mpu401/sinks/render_levels.h"
#include "platform/mpu401/report.h"
#include "platform/os/os.h"
#include "platform/os/signal_watch.h"
#include "platform/pm/pm.h"
#include "cli/play_options.h"
#include "cli/progress.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
constexpr ULONG SINK_POLL_MS = 20;
constexpr ULONG SINK_STALL_MS = 1000;

constexpr const char* CLASS_NAME = "TarnelioPlay";
constexpr const char* VERSION_TEXT = "tarnelio-play " TARNELIO_VERSION;
constexpr const char* PREFIX = "tarnelio-play: ";
constexpr const char* STDIN_NAME = "-";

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
    bool stopping = false;  // a stop signal or a sink's failure: no further file
    bool virtual_clock = false;
    bool uses_synth = false;
    int64_t song_start_ns = 0;  // device time at the song's start
    int played_files = 0;  // files whose Play got as far as playing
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

std::string file_prefix() {
    std::lock_guard<std::mutex> lock(file_name_mutex);
    return reported_file_name.empty() ? PREFIX : PREFIX + reported_file_name + ": ";
}

// The window's boxes become "tarnelio-play: FILE: Caption: text" lines on standard error.
void warn_on_stderr(const char* caption, const char* text) {
    play::print_line(stderr, file_prefix() + caption + ": " + text);
}

void report_on_stderr(const std::string& text) {
    play::print_line(stderr, PREFIX + text);
}

// The decoder's diagnostics, on standard output: a run of the same line (a damaged track
// can repeat one complaint for thousands of events) becomes one line with its count.
std::mutex decode_mutex;
std::string decode_line;
int decode_count = 0;

void flush_decode_lines_locked() {
    if (decode_count == 0) return;
    std::string text = file_prefix() + decode_line;
    if (decode_count > 1) text += " (" + std::to_string(decode_count) + " times)";
    play::print_line(stdout, text);
    decode_count = 0;
}

void collect_decode_line(const char* text) {
    std::lock_guard<std::mutex> lock(decode_mutex);
    if (decode_count > 0 && decode_line == text) {
        ++decode_count;
        return;
    }
    flush_decode_lines_locked();
    decode_line = text;
    decode_count = 1;
}

void flush_decode_lines() {
    std::lock_guard<std::mutex> lock(decode_mutex);
    flush_decode_lines_locked();
}

// The first stop signal, as the watch thread saw it: the loop may never hear of it when it
// comes during the device's close.
std::atomic<int> first_stop_signal{0};

// On the virtual clock the device is through a song long before a render is: the song has
// finished when the sinks have taken all of it, or when they have taken nothing for a while
// (a port sink whose far end stalls, which its close then cuts short).
void wait_for_sinks() {
    const int64_t end_ns = mpu401::device_time_ns();
    int64_t reached_ns = mpu401::sinks_reached_ns();
    ULONG unchanged_ms = 0;
    while (reached_ns < end_ns && unchanged_ms < SINK_STALL_MS && first_stop_signal.load() == 0 &&
           !mpu401::sink_failed()) {
        DosSleep(SINK_POLL_MS);
        const int64_t now_ns = mpu401::sinks_reached_ns();
        unchanged_ms = now_ns == reached_ns ? unchanged_ms + SINK_POLL_MS : 0;
        reached_ns = now_ns;
    }
}

// The song lasts to its end, not to its last message: a render as long as the file.
void finish_thread_entry(ULONG) {
    QueueFinish(songTailTicks.load());
    if (session.virtual_clock) wait_for_sinks();
    WinPostMsg(session.hwnd, UM_FILE_FINISHED, 0, 0);
}

void close_file() {
    flush_decode_lines();
    if (midiFile != nullptr) std::fclose(midiFile);
    midiFile = nullptr;
}

// The file at path ("-": standard input) as a stream that can be rewound, or null with the
// reason said.
FILE* open_input(const std::string& path) {
    FILE* file = path == STDIN_NAME ? fdopen(dup(STDIN_FILENO), "rb") : std::fopen(path.c_str(), "rb");
    struct stat status {};
    if (file != nullptr && fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(file);
        file = nullptr;
        errno = EISDIR;
    }
    if (file == nullptr) {
        play::print_line(stderr, file_prefix() + std::strerror(errno));
        return nullptr;
    }
    std::string error;
    file = midi::rewindable_file(file, error);
    if (file == nullptr) play::print_line(stderr, file_prefix() + error);
    return file;
}

// Opens the next file that can be played as midiFile; false when none is left or a stop
// signal came. Refused files are said and make the exit status 1.
bool open_next_file() {
    while (!session.stopping && session.next_file < session.options.files.size()) {
        const std::string& path = session.options.files[session.next_file++];
        session.file_name = path == STDIN_NAME ? "standard input" : path;
        set_reported_file(session.file_name);
        FILE* file = open_input(path);
        // CheckMidiFile makes the file midiFile, as the window's Open does.
        if (file == nullptr || !CheckMidiFile(file)) {
            close_file();
            session.exit_status = EXIT_NOT_PLAYED;
            continue;
        }
        return true;
    }
    return false;
}

void start_play() {
    playerActive.store(1);
    DosCreateThread(&session.player_thread, PlayThread, session.player_thread, CREATE_READY,
                    PLAYER_STACK_BYTES);
    session.state = phase::playing;
}

// Plays the next file that can be played; posts WM_QUIT when none is left or a stop signal
// came.
void start_next_file() {
    session.state = phase::idle;
    if (open_next_file())
        start_play();
    else
        WinPostMsg(session.hwnd, WM_QUIT, 0, 0);
}

// On the real clock the song plays at its own speed from UM_PLAYER_PLAYING on; on the
// virtual clock it is where the sinks are (a render), and its ratio to the time spent is the
// render's speed.
void show_progress() {
    const int64_t total_us = std::max<int64_t>(songLengthUs.load(), 0);
    const auto elapsed = std::chrono::steady_clock::now() - session.playing_since;
    const int64_t elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    int64_t position_us = elapsed_us;
    if (session.virtual_clock) position_us = (mpu401::sinks_reached_ns() - session.song_start_ns) / 1000;
    position_us = std::clamp<int64_t>(position_us, 0, total_us);
    const double speed =
        session.virtual_clock && elapsed_us > 0 ? double(position_us) / double(elapsed_us) : 0.0;
    play::progress_show(session.file_name, uint64_t(position_us / 1000), uint64_t(total_us / 1000),
                        speed);
}

// Ends the run at whatever stage it is.
void stop_run() {
    if (session.stopping) return;
    session.stopping = true;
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

// On the signal watch thread, before the loop hears of it: the loop may be inside the
// device's close, and the sinks must let go now (a render stops where it is).
void cut_output_short(int signal_number) {
    int none = 0;
    first_stop_signal.compare_exchange_strong(none, signal_number);
    mpu401::cut_short();
}

void stop_signal_received(int signal_number) {
    if (session.stop_signal != 0) {
        // A second interrupt: no more waiting for the player, only the device reset.
        if (signal_number == SIGINT) {
            flush_decode_lines();
            play::progress_clear();
            OutputClose();
            std::fflush(stdout);
            std::_Exit(EXIT_SIGNAL_BASE + session.stop_signal);
        }
        return;
    }
    session.stop_signal = signal_number;
    stop_run();
}

MRESULT PlayWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case UM_PLAYER_LOADING:
        return 0;
    case UM_PLAYER_PLAYING:
        ++session.played_files;
        session.playing_since = std::chrono::steady_clock::now();
        session.song_start_ns = std::max<int64_t>(mpu401::device_time_ns(), 0);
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
        DosWaitThread(&session.player_thread, DCWW_WAIT);
        if (session.stopping) {
            WinStopTimer(session.hab, hwnd, PROGRESS_TIMER);
            WinPostMsg(hwnd, WM_QUIT, 0, 0);
            return 0;
        }
        // Off the loop thread, so that a signal is still heard while the last notes play
        // (and a render catches up with the merge): the progress line goes on meanwhile.
        session.state = phase::finishing;
        DosCreateThread(&session.finish_thread, finish_thread_entry, 0, CREATE_READY,
                        PLAYER_STACK_BYTES);
        return 0;
    case UM_FILE_FINISHED:
        DosWaitThread(&session.finish_thread, DCWW_WAIT);
        WinStopTimer(session.hab, hwnd, PROGRESS_TIMER);
        play::progress_clear();
        close_file();
        start_next_file();
        return 0;
    case WM_TIMER:
        if (SHORT1FROMMP(mp1) != PROGRESS_TIMER) return 0;
        // A sink that cannot write (a full disk, a reader gone) has said so: the run ends.
        if (mpu401::sink_failed()) stop_run();
        show_progress();
        return 0;
    case UM_STOP_SIGNAL:
        stop_signal_received(static_cast<int>(LONGFROMMP(mp1)));
        return 0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// After a WAV render: how loud it came out, whether anything clipped, and how many synths
// rendered it.
void say_render_levels() {
    const mpu401::render_levels levels = mpu401::last_render_levels();
    if (levels.samples == 0) return;
    char synths[32];
    std::snprintf(synths, sizeof synths, "%d synth%s", levels.synths, levels.synths == 1 ? "" : "s");
    char line[160];
    if (levels.peak > 0.0f)
        std::snprintf(line, sizeof line, "peak level %.1f dBFS, %llu samples clipped, %s",
                      20.0 * std::log10(levels.peak), static_cast<unsigned long long>(levels.clipped_samples),
                      synths);
    else
        std::snprintf(line, sizeof line, "peak level: silent, 0 samples clipped, %s", synths);
    play::print_line(stderr, std::string(PREFIX) + line);
}

int run_player(int argc, char** argv) {
    // Made first, so that the window system runs without a display.
    QCoreApplication application(argc, argv);
    session.hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(session.hab, 0);
    WinRegisterClass(session.hab, CLASS_NAME, PlayWndProc, 0, 0);
    session.hwnd = WinCreateWindow(HWND_OBJECT, CLASS_NAME, "", 0, 0, 0, 0, 0, NULLHANDLE,
                                   NULLHANDLE, 0, nullptr, nullptr);
    hwndPlayer = session.hwnd;
    // What must not wait for the loop (which may be busy closing the device) happens on the
    // watch's thread; the rest is the loop's.
    os::start_signal_watch([hwnd = session.hwnd](int signal_number) {
        cut_output_short(signal_number);
        WinPostMsg(hwnd, UM_STOP_SIGNAL, MPFROMLONG(signal_number), 0);
    });

    // The first file is checked before the device opens: a file that cannot be played says
    // so, not the device, and a render of no file that plays leaves no output file.
    int status = EXIT_NOT_PLAYED;
    if (!open_next_file()) {
        // Nothing to play; every refusal has been said.
    } else if (OutputOpen()) {
        OutputStart();
        filterFlags.store(session.options.filter_flags);
        start_play();
        QMSG qmsg;
        while (WinGetMsg(session.hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(session.hab, &qmsg);
        play::progress_clear();
        close_file();
        // A render of nothing that played keeps nothing, and leaves an earlier file at its
        // path as it was.
        if (session.played_files == 0) mpu401::discard_outputs();
        OutputClose();
        if (!session.options.quiet) say_render_levels();
        // A sink's failure (sink_failures) was said when it happened.
        if (first_stop_signal.load() != 0)
            status = EXIT_SIGNAL_BASE + first_stop_signal.load();
        else if (mpu401::sink_failed())
            status = EXIT_NOT_PLAYED;
        else
            status = session.exit_status;
    } else {
        close_file();
        status = EXIT_NOT_PLAYED;
        play::print_line(stderr, std::string(PREFIX) + "the MPU401 device could not be opened");
        if (session.uses_synth)
            play::print_line(stderr, std::string(PREFIX) +
                                         "without sound output, --render out.wav renders to a "
                                         "file and -o null plays without a sound");
    }

    os::stop_signal_watch();
    WinDestroyWindow(session.hwnd);
    WinDestroyMsgQueue(hmq);
    WinTerminate(session.hab);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that only the watch thread ever takes these signals.
    os::block_stop_signals();

    std::string error;
    if (!play::parse_play_options(argc, argv, session.options, error)) {
        std::fprintf(stderr, "%s%s\n", PREFIX, error.c_str());
        std::fprintf(stderr, "%sTry 'tarnelio-play --help'.\n", PREFIX);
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
    const char* environment = std::getenv("TARNELIO_MIDI_OUT");
    const std::string config = play::device_config(session.options, environment ? environment : "");
    // Every sink and option is checked before anything opens; the device would only warn.
    mpu401::driver_config checked;
    std::vector<std::string> warnings;
    if (!mpu401::parse_config(config, checked, warnings, error)) warnings.push_back(error);
    if (!warnings.empty()) {
        for (const std::string& warning : warnings) std::fprintf(stderr, "%s%s\n", PREFIX, warning.c_str());
        std::fprintf(stderr, "%sTry 'tarnelio-play -o help'.\n", PREFIX);
        return EXIT_USAGE;
    }
    session.virtual_clock = checked.virtual_clock;
    for (const mpu401::sink_choice& sink : checked.sinks) session.uses_synth |= sink.name == "synth";
    setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);

    play::progress_enable(!session.options.quiet, session.options.progress_lines);
    SetMessageBoxWarnHook(warn_on_stderr);
    SetDecodeErrorHook(collect_decode_line);
    mpu401::set_report_hook(report_on_stderr);
    return run_player(argc, argv);
}
