// Window classes, window records and their handles, sent messages and window words.

#include "platform/pm/window.h"

#include "platform/os/handle_table.h"
#include "platform/pm/event_loop.h"
#include "platform/pm/message_queue.h"

#include <cstring>
#include <map>

namespace {

struct window_class {
    PFNWP proc = nullptr;
    ULONG style = 0;
    ULONG window_words_bytes = 0;
};

struct class_registry {
    std::mutex mutex;
    std::map<std::string, window_class> classes;
};

class_registry& classes()
{
    static auto* r = new class_registry;
    return *r;
}

os::handle_table<pm::window>& windows()
{
    static auto* t = new os::handle_table<pm::window>;
    return *t;
}

thread_local int nesting = 0;

// The handle table gives 32-bit handles; anything wider is no window of ours.
bool fits_table(HWND hwnd)
{
    return hwnd <= 0xFFFFFFFFu;
}

// Byte range [index, index + bytes) inside the window words, or null.
std::shared_ptr<pm::window> words_of(HWND hwnd, LONG index, size_t bytes)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w || index < 0 || static_cast<size_t>(index) + bytes > w->words.size())
        return nullptr;
    return w;
}

}  // namespace

namespace pm {

std::shared_ptr<window> find_window(HWND hwnd)
{
    if (!fits_table(hwnd))
        return nullptr;
    return windows().find(static_cast<uint32_t>(hwnd));
}

MRESULT call_procedure(HWND hwnd, const window& w, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    struct depth {
        depth() { ++nesting; }
        ~depth() { --nesting; }
    } counted;
    return w.proc(hwnd, msg, mp1, mp2);
}

int procedure_depth()
{
    return nesting;
}

}  // namespace pm

BOOL WinRegisterClass(HAB /*hab*/, PSZ className, PFNWP proc, ULONG style, ULONG windowWords)
{
    if (!className || !*className || !proc)
        return FALSE;
    class_registry& r = classes();
    std::lock_guard lock(r.mutex);
    // Registering a name again replaces the class, as the old platform allows.
    r.classes[className] = window_class{proc, style, windowWords};
    return TRUE;
}

HWND WinCreateWindow(HWND parent, PSZ className, PSZ text, ULONG style, LONG x, LONG y, LONG cx,
                     LONG cy, HWND owner, HWND insertBehind, ULONG id, void* ctlData,
                     void* presParams)
{
    // Windows with a screen presence come with the visible part of the layer; here a
    // window lives under HWND_OBJECT or under another such window.
    if (parent != HWND_OBJECT && !pm::find_window(parent))
        return NULLHANDLE;
    if (!className)
        return NULLHANDLE;
    window_class cls;
    {
        class_registry& r = classes();
        std::lock_guard lock(r.mutex);
        auto it = r.classes.find(className);
        if (it == r.classes.end())
            return NULLHANDLE;
        cls = it->second;
    }
    auto w = std::make_shared<pm::window>();
    w->proc = cls.proc;
    w->class_name = className;
    w->text = text ? text : "";
    w->style = style | cls.style;
    w->parent = parent;
    w->owner = owner;
    w->id = id;
    w->words.assign(cls.window_words_bytes, 0);
    const HWND hwnd = windows().add(w);
    if (hwnd == NULLHANDLE)
        return NULLHANDLE;

    CREATESTRUCT create{presParams, ctlData, id, insertBehind, owner, cy, cx, y, x, style,
                        w->text.c_str(), w->class_name.c_str(), parent};
    // A procedure that answers WM_CREATE with TRUE refuses to be created.
    if (pm::call_procedure(hwnd, *w, WM_CREATE, MPFROMP(ctlData), MPFROMP(&create)) != 0) {
        WinDestroyWindow(hwnd);
        return NULLHANDLE;
    }
    return hwnd;
}

BOOL WinDestroyWindow(HWND hwnd)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w || w->destroying.exchange(true))
        return FALSE;
    pm::call_procedure(hwnd, *w, WM_DESTROY, 0, 0);
    if (pm::on_loop_thread())
        pm::stop_window_timers(hwnd);
    windows().remove(static_cast<uint32_t>(hwnd));
    pm::drop_messages(hwnd);
    return TRUE;
}

BOOL WinIsWindow(HAB /*hab*/, HWND hwnd)
{
    return pm::find_window(hwnd) ? TRUE : FALSE;
}

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w)
        return 0;
    return pm::call_procedure(hwnd, *w, msg, mp1, mp2);
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM /*mp1*/, MPARAM /*mp2*/)
{
    switch (msg) {
    case WM_CLOSE:
        // The old platform's default answer to a close is to end the application's loop.
        WinPostMsg(hwnd, WM_QUIT, 0, 0);
        return 0;
    default:
        return 0;
    }
}

BOOL WinSetWindowULong(HWND hwnd, LONG index, ULONG value)
{
    std::shared_ptr<pm::window> w = words_of(hwnd, index, sizeof value);
    if (!w)
        return FALSE;
    std::lock_guard lock(w->words_mutex);
    std::memcpy(w->words.data() + index, &value, sizeof value);
    return TRUE;
}

ULONG WinQueryWindowULong(HWND hwnd, LONG index)
{
    std::shared_ptr<pm::window> w = words_of(hwnd, index, sizeof(ULONG));
    if (!w)
        return 0;
    ULONG value;
    std::lock_guard lock(w->words_mutex);
    std::memcpy(&value, w->words.data() + index, sizeof value);
    return value;
}

BOOL WinSetWindowPtr(HWND hwnd, LONG index, void* p)
{
    std::shared_ptr<pm::window> w = words_of(hwnd, index, sizeof p);
    if (!w)
        return FALSE;
    std::lock_guard lock(w->words_mutex);
    std::memcpy(w->words.data() + index, &p, sizeof p);
    return TRUE;
}

void* WinQueryWindowPtr(HWND hwnd, LONG index)
{
    std::shared_ptr<pm::window> w = words_of(hwnd, index, sizeof(void*));
    if (!w)
        return nullptr;
    void* p;
    std::lock_guard lock(w->words_mutex);
    std::memcpy(&p, w->words.data() + index, sizeof p);
    return p;
}
