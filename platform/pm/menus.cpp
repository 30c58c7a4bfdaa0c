// The menu bar over QMenuBar and QMenu: built from a menu resource, with item attributes
// kept here and mirrored on the Qt actions, WM_INITMENU before a pull-down shows, and
// WM_COMMAND posted to the frame when an item is chosen.

#include "platform/pm/menus.h"

#include "platform/pm/host.h"
#include "platform/pm/menus_host.h"
#include "platform/pm/resource_images.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// One item as the menu messages see it. attributes is the record that queries answer from; the
// action only mirrors it. The action belongs to its Qt container, so copying or dropping an entry
// does not touch it.
struct menu_entry {
    USHORT id = 0;
    USHORT attributes = 0;
    USHORT menu_id = FID_MENU;  // the submenu holding it, or FID_MENU for the bar
    bool in_bar = false;
    QAction* action = nullptr;
};

// items is one flat list for the bar and its pull-downs, so a pointer into it holds only until the
// next insertion or removal.
struct menu_state {
    HWND frame = NULLHANDLE;
    std::vector<menu_entry> items;  // every item, pull-downs included
};

// Keyed by the menu window.
std::map<HWND, menu_state>& menus()
{
    // Never freed, so the map is still there for a window that goes during program exit.
    static auto* m = new std::map<HWND, menu_state>;
    return *m;
}

// "~" marks the mnemonic, as "&" does for Qt, and "~~" is a tilde; a literal "&" is doubled.
QString qt_text(const std::string& text)
{
    QString out;
    const QString in = QString::fromStdString(text);
    // For example "~Save ~~ A&B" becomes "&Save ~ A&&B": i++ steps over the second tilde of a
    // pair, and a lone tilde, even a last one, becomes the mnemonic mark.
    for (qsizetype i = 0; i < in.size(); ++i) {
        const QChar c = in[i];
        if (c == u'&')
            out += u"&&";
        else if (c == u'~' && i + 1 < in.size() && in[i + 1] == u'~')
            out += in[i++];
        else if (c == u'~')
            out += u'&';
        else
            out += c;
    }
    return out;
}

void show_attributes(const menu_entry& e)
{
    e.action->setEnabled(!(e.attributes & MIA_DISABLED));
    // Qt ignores setChecked on an action that is not checkable. Once made checkable the action
    // stays so, which lets a later call without MIA_CHECKED take the tick away.
    if (e.attributes & MIA_CHECKED)
        e.action->setCheckable(true);
    if (e.action->isCheckable())
        e.action->setChecked(e.attributes & MIA_CHECKED);
}

// The caller still has to add the action to the container, which here is only its Qt parent.
QAction* command_action(HWND frame, QWidget* container, const std::string& text, USHORT id)
{
    auto* action = new QAction(qt_text(text), container);
    QObject::connect(action, &QAction::triggered, action, [frame, id] {
        // Posted, not sent: the command is handled from a message loop and not inside Qt's signal.
        // frame and id are copies, since the entry may move within the item list.
        WinPostMsg(frame, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_MENU, FALSE));
    });
    return action;
}

// Goes down the resource tree depth first, entering a pull-down before its own items. menu_id is
// the id of the submenu item being filled, or FID_MENU at the top.
void add_items(menu_state& state, QWidget* container,
               const std::vector<pm::menu_item>& items, USHORT menu_id)
{
    const HWND frame = state.frame;
    for (const pm::menu_item& item : items) {
        menu_entry e;
        e.id = item.id;
        e.attributes = item.attributes;
        e.menu_id = menu_id;
        e.in_bar = menu_id == FID_MENU;
        if (item.style & MIS_SEPARATOR) {
            e.action = new QAction(container);
            e.action->setSeparator(true);
        } else if (item.style & MIS_SUBMENU) {
            auto* pull_down = new QMenu(qt_text(item.text), container);
            const USHORT id = item.id;
            // Before it shows, so what the owner changes is what the user sees.
            QObject::connect(pull_down, &QMenu::aboutToShow, pull_down, [frame, id] {
                pm::send_init_menu(frame, id);
            });
            // The pull-down is reached later through this action's menu(): insert_item finds its
            // target that way, and delete_item knows by it what to refuse.
            e.action = pull_down->menuAction();
            container->addAction(e.action);
            state.items.push_back(e);
            show_attributes(e);
            add_items(state, pull_down, item.submenu, item.id);
            continue;
        } else {
            e.action = command_action(frame, container, item.text, item.id);
        }
        container->addAction(e.action);
        state.items.push_back(e);
        show_attributes(e);
    }
}

// The first match in list order wins, and separators count too. Without submenus_too only items
// directly in the bar are considered.
menu_entry* find_entry(menu_state& state, USHORT id, bool submenus_too)
{
    for (menu_entry& e : state.items)
        if (e.id == id && (submenus_too || e.in_bar))
            return &e;
    return nullptr;
}

MRESULT insert_item(menu_state& state, const MENUITEM* item, PSZ text)
{
    menu_entry* pull_down_entry = item ? find_entry(state, item->idSubMenu, true) : nullptr;
    QMenu* pull_down = pull_down_entry ? pull_down_entry->action->menu() : nullptr;
    // The target must be a pull-down, and the new id must be unused in the whole menu, not just
    // there. MIT_END goes out through USHORT, so the answer is 0xFFFF and not a widened -1.
    if (!pull_down || find_entry(state, item->id, true))
        return static_cast<MRESULT>(static_cast<USHORT>(MIT_END));
    menu_entry e;
    e.id = item->id;
    e.attributes = item->afAttribute;
    e.menu_id = item->idSubMenu;
    if (item->afStyle & MIS_SEPARATOR) {
        e.action = new QAction(pull_down);
        e.action->setSeparator(true);
    } else {
        e.action = command_action(state.frame, pull_down, text ? text : "", item->id);
    }
    // Counted before the insertion: with three items there, iPosition 1 inserts before the second
    // and answers 1, while -1, 3 or more appends and answers 3.
    const QList<QAction*> actions = pull_down->actions();
    const qsizetype position = item->iPosition < 0 || item->iPosition >= actions.size()
                                   ? actions.size()
                                   : item->iPosition;
    // With a null "before" action Qt appends.
    pull_down->insertAction(position < actions.size() ? actions[position] : nullptr, e.action);
    state.items.push_back(e);
    show_attributes(e);
    return static_cast<MRESULT>(position);
}

// A pull-down's own item stays: the items inside it would be left without a menu.
BOOL delete_item(menu_state& state, USHORT id, bool submenus_too)
{
    menu_entry* e = find_entry(state, id, submenus_too);
    if (!e || e->action->menu())
        return FALSE;
    // Deleting the action also takes it out of its pull-down and ends its connection. It comes
    // before the erase, after which e no longer points to this entry.
    delete e->action;
    state.items.erase(state.items.begin() + (e - state.items.data()));
    return TRUE;
}

MRESULT menu_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    auto it = menus().find(hwnd);
    switch (msg) {
    case MM_SETITEMATTR:
    case MM_QUERYITEMATTR: {
        if (it == menus().end())
            return FALSE;
        menu_entry* e = find_entry(it->second, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != FALSE);
        if (!e)
            return msg == MM_SETITEMATTR ? FALSE : 0;
        const USHORT mask = SHORT1FROMMP(mp2);
        if (msg == MM_QUERYITEMATTR)
            return e->attributes & mask;
        // Only bits in the mask change: attributes 0x5 with mask 0x6 and values 0xA give 0x1 | 0x2
        // = 0x3, and the value bit 0x8 is ignored.
        e->attributes = static_cast<USHORT>((e->attributes & ~mask) | (SHORT2FROMMP(mp2) & mask));
        show_attributes(*e);
        return TRUE;
    }
    case MM_INSERTITEM:
        return it == menus().end() ? static_cast<MRESULT>(static_cast<USHORT>(MIT_END))
                                   : insert_item(it->second, static_cast<const MENUITEM*>(PVOIDFROMMP(mp1)),
                                                 static_cast<PSZ>(PVOIDFROMMP(mp2)));
    case MM_DELETEITEM:
        return it != menus().end() && delete_item(it->second, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1) != FALSE);
    case WM_DESTROY:
        // Drops the bookkeeping only; the widgets and actions are Qt's to delete. From here on
        // lookups by this window find nothing.
        if (it != menus().end())
            menus().erase(it);
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// What WinCreateWindow of a WC_MENU window takes as its control data.
struct menu_create_data {
    ULONG resource_id;
};

QWidget* make_menu_bar(HWND hwnd, const CREATESTRUCT& create, QWidget* parent)
{
    const auto* data = static_cast<const menu_create_data*>(create.pCtlData);
    const pm::menu_resource* resource =
        data ? pm::find_resource<pm::menu_resource>(data->resource_id) : nullptr;
    // Checked before anything is made, so a failure leaves neither a bar nor an entry in menus().
    if (!resource)
        return nullptr;
    auto* bar = new QMenuBar(parent);
    // The bar lives inside the frame as the old platform's menu does, never in a desktop's
    // global menu.
    bar->setNativeMenuBar(false);
    // References into a std::map survive other insertions, so state stays good while the items are
    // added.
    menu_state& state = menus()[hwnd];
    // Must be set before add_items, which copies the frame into each item's handlers.
    state.frame = create.hwndOwner != NULLHANDLE ? create.hwndOwner : create.hwndParent;
    add_items(state, bar, resource->items, FID_MENU);
    return bar;
}

}  // namespace

namespace pm {

void start_menus()
{
    register_control_class(WC_MENU, control_class{menu_proc, 0, make_menu_bar});
    frame_services& services = frame_hooks();
    services.make_menu = [](HWND frame, ULONG id) {
        menu_create_data data{id};
        // The frame is both parent and owner, and the id FID_MENU is what find_menu_item and
        // send_init_menu look the bar up by.
        const HWND menu = WinCreateWindow(frame, WC_MENU, nullptr, WS_VISIBLE, 0, 0, 0, 0, frame,
                                          HWND_TOP, FID_MENU, &data, nullptr);
        if (menu == NULLHANDLE)
            std::fprintf(stderr, "menus: there is no menu %u for the frame\n", id);
        return menu;
    };
    services.attach_accelerators = attach_accelerator_table;
    services.load_icon = icon_of;
    start_accelerators();
}

// Reads the recorded attributes without sending WM_INITMENU, so a caller that needs them fresh
// calls send_init_menu first. On false the outputs are left alone.
bool find_menu_item(HWND frame, USHORT id, USHORT* attributes, USHORT* menu_id)
{
    auto it = menus().find(WinWindowFromID(frame, FID_MENU));
    if (it == menus().end())
        return false;
    const menu_entry* e = find_entry(it->second, id, true);
    if (!e)
        return false;
    *attributes = e->attributes;
    *menu_id = e->menu_id;
    return true;
}

void send_init_menu(HWND frame, USHORT menu_id)
{
    // Sent, so the owner has finished its changes on return. Pull-downs have no window: mp2 is the
    // bar for each of them, and mp1 tells which one is meant.
    WinSendMsg(frame, WM_INITMENU, MPFROMSHORT(menu_id), WinWindowFromID(frame, FID_MENU));
}

bool selected_menu_item(const QWidget* widget, HWND* frame, USHORT* item_id)
{
    // Climbs to the nearest menu or bar and decides there: a pull-down with nothing highlighted
    // answers false, even if the bar above it has an active item.
    for (; widget; widget = widget->parentWidget()) {
        const QAction* active = nullptr;
        if (const auto* pull_down = qobject_cast<const QMenu*>(widget))
            active = pull_down->activeAction();
        else if (const auto* bar = qobject_cast<const QMenuBar*>(widget))
            active = bar->activeAction();
        else
            continue;
        if (!active)
            return false;
        // Matched by action, not id, since ids may repeat between frames. A menu that was not
        // built here has no entry and ends in false.
        for (const auto& [hwnd, state] : menus())
            for (const menu_entry& e : state.items)
                if (e.action == active) {
                    *frame = state.frame;
                    *item_id = e.id;
                    return true;
                }
        return false;
    }
    return false;
}

}  // namespace pm
