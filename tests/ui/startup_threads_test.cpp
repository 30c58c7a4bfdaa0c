// Startup's order and shutdown's while another thread reports all the time, as the driver's
// and the sinks' threads may from the moment the output path opens: the report hook, the
// box hook and the client that shows the boxes change hands on the window thread while the
// thread goes on. Run under ThreadSanitizer (label "threads"), each handover is checked.

#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "platform/mpu401/report.h"
#include "platform/pm/help.h"
#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/message_box_warn.h"
#include "ui/placement.h"
#include "ui/settings.h"
#include "ui/startup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* LINE = "the sink fell behind";

std::string TestFile(const std::string& name)
{
    return std::string(std::getenv("TEST_TMPDIR")) + "/" + name;
}

bool WaitUntil(const std::function<bool()>& ready)
{
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Reports as a sink's thread does, until stopped: a driver line through the hook of the
// moment, and a warning box.
class Reporter {
public:
    Reporter() : thread_([this] { Run(); }) {}
    ~Reporter() { Stop(); }
    void Stop()
    {
        done_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    // Waits until the thread has reported a few times more, in the step now running.
    bool ReportsGoOn()
    {
        const int from = count_.load();
        return WaitUntil([&] { return count_.load() >= from + 3; });
    }

private:
    void Run()
    {
        while (!done_.load()) {
            mpu401::report(LINE);
            MessageBoxWarn("Warning", LINE);
            count_.fetch_add(1);
            // Paced, so the lines said meanwhile stay few.
            std::this_thread::sleep_for(200us);
        }
    }
    std::atomic<bool> done_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

// Standard error into a file for the scope: the reporter says its line many times. A
// sanitizer that ends the process on its first report has that report passed on too.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : path_(path)
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, STDERR_FILENO);
        close(file);
        active = this;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        __sanitizer_set_death_callback([] {
            if (active != nullptr)
                active->Restore();
        });
#endif
    }
    ~StderrToFile()
    {
        if (saved_ >= 0)
            Restore();
        active = nullptr;
    }
    // Restores standard error and answers the lines of ours written meanwhile; the others
    // (the toolkit's, a sanitizer's report) are passed on to it.
    std::vector<std::string> Restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        std::vector<std::string> lines;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("tarnelio: ", 0) == 0)
                lines.push_back(line);
            else
                std::fprintf(stderr, "%s\n", line.c_str());
        }
        return lines;
    }

private:
    static inline StderrToFile* active = nullptr;
    std::string path_;
    int saved_ = -1;
};

// Every line is whole: one of those said, never two run together.
void ExpectWholeLines(const std::vector<std::string>& lines, const std::set<std::string>& said)
{
    for (const std::string& line : lines)
        EXPECT_EQ(said.count(line), 1u) << line;
}

// The device does not open: the report that startup shows as its reason is read while the
// other thread still adds to it.
TEST(StartupThreads, ReportOfAFailedOpenIsReadWhileAThreadReports)
{
    StderrToFile err(TestFile("failed-open.err"));
    const std::string sinks = std::getenv("TARNELIO_MIDI_OUT") ? std::getenv("TARNELIO_MIDI_OUT") : "";
    setenv("TARNELIO_MIDI_OUT", "bogus", 1);
    const mpu401::report_hook previous = mpu401::set_report_hook(CollectStartupReport);
    std::string report;
    {
        Reporter reporter;
        ASSERT_TRUE(reporter.ReportsGoOn());
        EXPECT_FALSE(OutputOpen());
        report = StartupReport();
        ASSERT_TRUE(reporter.ReportsGoOn());
    }
    mpu401::set_report_hook(previous);
    setenv("TARNELIO_MIDI_OUT", sinks.c_str(), 1);

    // The driver's reason, said once, goes on to name the sinks there are.
    std::istringstream in(report);
    std::string reason;
    std::set<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("unknown MIDI OUT sink \"bogus\"", 0) == 0)
            reason = line;
        kept.insert(line);
    }
    ASSERT_FALSE(reason.empty()) << report;
    EXPECT_EQ(kept, (std::set<std::string>{LINE, reason})) << report;
    ExpectWholeLines(err.Restore(), {std::string("tarnelio: ") + LINE, "tarnelio: " + reason,
                                     std::string("tarnelio: Warning: ") + LINE});
}

// Closes each box as soon as it is up, counting them.
class BoxCloser {
public:
    BoxCloser()
    {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            QWidget* box = QApplication::activeModalWidget();
            if (box == nullptr || !box->isVisible())
                return;
            ++closed_;
            box->close();
        });
        poll_.start(5);
    }
    int Closed() const { return closed_; }

private:
    QTimer poll_;
    int closed_ = 0;
};

// The whole startup, a few of the thread's boxes shown and closed by the loop, Close, and
// shutdown: the thread reports in every step.
TEST(StartupThreads, AThreadReportsAllThroughStartupAndShutdown)
{
    StderrToFile err(TestFile("startup.err"));
    Reporter reporter;
    ASSERT_TRUE(reporter.ReportsGoOn());

    InstallWindowMessageBoxes();
    hab = WinInitialize(0);
    ASSERT_NE(hab, NULLHANDLE);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    hini = PrfOpenProfile(hab, TestFile("startup.ini").c_str());
    CreateHelp(TARNELIO_BINARY_DIR "/tarnelio.hlp");
    ASSERT_TRUE(reporter.ReportsGoOn());

    const mpu401::report_hook previous = mpu401::set_report_hook(CollectStartupReport);
    ASSERT_TRUE(OutputOpen());
    ASSERT_TRUE(reporter.ReportsGoOn());
    OutputStart();
    ASSERT_TRUE(reporter.ReportsGoOn());
    mpu401::set_report_hook(WarnReport);
    ASSERT_TRUE(reporter.ReportsGoOn());

    LoadSettings();
    ASSERT_TRUE(RegisterMainClass(MainWndProc));
    ASSERT_NE(CreateMainFrame(), NULLHANDLE);
    PlaceMainFrame();
    WinAssociateHelpInstance(hwndHelp, hwndFrame);
    ASSERT_TRUE(reporter.ReportsGoOn());

    {
        // Each box the thread asks for comes up on the window and is closed; after a few,
        // the window is closed as the user closes it.
        BoxCloser closer;
        bool closing = false;
        QTimer::singleShot(60s, [] { WinPostMsg(hwndClient, WM_CLOSE, 0, 0); });
        QMSG qmsg;
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
            WinDispatchMsg(hab, &qmsg);
            if (!closing && closer.Closed() >= 3) {
                closing = true;
                WinPostMsg(hwndClient, WM_CLOSE, 0, 0);
            }
        }
        EXPECT_GE(closer.Closed(), 3);
    }
    ASSERT_TRUE(reporter.ReportsGoOn());

    WindowMessageBoxesEnd();
    ASSERT_TRUE(reporter.ReportsGoOn());
    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    ASSERT_TRUE(reporter.ReportsGoOn());
    OutputClose();
    mpu401::set_report_hook(previous);
    ASSERT_TRUE(reporter.ReportsGoOn());
    reporter.Stop();

    EXPECT_NE(StartupReport().find(LINE), std::string::npos);
    ExpectWholeLines(err.Restore(), {std::string("tarnelio: ") + LINE, std::string("tarnelio: Warning: ") + LINE});
}

}  // namespace
