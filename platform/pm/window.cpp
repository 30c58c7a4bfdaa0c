// Window classes, window records and their handles, sent messages and window words.

#include "platform/pm/window.h"

#include "platform/os/handle_table.h"
#include "platform/pm/event_loop.h"
#include "platform/pm/message_queue.h"

#include <cstring>
#include <map>

namespace {

// Keeps three process-wide tables, for classes by name, records by handle and children by parent,
// and runs window procedures directly on the calling thread. Creation copies the class into a new
// record, gives it a handle, links it to its parent, attaches a widget if it is on screen and then
// sends WM_CREATE; destruction sends WM_DESTROY and undoes these steps, children first. The tree
// and the class registry have a mutex each, and neither is held while a procedure runs, so
// procedures may call back into these functions.
struct window_class {
    PFNWP proc = nullptr;
    ULONG style = 0;
    ULONG window_words_bytes = 0;
};

// Parent to children links; a window's children are created and destroyed on the loop
// thread, but object windows may come and go on any thread.
struct window_tree {
    std::mutex mutex;
    std::map<HWND, std::vector<HWND>> children;
};

// Never freed, so windows that go away during process exit still find it; classes() and windows()
// work the same way.
window_tree& tree()
{
    static auto* t = new window_tree;
    return *t;
}

// Appending keeps the oldest child first, the order children_of promises.
void link_child(HWND parent, HWND child)
{
    window_tree& t = tree();
    std::lock_guard lock(t.mutex);
    t.children[parent].push_back(child);
}

// A parent with no entry, such as HWND_OBJECT or HWND_DESKTOP, is no error. An emptied list is
// erased so the map holds no childless parents.
void unlink(HWND parent, HWND child)
{
    window_tree& t = tree();
    std::lock_guard lock(t.mutex);
    auto it = t.children.find(parent);
    if (it != t.children.end()) {
        std::erase(it->second, child);
        if (it->second.empty())
            t.children.erase(it);
    }
}


struct class_registry {
    std::mutex mutex;
    std::map<std::string, window_class> classes;
};

class_registry& classes()
{
    static auto* r = new class_registry;
    return *r;
}

// Copies the class out under the lock, so the caller's copy is unaffected if the name is
// registered again.
bool lookup_class(const char* name, window_class* out)
{
    class_registry& r = classes();
    std::lock_guard lock(r.mutex);
    auto it = r.classes.find(name);
    if (it == r.classes.end())
        return false;
    *out = it->second;
    return true;
}

os::handle_table<pm::window>& windows()
{
    static auto* t = new os::handle_table<pm::window>;
    return *t;
}

// One counter per thread, so a procedure on another thread does not look like nesting on the loop
// thread.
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
    // The sign is tested before the cast to size_t. With 8 bytes of words, 4 bytes at index 4 fit
    // and at index 6 do not. Nothing here resizes the words after creation, so their size is read
    // without words_mutex.
    if (!w || index < 0 || static_cast<size_t>(index) + bytes > w->words.size())
        return nullptr;
    return w;
}

}  // namespace

namespace pm {

std::shared_ptr<window> find_window(HWND hwnd)
{
    // Must come before the narrowing cast, or 0x100000005 would find window 5.
    if (!fits_table(hwnd))
        return nullptr;
    return windows().find(static_cast<uint32_t>(hwnd));
}

// The caller must hold the record, since the procedure may destroy its own window. The counter
// drops in a destructor, so it is also restored when an exception passes through.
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

// Returns a copy, so WinDestroyWindow can walk it while unlink changes the real list.
std::vector<HWND> children_of(HWND hwnd)
{
    window_tree& t = tree();
    std::lock_guard lock(t.mutex);
    auto it = t.children.find(hwnd);
    return it == t.children.end() ? std::vector<HWND>{} : it->second;
}

void register_predefined_class(const char* name, PFNWP proc, ULONG window_words)
{
    class_registry& r = classes();
    std::lock_guard lock(r.mutex);
    r.classes[name] = window_class{proc, 0, window_words};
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
    if (!className)
        return NULLHANDLE;
    bool on_screen = false;
    if (parent == HWND_DESKTOP) {
        on_screen = true;
    } else if (parent != HWND_OBJECT) {
        std::shared_ptr<pm::window> p = pm::find_window(parent);
        if (!p)
            return NULLHANDLE;
        // A child is on screen exactly when its parent is; HWND_DESKTOP starts an on-screen tree,
        // HWND_OBJECT an off-screen one.
        on_screen = p->on_screen;
    }
    // Widgets live on the loop thread only.
    if (on_screen && !pm::on_loop_thread())
        return NULLHANDLE;
    window_class cls;
    if (!lookup_class(className, &cls))
        return NULLHANDLE;
    auto w = std::make_shared<pm::window>();
    w->proc = cls.proc;
    w->class_name = className;
    w->text = text ? text : "";
    w->style = style;
    w->class_style = cls.style;
    w->on_screen = on_screen;
    w->parent = parent;
    w->owner = owner;
    w->id = id;
    w->words.assign(cls.window_words_bytes, 0);
    // The handle must work before WM_CREATE, whose procedure may already store window words
    // through it.
    const HWND hwnd = windows().add(w);
    if (hwnd == NULLHANDLE)
        return NULLHANDLE;
    if (parent != HWND_OBJECT && parent != HWND_DESKTOP)
        link_child(parent, hwnd);

    // Positional, with the coordinates in the order cy, cx, y, x. The text and class name point
    // into the record, which w keeps alive during the call.
    CREATESTRUCT create{presParams, ctlData, id, insertBehind, owner, cy, cx, y, x, style,
                        w->text.c_str(), w->class_name.c_str(), parent};
    if (on_screen && !pm::attach_widget(hwnd, create)) {
        // Undone by hand: WinDestroyWindow would send WM_DESTROY to a procedure that never got
        // WM_CREATE.
        unlink(parent, hwnd);
        windows().remove(static_cast<uint32_t>(hwnd));
        return NULLHANDLE;
    }
    // A procedure that answers WM_CREATE with TRUE refuses to be created.
    if (pm::call_procedure(hwnd, *w, WM_CREATE, MPFROMP(ctlData), MPFROMP(&create)) != 0) {
        WinDestroyWindow(hwnd);
        return NULLHANDLE;
    }
    return hwnd;
}

// For A with child B and grandchild C, WM_DESTROY reaches A, B, C in that order, while the handles
// go in the order C, B, A. The exchange lets one caller through; a second call, even from inside
// WM_DESTROY, gets FALSE.
BOOL WinDestroyWindow(HWND hwnd)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w || w->destroying.exchange(true))
        return FALSE;
    // The window hears of it first, while its children still exist, then each descendant.
    pm::call_procedure(hwnd, *w, WM_DESTROY, 0, 0);
    for (HWND child : pm::children_of(hwnd))
        WinDestroyWindow(child);
    if (pm::on_loop_thread())
        pm::stop_window_timers(hwnd);
    unlink(w->parent, hwnd);
    // From here the handle is stale, but w keeps the record alive for the on_screen test below.
    windows().remove(static_cast<uint32_t>(hwnd));
    pm::drop_messages(hwnd);
    if (w->on_screen)
        pm::detach_widget(hwnd);
    return TRUE;
}

BOOL WinIsWindow(HAB /*hab*/, HWND hwnd)
{
    return pm::find_window(hwnd) ? TRUE : FALSE;
}

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // Holding the shared pointer keeps the record valid even if the procedure destroys this
    // window.
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w)
        return 0;
    return pm::call_procedure(hwnd, *w, msg, mp1, mp2);
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_CHAR:
        // A key the window has no use for goes to its owner: typed on a lamp in the strip,
        // it reaches the window the lamp belongs to.
        if (std::shared_ptr<pm::window> w = pm::find_window(hwnd); w && w->owner != NULLHANDLE)
            return WinSendMsg(w->owner, msg, mp1, mp2);
        return 0;
    case WM_CLOSE:
        // The old platform's default answer to a close is to end the application's loop.
        WinPostMsg(hwnd, WM_QUIT, 0, 0);
        return 0;
    case WM_PAINT:
        // A window that does not paint has nothing to show for its update region.
        pm::validate_window(hwnd);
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
    // memcpy because index may be any byte offset, aligned or not.
    std::memcpy(w->words.data() + index, &value, sizeof value);
    return TRUE;
}

ULONG WinQueryWindowULong(HWND hwnd, LONG index)
{
    if (index == QWL_STYLE) {
        std::shared_ptr<pm::window> w = pm::find_window(hwnd);
        return w ? w->style.load() : 0;
    }
    std::shared_ptr<pm::window> w = words_of(hwnd, index, sizeof(ULONG));
    if (!w)
        return 0;
    ULONG value;
    std::lock_guard lock(w->words_mutex);
    std::memcpy(&value, w->words.data() + index, sizeof value);
    return value;
}

BOOL WinSetWindowUShort(HWND hwnd, LONG index, USHORT value)
{
    std::shared_ptr<pm::window> w = words_of(hwnd, index, sizeof value);
    if (!w)
        return FALSE;
    std::lock_guard lock(w->words_mutex);
    std::memcpy(w->words.data() + index, &value, sizeof value);
    return TRUE;
}

USHORT WinQueryWindowUShort(HWND hwnd, LONG index)
{
    std::shared_ptr<pm::window> w = words_of(hwnd, index, sizeof(USHORT));
    if (!w)
        return 0;
    USHORT value;
    std::lock_guard lock(w->words_mutex);
    std::memcpy(&value, w->words.data() + index, sizeof value);
    return value;
}

BOOL WinSetWindowPtr(HWND hwnd, LONG index, void* p)
{
    // A pointer takes sizeof(void*) bytes, 8 on a 64-bit build, so the class must reserve that
    // many from index on.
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
