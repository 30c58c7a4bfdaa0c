// The program's own window under Xvfb and openbox, played for 3,000 actions of a seeded,
// fixed action list through the X server's test input (XTEST): Play, Stop and Continue by
// their shortcut keys, clicks, double clicks and drags on the piano with button 1 and the
// sustain button, presses in the strip, Ch: and Prog: changes, the velocity dialog, resizes,
// and maximize and restore asked of the window manager (_NET_WM_STATE). The program then ends
// on SIGTERM. What left MIDI OUT, captured by the smf sink on the real-time clock, must give
// every (channel, key) as many note-offs as note-ons and leave no sustain pedal down; the
// program must exit 0, and its resident memory must stay flat after the first 1,000 actions.
//
// Every wait is for a state: a button acts once the server has the pointer where it was
// moved; after each action the window is pinged (_NET_WM_PING), and its answer comes once the
// program has read everything sent before it; the dialog, the window manager's maximize and
// restore and the resizes are awaited on window properties, events and geometry. The
// maximize and resize outcomes are counted and printed, not judged (the window's own
// handling of them is tested elsewhere).
//
// TARNELIO_SOAK_ACTIONS and TARNELIO_SOAK_SEED change the length and the list,
// TARNELIO_SOAK_LIST prints the list, TARNELIO_SOAK_SHOT names a PNG of the screen at the end.
#include "program_process.h"

#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::timed_message;

constexpr int DEFAULT_ACTIONS = 3000;
constexpr unsigned DEFAULT_SEED = 20270102;
constexpr int RSS_FROM_ACTION = 1000;
constexpr int RSS_EVERY = 100;
// Resident memory, sampled with the window at one size, goes up and down by some 10 MB from
// sample to sample (the allocator keeps or returns memory of the player's threads and the
// window's images); a leak lifts the floor. The lowest sample of the second half may lie
// this far above the lowest of the first half.
constexpr long RSS_GROWTH_LIMIT_KB = 4096;
constexpr auto STATE_LIMIT = 20s;

// Places in the program's window (its menu bar included, origin top left) that the layout
// of the strip fixes: the arrows of the Ch: and Prog: spin buttons, the strip's free part
// right of the lamps, and the top of the keyboard. The mouse works the controls: a key
// typed right after a window got the focus can reach the window that had it before.
constexpr int SPIN_UP_Y = 28, SPIN_DOWN_Y = 35;
constexpr int CHANNEL_ARROWS_X = 61;
constexpr int PROGRAM_ARROWS_X = 169;
constexpr int STRIP_Y = 34;
constexpr int STRIP_FREE_X = 280;
constexpr int KEYS_TOP = 52;
// In the velocity dialog (origin top left, below its title bar): the slider's arrows and
// groove, and Ok.
constexpr int SLIDER_Y = 31;
constexpr int SLIDER_LEFT_X = 12, SLIDER_RIGHT_X = 29;
constexpr int GROOVE_X = 45, GROOVE_WIDTH = 210;
constexpr int OK_X = 45, OK_Y = 75;
constexpr int DIALOG_X = 300, DIALOG_Y = 100;  // where the dialog's frame is put
constexpr int MIN_WIDTH = 480, MAX_WIDTH = 1100;
constexpr int MIN_HEIGHT = 160, MAX_HEIGHT = 420;
constexpr int REFERENCE_WIDTH = 900, REFERENCE_HEIGHT = 250;

int env_int(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

long rss_kb(pid_t pid)
{
    std::istringstream status(uitest::read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A song of ten minutes on channels 10 to 12, a note every 100 ms, with the sustain pedal of
// channel 11 going down and up every two seconds.
std::vector<uint8_t> long_song()
{
    testsupport::smf_track track;
    for (uint32_t i = 0; i < 6000; ++i) {
        const uint8_t channel = uint8_t(9 + i % 3);
        const uint8_t key = uint8_t(40 + (i * 7) % 41);
        track.events.push_back({i * 24, {uint8_t(0x90 | channel), key, 80}});
        track.events.push_back({i * 24 + 18, {uint8_t(0x80 | channel), key, 0}});
        if (i % 20 == 0)
            track.events.push_back({i * 24, {0xBA, 64, 127}});
        if (i % 20 == 10)
            track.events.push_back({i * 24, {0xBA, 64, 0}});
    }
    return testsupport::smf_build(0, 120, {track});
}

enum action_kind {
    CLICK,           // button 1 down and up on the keyboard
    DRAG,            // button 1 down, moves (off the window too), up
    DOUBLE_CLICK,    // two clicks in a row on one spot
    SUSTAIN,         // button 2 of the platform (the right button) down, or up when down
    SUSTAIN_UNDER,   // sustain down, a key held, sustain up, a glide, the key up
    STRIP_PRESS,     // button 1 down in the strip, a glide onto the keys, up
    CHANNEL,         // the Ch: spin button's up or down arrow, a few times
    PROGRAM,         // the Prog: spin button's up or down arrow, sometimes Enter after it
    VELOCITY,        // the velocity dialog: its slider moved by the arrows or the groove, Ok
    PLAY,            // Ctrl+P
    STOP,            // Ctrl+S
    CONTINUE,        // Ctrl+C
    RESIZE,          // the window to another size
    MAXIMIZE,        // maximize or restore, through the window manager
    ACTION_KINDS
};

const char* const ACTION_NAMES[ACTION_KINDS] = {"click", "drag", "double click", "sustain", "sustain under a key",
                                                "strip press", "channel", "program", "velocity", "play", "stop",
                                                "continue", "resize", "maximize"};

struct action {
    action_kind kind = CLICK;
    std::vector<std::pair<double, double>> points;  // fractions of the area the kind uses
    int count = 0;
    bool up = false;      // CHANNEL, PROGRAM, VELOCITY: the direction; PROGRAM: Enter after it
    bool enter = false;
    int width = 0, height = 0;
};

std::vector<action> action_list(unsigned seed, int count)
{
    // Weights: mostly playing, now and then the commands and the window.
    const std::vector<double> weights = {20, 14, 5, 8, 3, 2, 6, 6, 2, 4, 4, 3, 3, 2};
    std::mt19937 random(seed);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    std::uniform_int_distribution<int> small(1, 3), moves(2, 8), steps(1, 40);
    std::uniform_int_distribution<int> width(MIN_WIDTH, MAX_WIDTH), height(MIN_HEIGHT, MAX_HEIGHT);
    std::bernoulli_distribution coin(0.5);
    std::vector<action> list;
    for (int i = 0; i < count; ++i) {
        action a;
        a.kind = action_kind(pick(random));
        const int points = a.kind == DRAG || a.kind == SUSTAIN_UNDER || a.kind == STRIP_PRESS ? moves(random) : 1;
        for (int p = 0; p < points; ++p)
            a.points.emplace_back(fraction(random), fraction(random));
        a.count = a.kind == VELOCITY ? steps(random) : small(random);  // > 12: the groove
        a.up = coin(random);
        a.enter = coin(random);
        a.width = width(random);
        a.height = height(random);
        list.push_back(a);
    }
    return list;
}

// Xvfb on a display of its own, chosen by the server (-displayfd), with openbox on it.
struct x_server {
    pid_t server = -1, wm = -1;
    std::string display;

    bool start(const std::string& dir)
    {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return false;
        server = fork();
        if (server == 0) {
            close(pipe_fds[0]);
            const std::string fd = std::to_string(pipe_fds[1]);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_fds[1]);
        std::string number;
        char c = 0;
        pollfd ready{pipe_fds[0], POLLIN, 0};
        while (poll(&ready, 1, 20000) == 1 && read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(pipe_fds[0]);
        if (number.empty())
            return false;
        display = ":" + number;
        // openbox as it comes, less its mouse and key bindings: its click-to-focus holds the
        // pointer at each press (a synchronous grab), and a press sent meanwhile can reach
        // the program where the pointer was before. The test gives the focus itself.
        const std::string config = dir + "/openbox.xml";
        std::ofstream(config) << "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                                 "<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>"
                                 "<mouse></mouse><keyboard></keyboard></openbox_config>\n";
        wm = uitest::start_program({"--config-file", config}, dir, {{"DISPLAY", display}}, {}, "/usr/bin/openbox").pid;
        return wm > 0;
    }
    ~x_server()
    {
        for (pid_t pid : {wm, server}) {
            if (pid <= 0)
                continue;
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The test's own connection to the display: properties read, input faked, pings answered.
class x_driver {
public:
    explicit x_driver(Display* display) : dpy_(display), root_(DefaultRootWindow(display))
    {
        XSelectInput(dpy_, root_, StructureNotifyMask | SubstructureNotifyMask | PropertyChangeMask);
        for (const char* name : {"WM_PROTOCOLS", "_NET_WM_PING", "_NET_WM_PID", "_NET_CLIENT_LIST",
                                 "_NET_ACTIVE_WINDOW", "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT",
                                 "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
                                 "UTF8_STRING"})
            atoms_[name] = XInternAtom(dpy_, name, False);
    }

    Atom atom(const char* name) { return atoms_.at(name); }

    std::vector<unsigned long> property(Window w, const char* name, Atom type)
    {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(dpy_, w, atom(name), 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
                Success &&
            data && format == 32) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        if (data)
            XFree(data);
        return values;
    }

    bool wm_running() { return !property(root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); }

    // The program's managed windows (the main window, a dialog), newest last.
    std::vector<Window> windows_of(pid_t pid)
    {
        std::vector<Window> found;
        XSync(dpy_, False);
        for (unsigned long w : property(root_, "_NET_CLIENT_LIST", XA_WINDOW)) {
            const std::vector<unsigned long> owner = property(w, "_NET_WM_PID", XA_CARDINAL);
            if (!owner.empty() && pid_t(owner[0]) == pid)
                found.push_back(w);
        }
        return found;
    }
    // The window that key events go to now.
    Window focused()
    {
        Window w = None;
        int revert = 0;
        XGetInputFocus(dpy_, &w, &revert);
        return w;
    }
    void focus(Window w)
    {
        XRaiseWindow(dpy_, w);
        XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
        XFlush(dpy_);
    }
    Window active()
    {
        const std::vector<unsigned long> w = property(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return w.empty() ? None : w[0];
    }
    bool maximized(Window w)
    {
        const std::vector<unsigned long> state = property(w, "_NET_WM_STATE", XA_ATOM);
        return std::count(state.begin(), state.end(), atom("_NET_WM_STATE_MAXIMIZED_VERT")) == 1 &&
               std::count(state.begin(), state.end(), atom("_NET_WM_STATE_MAXIMIZED_HORZ")) == 1;
    }

    struct geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    geometry geometry_of(Window w)
    {
        XWindowAttributes attributes{};
        XGetWindowAttributes(dpy_, w, &attributes);
        Window child = None;
        geometry g;
        XTranslateCoordinates(dpy_, w, root_, 0, 0, &g.x, &g.y, &child);
        g.width = attributes.width;
        g.height = attributes.height;
        return g;
    }

    // A message to the root window as a pager sends it, for the window manager.
    void ask_wm(Window w, const char* type, long a, long b, long c)
    {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom(type);
        e.xclient.format = 32;
        e.xclient.data.l[0] = a;
        e.xclient.data.l[1] = b;
        e.xclient.data.l[2] = c;
        e.xclient.data.l[3] = 2;  // source: a pager, which the window manager obeys
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(dpy_);
    }

    // Counts the changes of window w's state and geometry from now on.
    void watch(Window w) { XSelectInput(dpy_, w, PropertyChangeMask | StructureNotifyMask); }
    long states_set() const { return states_set_; }
    long configured() const { return configured_; }

    // Returns once window w has answered a ping sent after everything before it.
    bool ping(Window w)
    {
        const long serial = ++serial_;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom("WM_PROTOCOLS");
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(atom("_NET_WM_PING"));
        e.xclient.data.l[1] = serial;
        e.xclient.data.l[2] = long(w);
        XSendEvent(dpy_, w, False, NoEventMask, &e);
        XFlush(dpy_);
        const auto end = std::chrono::steady_clock::now() + STATE_LIMIT;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(dpy_)) {
                XEvent answer;
                XNextEvent(dpy_, &answer);
                note(answer);
                if (answer.type == ClientMessage && answer.xclient.message_type == atom("WM_PROTOCOLS") &&
                    answer.xclient.data.l[0] == long(atom("_NET_WM_PING")) && answer.xclient.data.l[1] == serial)
                    return true;
            }
            pollfd ready{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&ready, 1, 50);
        }
        return false;
    }

    // Reads the events that came meanwhile and waits a little for more: the poll between the
    // looks of a wait for a state.
    void pump()
    {
        while (XPending(dpy_)) {
            XEvent event;
            XNextEvent(dpy_, &event);
            note(event);
        }
        pollfd ready{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&ready, 1, 5);
    }
    bool wait_for(const std::function<bool()>& state)
    {
        const auto end = std::chrono::steady_clock::now() + STATE_LIMIT;
        while (!state()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            pump();
        }
        return true;
    }

    // Moves the pointer and returns once the server has it there (clamped to the screen): a
    // button event sent before that can land where the pointer was, while the window manager
    // holds the pointer for its click-to-focus.
    void move(int x, int y)
    {
        const int width = DisplayWidth(dpy_, DefaultScreen(dpy_)), height = DisplayHeight(dpy_, DefaultScreen(dpy_));
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
        XFlush(dpy_);
        moved_ = wait_for([&] {
            Window root = None, child = None;
            int root_x = -1, root_y = -1, win_x = 0, win_y = 0;
            unsigned mask = 0;
            XQueryPointer(dpy_, root_, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
            return root_x == x && root_y == y;
        }) && moved_;
    }
    bool moves_arrived() const { return moved_; }
    void button(unsigned number, bool down) { XTestFakeButtonEvent(dpy_, number, down, CurrentTime); }
    void key(KeySym sym, bool down) { XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime); }
    void tap(KeySym sym)
    {
        key(sym, true);
        key(sym, false);
    }
    void ctrl(KeySym sym)
    {
        key(XK_Control_L, true);
        tap(sym);
        key(XK_Control_L, false);
    }
    void flush() { XFlush(dpy_); }
    // A window named name, mapped or not yet, among the top-level windows and the window
    // manager's frames' children.
    Window named(const char* name)
    {
        Window found = None;
        const std::function<void(Window, int)> look = [&](Window w, int depth) {
            Window root = None, parent = None, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(dpy_, w, &root, &parent, &children, &count))
                return;
            for (unsigned i = 0; i < count && found == None; ++i) {
                char* text = nullptr;
                if (XFetchName(dpy_, children[i], &text) && text) {
                    if (std::string(text) == name)
                        found = children[i];
                    XFree(text);
                }
                if (found == None && depth < 2)
                    look(children[i], depth + 1);
            }
            if (children)
                XFree(children);
        };
        look(root_, 0);
        return found;
    }

    // Whether another client holds the keyboard (a popup menu).
    bool keyboard_grabbed()
    {
        const int status = XGrabKeyboard(dpy_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status == GrabSuccess)
            XUngrabKeyboard(dpy_, CurrentTime);
        XFlush(dpy_);
        return status == AlreadyGrabbed;
    }

    // Whether another client holds the pointer (a window's mouse capture).
    bool pointer_grabbed()
    {
        const int status = XGrabPointer(dpy_, root_, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                                        None, CurrentTime);
        if (status == GrabSuccess)
            XUngrabPointer(dpy_, CurrentTime);
        XFlush(dpy_);
        return status == AlreadyGrabbed;
    }
    bool viewable(Window w)
    {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(dpy_, w, &attributes) && attributes.map_state == IsViewable;
    }
    void move_window(Window w, int x, int y)
    {
        XMoveWindow(dpy_, w, x, y);
        XFlush(dpy_);
    }
    void resize(Window w, int width, int height)
    {
        XResizeWindow(dpy_, w, unsigned(width), unsigned(height));
        XFlush(dpy_);
    }

private:
    // The window manager sets _NET_WM_STATE once it has carried out a change of state, and
    // answers every resize request with a ConfigureNotify, a synthetic one when it refuses.
    void note(const XEvent& event)
    {
        if (event.type == PropertyNotify && event.xproperty.atom == atom("_NET_WM_STATE"))
            ++states_set_;
        if (event.type == ConfigureNotify)
            ++configured_;
    }

    Display* dpy_;
    long states_set_ = 0, configured_ = 0;
    bool moved_ = true;
    Window root_;
    std::map<std::string, Atom> atoms_;
    long serial_ = 0x40000000;
};

// A window may go between listing it and reading its properties (a dialog closing): such a
// request fails, and the next look sees the list without it.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

struct note_count {
    int ons = 0, offs = 0;
};

TEST(Soak, ThreeThousandActionsLeaveNothingSounding)
{
    const int count = env_int("TARNELIO_SOAK_ACTIONS", DEFAULT_ACTIONS);
    const unsigned seed = unsigned(env_int("TARNELIO_SOAK_SEED", int(DEFAULT_SEED)));
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";

    const std::string dir = uitest::scratch_dir("soak");
    const std::string song = dir + "/soak.mid";
    const std::string capture = dir + "/cap.mid";
    testsupport::write_file(song, long_song());

    x_server x;
    ASSERT_TRUE(x.start(dir)) << "Xvfb did not start";
    Display* dpy = nullptr;
    ASSERT_TRUE(uitest::wait_until([&] { return (dpy = XOpenDisplay(x.display.c_str())) != nullptr; }, STATE_LIMIT));
    XSetErrorHandler(ignore_x_error);
    x_driver drive(dpy);
    ASSERT_TRUE(drive.wait_for([&] { return drive.wm_running(); })) << "openbox did not start";

    uitest::program_child app = uitest::start_program(
        {song}, dir,
        {{"DISPLAY", x.display}, {"TARNELIO_MIDI_OUT", "smf:" + capture}, {"TARNELIO_INI", dir + "/tarnelio.ini"}},
        {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
    ASSERT_GT(app.pid, 0);
    Window main = None;
    ASSERT_TRUE(drive.wait_for([&] {
        const std::vector<Window> windows = drive.windows_of(app.pid);
        main = windows.empty() ? None : windows.front();
        return main != None && drive.geometry_of(main).width > 0;
    })) << "the program showed no window: " << uitest::read_text(app.err_path);
    drive.watch(main);
    ASSERT_TRUE(drive.ping(main));
    // The keys go to the main window: openbox is asked to activate it, and when it leaves the
    // focus elsewhere (after a dialog, say), the focus is set as a program sets it.
    const auto focus_main = [&]() -> ::testing::AssertionResult {
        if (drive.focused() == main)
            return ::testing::AssertionSuccess();
        drive.ask_wm(main, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
        drive.focus(main);
        if (drive.wait_for([&] { return drive.focused() == main && drive.active() == main; }) && drive.ping(main))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the focus is on 0x" << std::hex << drive.focused()
                                             << ", the program has " << std::dec
                                             << drive.windows_of(app.pid).size() << " windows";
    };
    ASSERT_TRUE(focus_main());

    const std::vector<action> actions = action_list(seed, count);
    if (std::getenv("TARNELIO_SOAK_LIST"))
        for (int i = 0; i < count; ++i)
            std::printf("%d %s\n", i, ACTION_NAMES[actions[i].kind]);
    bool sustain = false;
    int ok_again = 0, key_again = 0, state_lost = 0, size_lost = 0;
    std::vector<long> rss;  // from action 1,000 on, every RSS_EVERY actions
    std::map<int, int> done;
    const auto at = [&](double fx, double fy, int top, int bottom_margin, int overshoot) {
        const x_driver::geometry g = drive.geometry_of(main);
        const int x = g.x - overshoot + int(fx * (g.width + 2 * overshoot - 2)) + 1;
        const int y = g.y + top + int(fy * (g.height - top - bottom_margin + overshoot));
        drive.move(x, y);
    };
    const auto on_keys = [&](std::pair<double, double> p) { at(p.first, p.second, KEYS_TOP, 3, 0); };
    // The sustain button goes down well below the strip: a right click on a spin field
    // would open its context menu.
    const auto low_on_keys = [&](std::pair<double, double> p) { at(p.first, p.second, KEYS_TOP + 30, 3, 0); };
    const auto anywhere = [&](std::pair<double, double> p) { at(p.first, p.second, KEYS_TOP - 30, 0, 30); };
    const auto in_window = [&](int x, int y) {
        const x_driver::geometry g = drive.geometry_of(main);
        drive.move(g.x + x, g.y + y);
    };
    // Maximize and restore go through the window manager; once it has handled the request
    // and the window has answered, no click aims at where the window was. Whether the window
    // then keeps the state asked for is counted, not judged, here.
    // The program may answer a new size with a size of its own: the geometry is read again
    // after each answer until it stays.
    const auto settle = [&]() -> bool {
        for (int rounds = 0; rounds < 100; ++rounds) {
            const x_driver::geometry before = drive.geometry_of(main);
            if (!drive.ping(main))
                return false;
            drive.pump();
            const x_driver::geometry after = drive.geometry_of(main);
            if (before.x == after.x && before.y == after.y && before.width == after.width &&
                before.height == after.height)
                return true;
        }
        return false;
    };
    const auto toggle_maximized = [&]() -> ::testing::AssertionResult {
        const bool maximize = !drive.maximized(main);
        drive.pump();
        const long seen = drive.states_set();
        drive.ask_wm(main, "_NET_WM_STATE", maximize ? 1 : 0, long(drive.atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                     long(drive.atom("_NET_WM_STATE_MAXIMIZED_HORZ")));
        if (!drive.wait_for([&] { return drive.states_set() > seen; }) || !settle())
            return ::testing::AssertionFailure() << "no answer after " << (maximize ? "maximize" : "restore");
        if (drive.maximized(main) != maximize)
            ++state_lost;
        return ::testing::AssertionSuccess();
    };
    const auto resize_to = [&](int width, int height) -> ::testing::AssertionResult {
        drive.pump();
        const long seen = drive.configured();
        drive.resize(main, width, height);
        if (!drive.wait_for([&] { return drive.configured() > seen; }) || !settle())
            return ::testing::AssertionFailure() << "no answer after a resize";
        const x_driver::geometry g = drive.geometry_of(main);
        if (g.width != width || g.height != height)
            ++size_lost;
        return ::testing::AssertionSuccess();
    };
    // Resident memory in one state of the window (restored, at one size), so that the sizes
    // of the window's images do not count.
    const auto reference_rss = [&]() -> long {
        if (drive.maximized(main)) {
            EXPECT_TRUE(toggle_maximized());
        }
        EXPECT_TRUE(resize_to(REFERENCE_WIDTH, REFERENCE_HEIGHT));
        return rss_kb(app.pid);
    };
    const auto release_sustain = [&] {
        if (!sustain)
            return;
        drive.button(3, false);
        sustain = false;
    };

    [&] {
    for (int i = 0; i < count; ++i) {
        const action& a = actions[i];
        SCOPED_TRACE("action " + std::to_string(i) + ": " + ACTION_NAMES[a.kind]);
        if (a.kind >= CHANNEL && a.kind != PLAY && a.kind != STOP && a.kind != CONTINUE)
            release_sustain();  // the field, the dialog and the window manager want the mouse free
        if (a.kind == CHANNEL || a.kind == PROGRAM || a.kind == VELOCITY || a.kind >= PLAY) {
            ASSERT_TRUE(focus_main()) << "the window did not get the focus back";
        }
        switch (a.kind) {
        case CLICK:
            on_keys(a.points[0]);
            drive.button(1, true);
            drive.button(1, false);
            break;
        case DRAG:
            on_keys(a.points[0]);
            drive.button(1, true);
            for (size_t p = 1; p < a.points.size(); ++p)
                anywhere(a.points[p]);
            drive.button(1, false);
            break;
        case DOUBLE_CLICK:
            on_keys(a.points[0]);
            for (int n = 0; n < 2; ++n) {
                drive.button(1, true);
                drive.button(1, false);
            }
            break;
        case SUSTAIN:
            low_on_keys(a.points[0]);
            sustain = !sustain;
            drive.button(3, sustain);
            break;
        case SUSTAIN_UNDER:
            release_sustain();
            low_on_keys(a.points[0]);
            drive.button(3, true);
            drive.button(1, true);
            drive.button(3, false);
            for (size_t p = 1; p < a.points.size(); ++p)
                on_keys(a.points[p]);
            drive.button(1, false);
            break;
        case STRIP_PRESS:
            in_window(STRIP_FREE_X + int(a.points[0].first * 200), STRIP_Y);
            drive.button(1, true);
            for (size_t p = 1; p < a.points.size(); ++p)
                on_keys(a.points[p]);
            drive.button(1, false);
            break;
        case CHANNEL:
        case PROGRAM:
            in_window(a.kind == CHANNEL ? CHANNEL_ARROWS_X : PROGRAM_ARROWS_X, a.up ? SPIN_UP_Y : SPIN_DOWN_Y);
            for (int n = 0; n < a.count; ++n) {
                drive.button(1, true);
                drive.button(1, false);
            }
            if (a.kind == PROGRAM && a.enter)
                drive.tap(XK_Return);
            break;
        case VELOCITY: {
            // Once the program has read the key twice over, the dialog's window exists; a key
            // that went unseen is typed again.
            Window dialog = None;
            for (int tries = 0; tries < 50 && dialog == None; ++tries) {
                drive.ctrl(XK_v);
                drive.flush();
                ASSERT_TRUE(drive.ping(main));
                ASSERT_TRUE(drive.ping(main));
                dialog = drive.named("Key Velocity");
                if (dialog == None)
                    ++key_again;
            }
            ASSERT_NE(dialog, None) << "the velocity dialog did not open; the pointer is "
                                    << (drive.pointer_grabbed() ? "grabbed" : "free") << ", the keyboard "
                                    << (drive.keyboard_grabbed() ? "grabbed" : "free");
            ASSERT_TRUE(drive.wait_for([&] { return drive.viewable(dialog); })) << "the velocity dialog is not shown";
            // Where it opens depends on where it was left and on the main window: the user
            // moves it into sight first.
            drive.move_window(dialog, DIALOG_X, DIALOG_Y);
            ASSERT_TRUE(drive.wait_for([&] {
                const x_driver::geometry g = drive.geometry_of(dialog);
                return g.x >= DIALOG_X && g.x < DIALOG_X + 20 && g.y >= DIALOG_Y && g.y < DIALOG_Y + 40;
            })) << "the velocity dialog was not moved";
            ASSERT_TRUE(drive.ping(dialog));
            const x_driver::geometry g = drive.geometry_of(dialog);
            if (a.count > 12) {
                drive.move(g.x + GROOVE_X + (a.count - 13) * GROOVE_WIDTH / 27, g.y + SLIDER_Y);
                drive.button(1, true);
                drive.button(1, false);
            } else {
                drive.move(g.x + (a.up ? SLIDER_RIGHT_X : SLIDER_LEFT_X), g.y + SLIDER_Y);
                for (int n = 0; n < a.count; ++n) {
                    drive.button(1, true);
                    drive.button(1, false);
                }
            }
            // A click that comes soon after the dialog opened can go unseen (most often the
            // first); the user clicks again, as long as the dialog is there.
            drive.move(g.x + OK_X, g.y + OK_Y);
            for (int tries = 0; tries < 50; ++tries) {
                drive.button(1, true);
                drive.button(1, false);
                drive.flush();
                ASSERT_TRUE(drive.ping(main));
                ASSERT_TRUE(drive.ping(main));
                if (!drive.viewable(dialog))
                    break;
                ++ok_again;
            }
            ASSERT_TRUE(drive.wait_for([&] { return drive.windows_of(app.pid).size() == 1; }))
                << "the velocity dialog did not close; the pointer is "
                << (drive.pointer_grabbed() ? "grabbed" : "free");
            break;
        }
        case PLAY:
            drive.ctrl(XK_p);
            break;
        case STOP:
            drive.ctrl(XK_s);
            break;
        case CONTINUE:
            drive.ctrl(XK_c);
            break;
        case RESIZE:
            if (drive.maximized(main))
                break;  // a maximized window keeps its size
            ASSERT_TRUE(resize_to(a.width, a.height));
            break;
        case MAXIMIZE:
            ASSERT_TRUE(toggle_maximized());
            break;
        case ACTION_KINDS:
            break;
        }
        drive.flush();
        ASSERT_TRUE(drive.ping(main)) << "the window stopped answering";
        ASSERT_TRUE(drive.moves_arrived()) << "the pointer did not get where it was moved";
        // A menu that takes the keyboard (a field's context menu) is nothing these actions
        // should open.
        ASSERT_FALSE(drive.keyboard_grabbed()) << "a menu took the keyboard";
        ++done[a.kind];
        if (i + 1 >= RSS_FROM_ACTION && (i + 1) % RSS_EVERY == 0) {
            release_sustain();
            rss.push_back(reference_rss());
        }
    }
    }();
    // What the screen shows at the end, for the one who looks into a failure.
    if (const char* shot = std::getenv("TARNELIO_SOAK_SHOT"))
        std::system(("import -display " + x.display + " -window root " + shot).c_str());
    if (HasFatalFailure()) {
        kill(app.pid, SIGKILL);
        uitest::wait_program(app, 10s);
        return;
    }
    release_sustain();
    drive.flush();
    ASSERT_TRUE(drive.ping(main));
    std::printf("actions:");
    for (const auto& [kind, n] : done)
        std::printf(" %s %d,", ACTION_NAMES[kind], n);
    std::printf("\nOk clicked again %d times, Ctrl+V typed again %d times; maximize or restore not kept %d "
                "times, a resize %d times\nresident memory from action %d, every %d actions (kB):",
                ok_again, key_again, state_lost, size_lost, RSS_FROM_ACTION, RSS_EVERY);
    for (long kb : rss)
        std::printf(" %ld", kb);
    std::printf("\n");

    ASSERT_TRUE(uitest::wait_signals_watched(app, STATE_LIMIT));
    kill(app.pid, SIGTERM);
    const uitest::program_result result = uitest::wait_program(app, 60s);
    XCloseDisplay(dpy);
    ASSERT_FALSE(result.timed_out) << "the program did not end on SIGTERM";
    EXPECT_EQ(result.exit_code, 0) << result.err;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed memory back (AddressSanitizer's quarantine holds
    // 256 MB, ThreadSanitizer's shadow grows with every new address), so the floor rises
    // under them; the leak check at the program's exit, in the status above, judges instead.
    std::printf("resident memory not judged under a sanitizer\n");
    rss.clear();
#endif
    if (rss.size() >= 6) {
        const long half = long(rss.size() / 2);
        const long first = *std::min_element(rss.begin(), rss.begin() + half);
        const long last = *std::min_element(rss.end() - half, rss.end());
        EXPECT_LE(last - first, RSS_GROWTH_LIMIT_KB) << "resident memory grew after action " << RSS_FROM_ACTION;
    }

    std::string error;
    const std::vector<timed_message> messages = testsupport::smf_read_timed(capture, &error);
    ASSERT_EQ(error, "");
    std::map<std::pair<int, int>, note_count> notes;
    int pedal[16] = {};
    std::map<int, int> mouse_channels;
    int program_changes = 0;
    std::map<int, int> velocities;
    for (const timed_message& m : messages) {
        const int kind = m.bytes[0] & 0xF0, channel = m.bytes[0] & 0x0F;
        if ((kind == 0x90 || kind == 0x80) && m.bytes.size() == 3) {
            note_count& n = notes[{channel, m.bytes[1]}];
            if (kind == 0x90 && m.bytes[2] != 0) {
                ++n.ons;
                if (channel < 9 || channel > 11) {
                    ++mouse_channels[channel];
                    ++velocities[m.bytes[2]];
                }
            } else {
                ++n.offs;
            }
        } else if (kind == 0xB0 && m.bytes[1] == 64) {
            pedal[channel] = m.bytes[2];
        } else if (kind == 0xB0 && m.bytes[1] == 121) {
            pedal[channel] = 0;  // reset all controllers lifts the pedal
        } else if (kind == 0xC0) {
            ++program_changes;
        }
    }
    int unbalanced = 0;
    for (const auto& [note, n] : notes)
        if (n.ons != n.offs && ++unbalanced <= 20)
            ADD_FAILURE() << "channel " << note.first + 1 << " key " << note.second << ": " << n.ons
                          << " note-ons, " << n.offs << " note-offs";
    EXPECT_EQ(unbalanced, 0) << "(channel, key) pairs whose note-ons and note-offs differ";
    for (int channel = 0; channel < 16; ++channel)
        EXPECT_LT(pedal[channel], 64) << "the sustain pedal of channel " << channel + 1 << " is left down";
    std::printf("captured %zu messages: %zu (channel, key) pairs, mouse notes on %zu channels at %zu velocities, "
                "%d program changes\n",
                messages.size(), notes.size(), mouse_channels.size(), velocities.size(), program_changes);
    // The actions reached what they aim at.
    if (count >= DEFAULT_ACTIONS) {
        EXPECT_GE(mouse_channels.size(), 3u) << "the Ch: changes did not take";
        EXPECT_GE(velocities.size(), 3u) << "the velocity dialog did not change the velocity";
        EXPECT_GT(program_changes, 0) << "the Prog: changes sent nothing";
        EXPECT_GT(notes.count({9, 40}) + notes.count({10, 47}), 0u) << "the song did not play";
    }
}

}  // namespace
