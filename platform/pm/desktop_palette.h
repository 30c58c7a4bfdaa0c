#pragma once
// The desktop's light or dark colours for the program's windows (desktop_palette.cpp).
// Internal to platform/pm.

#include <QPalette>

namespace pm {

// Once the QApplication exists (start_widgets).
void follow_desktop_palette();

// Whether a GTK_THEME value asks for the dark variant ("Adwaita:dark").
bool gtk_theme_is_dark(const char* gtk_theme);
// The dark palette the program takes when the desktop prefers dark and no platform theme
// gives one: light text on dark grey.
QPalette dark_palette();

}  // namespace pm
