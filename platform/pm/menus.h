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
