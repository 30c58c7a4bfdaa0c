// Time from starting the program to its window's first paint, and the memory it holds then:
// the program's own startup order (output path, settings, frame of class "Tarnelio" with
// MainWndProc, lamps, placement, help) in a child process, offscreen. Measured from just
// before the child is spawned, so loading the libraries counts. The first line uses the null
// sink; the second the default synth with FluidR3_GM, whose loading comes before the window.
// Where no audio server runs, the synth gets a JACK dummy server (jackd -d dummy -p 256)
// started here; without jackd or the SoundFont the line says why it is skipped.

#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/help.h"
#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/placement.h"
#include "ui/startup.h"
#include "ui/led.h"
#include "ui/main_window.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int RUNS = 7;
constexpr const char* SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Scans the kernel's status text for the resident-set line. atol skips the padding after the six
// characters of "VmRSS:" and stops at the unit. The result is -1 when the file or the line is
// absent.
long rss_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Set by the first WM_PAINT and turned into child()'s exit status, so a run that ends without
// painting counts as failed.
bool painted = false;

// The main window's procedure, noting when its first paint is done.
MRESULT TimedWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // The real procedure runs first, so the clock is read after its painting is done.
    const MRESULT result = MainWndProc(hwnd, msg, mp1, mp2);
    if (msg == WM_PAINT && !painted) {
        painted = true;
        // spawn_child reads these two numbers back from the redirected output, so their order,
        // nanoseconds then kilobytes, must match there.
        std::printf("%lld %ld\n", now_ns(), rss_kb());
        std::fflush(stdout);
        WinPostMsg(hwnd, WM_QUIT, 0, 0);
    }
    return result;
}

// What the program does up to its message loop.
int child()
{
    hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    hini = PrfOpenProfile(hab, std::getenv("TARNELIO_INI"));
    CreateHelp(TARNELIO_BINARY_DIR "/tarnelio.hlp");
    // An output that does not open ends the run before any window exists; the parent sees exit
    // status 1.
    if (!OutputOpen())
        return 1;
    OutputStart();
    keyVelocity = 127;
    RegisterMainClass(TimedWndProc);
    CreateMainFrame();
    PlaceMainFrame();
    WinAssociateHelpInstance(hwndHelp, hwndFrame);
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);
    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    OutputClose();
    return painted ? 0 : 1;
}

struct run_result {
    bool ok = false;
    double ms = 0;
    long rss = 0;
    std::string errors;
};

// Runs this executable once with --child and builds the result from three sources: the exit
// status, the two numbers in the out file and the messages in the err file.
run_result spawn_child(const char* self, const std::string& sinks)
{
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char scratch[] = "/tmp/ui_startup.XXXXXX";
    run_result r;
    if (!mkdtemp(scratch)) {
        r.errors = "no scratch folder";
        return r;
    }
    const std::string dir = scratch;
    // These go into the parent's own environment because environ is handed to posix_spawn below;
    // set after the spawn, they would not reach the child.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TARNELIO_MIDI_OUT", sinks.c_str(), 1);
    setenv("TARNELIO_INI", (dir + "/tarnelio.ini").c_str(), 1);
    const std::string out = dir + "/out", err = dir + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char arg0[] = "ui_startup", arg1[] = "--child";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    // The steady clock is shared by both processes, so the child's paint time can be compared with
    // this one. A start of 1,000,000,000 and a paint at 1,085,000,000 give 85.0 ms.
    const long long start = now_ns();
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0)
        waitpid(pid, &status, 0);
    long long painted_ns = 0;
    std::ifstream(out) >> painted_ns >> r.rss;
    std::ifstream errors(err);
    std::string line;
    // Two kinds of message are dropped so that they don't show up as the reason for a skipped run;
    // the remaining lines are joined with "; ".
    while (std::getline(errors, line))
        if (line.find("propagateSizeHints") == std::string::npos && line.rfind("QStandardPaths", 0) != 0)
            r.errors += (r.errors.empty() ? "" : "; ") + line;
    // A child that printed nothing leaves painted_ns at 0, which fails the last test. The ms
    // computed next is then meaningless, so callers must look at ok first.
    r.ok = spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && painted_ns > start;
    r.ms = (painted_ns - start) / 1e6;
    std::remove(out.c_str());
    std::remove(err.c_str());
    std::remove((dir + "/tarnelio.ini").c_str());
    // rmdir removes only an empty folder, hence the three files go first.
    rmdir(scratch);
    return r;
}

// One failed run drops the whole measurement: the line then gives that run's messages, not figures
// from the runs before it.
void measure(const char* self, const std::string& sinks, const char* label)
{
    std::vector<double> times;
    long rss = 0;
    for (int i = 0; i < RUNS; ++i) {
        const run_result r = spawn_child(self, sinks);
        if (!r.ok) {
            std::printf("ui_startup: %sskipped: %s\n", label, r.errors.empty() ? "the program did not start" : r.errors.c_str());
            return;
        }
        times.push_back(r.ms);
        rss = std::max(rss, r.rss);
    }
    std::sort(times.begin(), times.end());
    // With 7 sorted times the index is 7 / 2 = 3, the middle one. The memory figure is the largest
    // of the runs, not a median.
    std::printf("ui_startup: %sfirst_paint_ms=%.1f rss_kb=%ld (median of %d, max %.1f)\n", label,
                times[times.size() / 2], rss, RUNS, times.back());
}

}  // namespace

int main(int argc, char** argv)
{
    // The benchmark starts itself again with this argument, so the check comes before any
    // measuring.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return child();
    char self[4096];
    // readlink does not terminate the string, so one byte is kept free for the zero added below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    measure(self, "null", "");
    if (access(SOUNDFONT, R_OK) != 0) {
        std::printf("ui_startup: synth skipped: %s is missing (package fluid-soundfont-gm)\n", SOUNDFONT);
        return 0;
    }
    setenv("TARNELIO_SOUNDFONT", SOUNDFONT, 1);
    if (std::getenv("PULSE_SERVER") == nullptr && std::getenv("JACK_DEFAULT_SERVER") == nullptr &&
        access("/usr/bin/jackd", X_OK) == 0 && access("/usr/bin/jack_wait", X_OK) == 0) {
        // The process id in the name keeps this server apart from others on the machine; through
        // the environment the measured children inherit the name.
        const std::string server = "ui_startup_" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
        // Text still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(stdout);
        const pid_t jackd = fork();
        if (jackd == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            execl("/usr/bin/jackd", "jackd", "-n", server.c_str(), "-d", "dummy", "-p", "256", nullptr);
            // Reached only when execl fails; _exit leaves without running the parent's exit
            // handlers in the forked copy.
            _exit(127);
        }
        // Waits up to 10 seconds for the server to come up, so that its start is not part of the
        // measured time.
        const std::string wait = "jack_wait -s " + server + " -w -t 10 >/dev/null 2>&1";
        if (std::system(wait.c_str()) == 0)
            measure(self, "synth", "synth FluidR3_GM: ");
        else
            std::printf("ui_startup: synth FluidR3_GM: skipped: jackd -d dummy did not start\n");
        // The server is stopped and reaped on both outcomes, whether it was measured against or
        // never answered.
        kill(jackd, SIGTERM);
        waitpid(jackd, nullptr, 0);
        return 0;
    }
    measure(self, "synth", "synth FluidR3_GM: ");
    return 0;
}
