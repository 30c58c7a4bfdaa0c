// Help instances: the HM_* requests, the help tables behind context help, and the help
// window each instance shows its panels in.

#include "platform/pm/help.h"
#include "platform/pm/event_loop.h"
#include "platform/pm/help_library.h"
#include "platform/pm/help_manager.h"
#include "platform/pm/help_window.h"
#include "platform/pm/host.h"
#include "platform/pm/window.h"

#include <QApplication>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// Turns help requests into panels shown in a window per help instance. An instance is an object
// window whose handle keys a map of records, and creating one reads its table and library at once
// but leaves the widget for the first request. Requests arrive as messages to that handle, or
// through show_context_help for F1. Both look the active window up in the help table and either
// show a panel or ask the application with a message. An instance must be associated with a frame
// before help_instance_of can find it from a window.
constexpr PSZ help_instance_class = "#helpinstance";

// The help window is given a pointer to library, and its resize callback refers to the whole
// record, so a record must stay in place and outlive its window.
struct help_instance {
    std::string title;
    std::string library_name;
    bool library_read = false;
    pm::help_library library;
    const pm::help_table* table = nullptr;
    HWND associated = NULLHANDLE;
    pm::help_window* window = nullptr;  // made at the first request
    // Where the window's size is kept; no profile: it is not kept.
    HINI size_profile = NULLHANDLE;
    std::string size_app;
    std::string size_key;
};

// Stored as raw bytes in the profile, so the order and width of these fields are the stored
// format.
struct window_size_record {
    int32_t cx;
    int32_t cy;
};

// Runs once for each window made. With no profile set by then, no resize callback is installed
// either, so keep_help_window_size has to come before the first request that shows help.
void restore_window_size(help_instance& h)
{
    if (h.size_profile == NULLHANDLE)
        return;
    // Zeros are below the smallest size restore_size accepts, so fields left unfilled change
    // nothing.
    window_size_record size{};
    ULONG length = sizeof size;
    if (PrfQueryProfileData(h.size_profile, h.size_app.c_str(), h.size_key.c_str(), &size, &length))
        h.window->restore_size(QSize(size.cx, size.cy));
    // The callback reads profile, app and key from the record at each resize, so later changes to
    // them take effect. Capturing h by reference relies on the map not moving its elements.
    h.window->on_resized([&h](const QSize& now) {
        const window_size_record size{now.width(), now.height()};
        PrfWriteProfileData(h.size_profile, h.size_app.c_str(), h.size_key.c_str(), &size, sizeof size);
    });
}

// The instances live as long as the process; their windows go with the application object
// (delete_help_windows), as widgets must.
std::map<HWND, help_instance>& instances()
{
    // Allocated and not freed, so no static destructor takes the records away during exit. A
    // std::map also keeps references to its elements valid while others are added or erased.
    static auto* m = new std::map<HWND, help_instance>;
    return *m;
}

void delete_help_windows()
{
    for (auto& [hwnd, instance] : instances()) {
        delete instance.window;
        // The record survives its window. Clearing the pointer lets window_of make a new one under
        // a later application object and avoids a second delete.
        instance.window = nullptr;
    }
}

help_instance* instance_of(HWND hwnd)
{
    auto it = instances().find(hwnd);
    return it == instances().end() ? nullptr : &it->second;
}

// Makes the window on first use and returns the same one afterwards. The result is null when there
// is no QApplication, so callers must check it.
pm::help_window* window_of(help_instance& h)
{
    if (h.window)
        return h.window;
    // A plain QCoreApplication fails this cast too, since widgets need a QApplication.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        static bool said = false;
        if (!said)
            std::fprintf(stderr, "help: there is no display to show help on\n");
        said = true;
        return nullptr;
    }
    // Qt runs and forgets its post routines as each application object goes.
    static const QCoreApplication* cleanup_for = nullptr;
    if (cleanup_for != QCoreApplication::instance())
        qAddPostRoutine(delete_help_windows);
    cleanup_for = QCoreApplication::instance();
    const QString missing = QObject::tr("The help library %1 could not be found or read, so there is no help to show.")
                                .arg(QString::fromStdString(h.library_name));
    h.window = new pm::help_window(QString::fromStdString(h.title),
                                   h.library_read ? &h.library : nullptr, missing);
    restore_window_size(h);
    // Comes after the size is restored, because place_beside chooses a position from the window's
    // height. A hidden frame has no place on screen to keep clear of.
    if (const QWidget* frame = pm::widget_of(h.associated); frame && frame->isVisible())
        h.window->place_beside(frame->frameGeometry());
    return h.window;
}

USHORT window_id(HWND hwnd)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    return w ? static_cast<USHORT>(w->id) : 0;
}

// Matches on the window's 16-bit id, not its handle. The first entry with that id wins.
const pm::help_table_entry* entry_for(const help_instance& h, HWND window)
{
    if (!h.table)
        return nullptr;
    const USHORT id = window_id(window);
    for (const pm::help_table_entry& e : h.table->entries)
        if (e.window_id == id)
            return &e;
    return nullptr;
}

// The window a request is about: the active window when it is the associated frame or a
// window it owns (a dialog), else the associated frame.
HWND active_window(HWND instance, const help_instance& h)
{
    const HWND active = WinQueryActiveWindow(HWND_DESKTOP);
    return active != NULLHANDLE && pm::help_instance_of(active) == instance ? active : h.associated;
}

// A frame's messages are answered by its client; a dialog answers its own.
HWND answering_window(HWND window)
{
    const HWND client = WinWindowFromID(window, FID_CLIENT);
    return client != NULLHANDLE ? client : window;
}

void show_panel(help_instance& h, USHORT panel)
{
    if (pm::help_window* w = window_of(h))
        w->show_panel(panel);
}

// An entry whose extended panel is 0 counts as having none, and the application is then told with
// HM_EXT_HELP_UNDEFINED.
void extended_help(help_instance& h, HWND active)
{
    const pm::help_table_entry* e = entry_for(h, active);
    if (!e || e->extended_panel == 0) {
        WinSendMsg(answering_window(active), HM_EXT_HELP_UNDEFINED, 0, 0);
        return;
    }
    show_panel(h, e->extended_panel);
}

MRESULT help_instance_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // Messages that arrive while WinCreateWindow is still running find no record yet and take the
    // default path.
    help_instance* h = instance_of(hwnd);
    // The help window is a widget: only the loop thread may show it.
    if (!h || !pm::on_loop_thread())
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case HM_DISPLAY_HELP: {
        const USHORT panel = SHORT1FROMMP(mp1);
        show_panel(*h, panel == 0 ? HELP_FOR_HELP_PANEL : panel);
        return 0;
    }
    case HM_EXT_HELP:
        extended_help(*h, active_window(hwnd, *h));
        return 0;
    case HM_KEYS_HELP: {
        // The application supplies the panel number in the low 16 bits of its answer; 0 shows
        // nothing.
        const USHORT panel = static_cast<USHORT>(
            WinSendMsg(answering_window(active_window(hwnd, *h)), HM_QUERY_KEYS_HELP, 0, 0) & 0xFFFF);
        if (panel != 0)
            show_panel(*h, panel);
        return 0;
    }
    case HM_HELP_INDEX:
        if (pm::help_window* w = window_of(*h))
            w->show_index();
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

}  // namespace

namespace pm {

// Walks upwards from the window itself, preferring the owner to the parent at each step. For a
// dialog owned by an associated frame, the first pass finds no match and moves to the frame, and
// the second returns its instance.
HWND help_instance_of(HWND window)
{
    // The owner chain is short (dialog, frame); a bound keeps a loop in it harmless.
    for (int depth = 0; window != NULLHANDLE && depth < 32; ++depth) {
        for (auto& [hwnd, h] : instances())
            if (h.associated == window)
                return hwnd;
        std::shared_ptr<pm::window> w = find_window(window);
        if (!w)
            break;
        window = w->owner != NULLHANDLE ? w->owner : w->parent;
    }
    return NULLHANDLE;
}

BOOL keep_help_window_size(HWND hwndHelpInstance, HINI profile, PSZ app, PSZ key)
{
    help_instance* h = instance_of(hwndHelpInstance);
    if (!h || !app || !key)
        return FALSE;
    h->size_profile = profile;
    h->size_app = app;
    h->size_key = key;
    return TRUE;
}

// Looks for the window's entry, then for the item in that entry's subtable. A missing entry,
// subtable or item all lead to the same question to the application, and an answer of 0 falls back
// to extended help, which may send a second message.
void show_context_help(HWND instance, HWND active, USHORT item_id, bool from_menu)
{
    help_instance* h = instance_of(instance);
    if (!h)
        return;
    const help_table_entry* e = entry_for(*h, active);
    if (e)
        if (const help_subtable* sub = find_resource<help_subtable>(e->subtable_id))
            for (const help_subitem& item : sub->items)
                if (item.item_id == item_id) {
                    show_panel(*h, item.panel);
                    return;
                }
    const MRESULT answer = WinSendMsg(answering_window(active), HM_HELPSUBITEM_NOT_FOUND,
                                      MPFROMSHORT(from_menu ? HLPM_MENU : HLPM_WINDOW),
                                      MPFROM2SHORT(window_id(active), item_id));
    if (answer == 0)
        extended_help(*h, active);
}

}  // namespace pm

HWND WinCreateHelpInstance(HAB hab, HELPINIT* init)
{
    if (!init)
        return NULLHANDLE;
    // Only a help table given as a resource id: 0xFFFF above its 16-bit id.
    const auto table_ref = reinterpret_cast<uintptr_t>(init->phtHelpTable);
    // On the value 0xFFFF0064 the shift leaves 0xFFFF, so it is accepted, and the mask below gives
    // id 100. An ordinary pointer fails the comparison. A null table passes and means no context
    // help.
    if (init->phtHelpTable && (table_ref >> 16) != 0xFFFF) {
        std::fprintf(stderr, "help: a help table must be given as a resource id\n");
        return NULLHANDLE;
    }
    // Stays false when registration fails, so the next call tries again.
    static bool registered = false;
    if (!registered)
        registered = WinRegisterClass(hab, help_instance_class, help_instance_proc, 0, 0);
    const HWND hwnd = WinCreateWindow(HWND_OBJECT, help_instance_class, nullptr, 0, 0, 0, 0, 0,
                                      NULLHANDLE, NULLHANDLE, 0, nullptr, nullptr);
    if (hwnd == NULLHANDLE)
        return NULLHANDLE;

    help_instance h;
    h.title = init->pszHelpWindowTitle ? init->pszHelpWindowTitle : "Help";
    h.library_name = init->pszHelpLibraryName ? init->pszHelpLibraryName : "";
    init->ulReturnCode = 0;
    if (init->phtHelpTable) {
        const ULONG id = static_cast<ULONG>(table_ref & 0xFFFF);
        h.table = pm::find_resource<pm::help_table>(id);
        if (!h.table) {
            std::fprintf(stderr, "help: there is no help table %u, so there is no context help\n", id);
            init->ulReturnCode = HMERR_NO_HELP_TABLE;
        }
    }
    std::string reasons;
    // The first place that can be read wins. The reasons from the others are reported only if none
    // can.
    for (const std::string& place : pm::help_library_places(h.library_name)) {
        std::string error;
        if (pm::read_help_library(place, h.library, error)) {
            h.library_read = true;
            break;
        }
        reasons += "\n  " + error;
    }
    if (!h.library_read) {
        std::fprintf(stderr, "help: the help library %s could not be read:%s\n",
                     h.library_name.c_str(), reasons.c_str());
        // Replaces HMERR_NO_HELP_TABLE when both are missing. The instance is still created, and
        // its window shows the missing library text.
        init->ulReturnCode = HMERR_LOAD_LIBRARY;
    }
    // The record moves into the map before any window exists, so no pointer to the local library
    // is left behind.
    instances()[hwnd] = std::move(h);
    return hwnd;
}

BOOL WinDestroyHelpInstance(HWND hwndHelpInstance)
{
    auto it = instances().find(hwndHelpInstance);
    if (it == instances().end())
        return FALSE;
    // The window goes before the record it points into. Erasing the record before destroying the
    // handle sends any messages from that destruction to the default procedure.
    delete it->second.window;
    instances().erase(it);
    WinDestroyWindow(hwndHelpInstance);
    return TRUE;
}

BOOL WinAssociateHelpInstance(HWND hwndHelpInstance, HWND hwndApp)
{
    // With no instance named, whichever instances serve hwndApp let go of it; the call succeeds
    // even if there were none.
    if (hwndHelpInstance == NULLHANDLE) {
        for (auto& [hwnd, h] : instances())
            if (h.associated == hwndApp)
                h.associated = NULLHANDLE;
        return TRUE;
    }
    help_instance* h = instance_of(hwndHelpInstance);
    if (!h || !WinIsWindow(0, hwndApp))
        return FALSE;
    // An instance holds one association, so a new frame replaces the one before.
    h->associated = hwndApp;
    return TRUE;
}
