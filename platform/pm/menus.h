#pragma once
// Menus: a frame's menu bar (its FID_MENU window), made from a menu resource. The menu
// sends WM_INITMENU to its owner before a pull-down shows and WM_COMMAND when an item is
// chosen; the item styles and attributes are in resources.h.

#include "platform/pm/pm.h"
#include "platform/pm/resources.h"

inline constexpr char WC_MENU[] = "#4";

// mp1 (item id, TRUE to search the submenus too), mp2 (attribute mask, attribute values):
// sets the masked attributes (MIA_DISABLED, MIA_CHECKED); TRUE when the item was found.
constexpr ULONG MM_SETITEMATTR = 0x0192;
// mp1 as for MM_SETITEMATTR, mp2 the attribute mask: answers the item's masked attributes.
constexpr ULONG MM_QUERYITEMATTR = 0x0193;

// Items added and removed while the program runs (a list that changes, such as the files
// opened last). The layer's pull-downs are no windows of their own: both are sent to the
// menu bar.
struct MENUITEM {
    SHORT iPosition;     // MIT_END: after the pull-down's last item
    USHORT afStyle;      // MIS_TEXT or MIS_SEPARATOR
    USHORT afAttribute;  // MIA_*
    USHORT id;
    USHORT idSubMenu;    // the pull-down (its MIS_SUBMENU item's id) that takes the item
};
constexpr SHORT MIT_END = -1;
// mp1 the item (MENUITEM*), mp2 its text (null for a separator): inserts it into the
// pull-down idSubMenu; answers its position there, or MIT_END when there is no such
// pull-down or an item with that id exists already.
constexpr ULONG MM_INSERTITEM = 0x0180;
// mp1 (item id, TRUE to search the submenus too): removes the item; TRUE when it was there.
constexpr ULONG MM_DELETEITEM = 0x0181;
