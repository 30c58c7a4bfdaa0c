// Qt's side of the message queue: the application object and the display it needs, the
// wake-up event that a post sends to the loop thread, and the timers behind WinStartTimer.

#include "platform/pm/event_loop.h"

#include "platform/pm/display.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>
#include <utility>

namespace {

std::string last_display_problem;
std::atomic<pm::display_lost_hook> lost_hook{nullptr};
std::atomic<bool> display_lost{false};
QtMessageHandler toolkit_handler = nullptr;

// Qt's xcb platform notices a broken connection on the loop thread, says so in this warning
// and then calls exit(), which would run the static destructors under the program's running
// threads and lose what the outputs hold. The hook takes over before that.
void on_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The hook's own line says it all; the toolkit's complaints while it closes are echoes.
    if (display_lost.load())
        return;
    if (text.startsWith(QLatin1String("The X11 connection broke")) && pm::on_loop_thread()) {
        if (pm::display_lost_hook hook = lost_hook.load()) {
            display_lost.store(true);
            hook();
        }
    }
    toolkit_handler(type, context, text);
}

// Qt's xcb platform aborts the process when it cannot connect; asked first, the answer is a
// line for the user instead.
bool x_display_answers()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        last_display_problem = "no display: DISPLAY is not set";
        return false;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (!answers)
        last_display_problem = std::string("cannot open the display \"") + name + "\"";
    return answers;
}

// Where the application will show its windows; false with the problem said when there is
// no display for them.
bool display_available()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        return x_display_answers();
    if (platform.startsWith("xcb"))
        return x_display_answers();
    return true;
}

const QEvent::Type wake_event_type = static_cast<QEvent::Type>(QEvent::registerEventType());

// Receives the wake-ups on the loop thread.
struct waker : QObject {
    bool event(QEvent* e) override
    {
        if (e->type() != wake_event_type)
            return QObject::event(e);
        pm::wake_received();
        return true;
    }
};

// Qt keeps references to argc and argv for the application's lifetime.
int app_argc = 1;
char app_name[] = "tarnelio";
char* app_argv[] = {app_name, nullptr};

QCoreApplication* own_app = nullptr;  // only when this layer made it
waker* wake_target = nullptr;
std::map<std::pair<HWND, ULONG>, QTimer*> timers;
// Stopped timers wait here until the loop has returned: a timer may be stopped from inside
// its own timeout.
std::vector<QTimer*> retired_timers;

// Qt keeps sockets and locks in the user's runtime folder, which a login session names in
// XDG_RUNTIME_DIR. Started without one (a service, ssh, a container), the program makes a
// private folder of its own, gone at exit, rather than share a guessed one.
void provide_runtime_dir()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    static QTemporaryDir runtime(QDir::tempPath() + QStringLiteral("/tarnelio-runtime-XXXXXX"));
    if (runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
}

void retire(QTimer* timer)
{
    timer->stop();
    retired_timers.push_back(timer);
}

void delete_retired_timers()
{
    for (QTimer* timer : retired_timers)
        delete timer;
    retired_timers.clear();
}

// A 0 ms QTimer fires whenever the loop is idle, which would keep the loop thread busy.
constexpr ULONG min_timeout_ms = 1;

// Ids the layer hands out for timers without a window, above the range the caller uses.
constexpr ULONG first_system_timer_id = 0x8000;
ULONG next_system_timer_id = first_system_timer_id;

}  // namespace

namespace pm {

bool start_loop()
{
    if (!QCoreApplication::instance()) {
        // X11, also under Wayland (XWayland): there a window can neither be placed nor
        // asked where it is, and the program restores its placement.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsSet("DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "xcb");
        if (!display_available())
            return false;
        provide_runtime_dir();
        if (toolkit_handler == nullptr)
            toolkit_handler = qInstallMessageHandler(on_toolkit_message);
        own_app = new QApplication(app_argc, app_argv);
        // The desktop entry is named after the program (tarnelio.desktop): so the window
        // manager, and a Wayland compositor by the application id, find its icon and name.
        QGuiApplication::setDesktopFileName(QCoreApplication::applicationName());
    }
    // A program that made a QCoreApplication first runs without any display, and without
    // windows on the screen.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        start_widgets();
    if (!wake_target)
        wake_target = new waker;
    return true;
}

void stop_loop()
{
    stop_all_timers();
    delete_retired_timers();
    delete wake_target;
    wake_target = nullptr;
    // Widgets of destroyed windows wait for the loop to delete them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete own_app;
    own_app = nullptr;
}

bool on_loop_thread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && wake_target && QThread::currentThread() == app->thread();
}

void wake_loop()
{
    // The queue calls this under its lock, which also keeps wake_target alive: the queue
    // stops waking before stop_loop runs.
    if (wake_target)
        QCoreApplication::postEvent(wake_target, new QEvent(wake_event_type));
}

void run_loop_once()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    delete_retired_timers();
}

void process_pending_events()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    delete_retired_timers();
}

bool start_timer(HWND hwnd, ULONG id, ULONG timeout_ms)
{
    const auto key = std::make_pair(hwnd, id);
    QTimer*& timer = timers[key];
    if (!timer) {
        timer = new QTimer;
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, [hwnd, id] { post_timer(hwnd, id); });
    }
    // Starting a running timer again gives it the new period from now on.
    timer->start(static_cast<int>(std::clamp<ULONG>(timeout_ms, min_timeout_ms, INT32_MAX)));
    return true;
}

bool stop_timer(HWND hwnd, ULONG id)
{
    auto it = timers.find(std::make_pair(hwnd, id));
    if (it == timers.end())
        return false;
    retire(it->second);
    timers.erase(it);
    return true;
}

void stop_window_timers(HWND hwnd)
{
    for (auto it = timers.begin(); it != timers.end();) {
        if (it->first.first == hwnd) {
            retire(it->second);
            it = timers.erase(it);
        } else {
            ++it;
        }
    }
}

void stop_all_timers()
{
    for (auto& entry : timers)
        retire(entry.second);
    timers.clear();
}

std::string display_problem()
{
    return last_display_problem;
}

void set_display_lost_hook(display_lost_hook hook)
{
    lost_hook.store(hook);
}

}  // namespace pm

ULONG WinStartTimer(HAB /*hab*/, HWND hwnd, ULONG idTimer, ULONG timeout_ms)
{
    // Timers belong to the loop thread's queue, as on the old platform.
    if (!pm::on_loop_thread())
        return 0;
    if (hwnd != NULLHANDLE && !WinIsWindow(0, hwnd))
        return 0;
    if (hwnd == NULLHANDLE)
        idTimer = next_system_timer_id++;
    return pm::start_timer(hwnd, idTimer, timeout_ms) ? idTimer : 0;
}

BOOL WinStopTimer(HAB /*hab*/, HWND hwnd, ULONG idTimer)
{
    if (!pm::on_loop_thread())
        return FALSE;
    return pm::stop_timer(hwnd, idTimer) ? TRUE : FALSE;
}
