#pragma once
// The menu bar seen from the rest of the layer: items by id, for the accelerators (their
// command's state) and for context help (the item with the selection).

#include "platform/pm/pm.h"

class QWidget;

namespace pm {

// Registers the menu class and the frame's menu, accelerator and icon services. Once the
// QApplication exists (start_widgets).
void start_menus();

// The item with this id in the frame's menu, searched through every pull-down: its
// attributes, and the id of the menu that holds it (the submenu's, or FID_MENU for the
// bar). False when the frame has no menu or no such item.
bool find_menu_item(HWND frame, USHORT id, USHORT* attributes, USHORT* menu_id);

// Sends WM_INITMENU for the menu `menu_id` of the frame's menu bar, as before it shows.
void send_init_menu(HWND frame, USHORT menu_id);

// When widget is (inside) a pull-down or menu bar of a frame with a highlighted item:
// that frame and the item's id.
bool selected_menu_item(const QWidget* widget, HWND* frame, USHORT* item_id);

// accelerators.cpp: the application-wide key filter.
void start_accelerators();
void attach_accelerator_table(HWND frame, ULONG id);

}  // namespace pm
