#pragma once
// Whole plays through PlayThread and ContinueThread: the player reports received by an
// object window on the test's thread, the MIDI that left the device captured by the smf sink
// and read back with the independent reader of tests/support.

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi_fixture.h"
#include "output_session.h"
#include "platform/os/os.h"
#include "platform/pm/pm.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace miditest {

using testsupport::timed_message;

constexpr ULONG RUN_TIMEOUT_MS = 60000;
constexpr ULONG TIMEOUT_TIMER = 1;

struct report_window {
    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    HWND hwnd = NULLHANDLE;
    static std::vector<ULONG>& reports() {
        static std::vector<ULONG> received;
        return received;
    }
    // Called on the test's thread for each report as it arrives.
    static std::function<void(ULONG)>& on_report() {
        static std::function<void(ULONG)> callback;
        return callback;
    }
    static MRESULT procedure(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
        if (msg >= UM_PLAYER_DONE && msg <= UM_BAD_TRACK) {
            reports().push_back(msg);
            if (on_report()) on_report()(msg);
            return 0;
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    report_window() {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "MidiTestReports", procedure, 0, 0);
        hwnd = WinCreateWindow(HWND_OBJECT, "MidiTestReports", "", 0, 0, 0, 0, 0, NULLHANDLE,
                               NULLHANDLE, 0, nullptr, nullptr);
        hwndPlayer = hwnd;
    }
    ~report_window() {
        hwndPlayer = NULLHANDLE;
        WinDestroyWindow(hwnd);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    // Dispatches messages until UM_PLAYER_DONE has come; false after RUN_TIMEOUT_MS.
    bool wait_done() {
        WinStartTimer(hab, hwnd, TIMEOUT_TIMER, RUN_TIMEOUT_MS);
        QMSG qmsg{};
        bool done = false;
        while (!done && WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
            if (qmsg.hwnd == hwnd && qmsg.msg == WM_TIMER) break;
            WinDispatchMsg(hab, &qmsg);
            done = qmsg.hwnd == hwnd && qmsg.msg == UM_PLAYER_DONE;
        }
        WinStopTimer(hab, hwnd, TIMEOUT_TIMER);
        return done;
    }
};

// One window for the whole test program, closed with the message queue after the last test.
inline report_window*& reports_window_instance() {
    static report_window* window = nullptr;
    return window;
}

struct report_window_environment : testing::Environment {
    void TearDown() override {
        delete reports_window_instance();
        reports_window_instance() = nullptr;
    }
};

inline report_window& reports_window() {
    report_window*& window = reports_window_instance();
    if (!window) {
        window = new report_window;
        testing::AddGlobalTestEnvironment(new report_window_environment);
    }
    return *window;
}

inline std::string capture_path(const char* name) {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/" + name + ".mid";
}

// One device session with an smf capture; runs go through it, then the capture is read.
struct play_session {
    std::string path;
    std::unique_ptr<output_session> output;
    TID thread = 0;
    std::vector<std::string> stdout_text;

    explicit play_session(const char* name, bool virtual_clock = true) : path(capture_path(name)) {
        reports_window();
        report_window::reports().clear();
        report_window::on_report() = nullptr;
        std::remove(path.c_str());
        output = std::make_unique<output_session>("smf:" + path, virtual_clock);
        PlayerResetForTest();
    }
    ~play_session() {
        report_window::on_report() = nullptr;
        if (midiFile) std::fclose(midiFile);
        midiFile = nullptr;
        PlayerResetForTest();
    }

    bool open(const bytes& file) {
        if (midiFile) std::fclose(midiFile);
        midiFile = nullptr;
        return CheckMidiFile(open_bytes(file)) == 1;
    }

    // Starts PlayThread or ContinueThread as the window does, after the previous run.
    void start(PFNTHREAD entry) {
        playerActive = 1;
        DosCreateThread(&thread, entry, thread, CREATE_READY, 8192);
    }

    // Runs entry to its end; false when it did not end in time.
    bool run(PFNTHREAD entry) {
        bool done = false;
        auto lines = stdout_lines([&] {
            start(entry);
            done = reports_window().wait_done();
            DosWaitThread(&thread, DCWW_WAIT);
        });
        stdout_text.insert(stdout_text.end(), lines.begin(), lines.end());
        return done;
    }

    // Waits until the last message has left, closes the device and reads the capture.
    std::vector<timed_message> finish() {
        QueueFinish();
        output.reset();
        std::string error;
        auto messages = testsupport::smf_read_timed(path, &error);
        EXPECT_TRUE(error.empty()) << error;
        return messages;
    }
};

// The channel messages as hex text without their times, e.g. "90 3c 64".
inline std::vector<std::string> message_texts(const std::vector<timed_message>& messages) {
    std::vector<std::string> texts;
    for (const timed_message& m : messages) {
        std::string text;
        char part[8];
        for (uint8_t byte : m.bytes) {
            std::snprintf(part, sizeof part, "%s%02x", text.empty() ? "" : " ", byte);
            text += part;
        }
        texts.push_back(text);
    }
    return texts;
}

// What every Play sends before the file: controllers 121 and 123 on each channel.
inline std::vector<std::string> song_start_texts() {
    std::vector<std::string> texts;
    char text[16];
    for (int channel = 0; channel < 16; ++channel) {
        std::snprintf(text, sizeof text, "b%x 79 00", channel);
        texts.push_back(text);
        std::snprintf(text, sizeof text, "b%x 7b 00", channel);
        texts.push_back(text);
    }
    return texts;
}

}  // namespace miditest
