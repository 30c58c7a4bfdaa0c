#pragma once
// What the X server says of a top-level window right now. Qt answers with the geometry it
// asked for until the window manager's answer arrives, and that answer may be a different
// one (a window manager places and frames a window in its own time): only the server can
// tell whether the window is where it was placed. Every rectangle here is in Qt's logical
// pixels, as the server's device pixels are at the window's scale. Loop thread only.

#include <QMargins>
#include <QRect>

#include <optional>

class QWidget;

namespace pm {

struct server_geometry {
    bool viewable = false;  // mapped, and so framed by a window manager that frames
    QRect inside;           // the window itself, on the screen
    QMargins frame;         // what the window manager says it adds around it
    bool maximized = false;  // the window manager says so (_NET_WM_STATE), or full screen
};

// Nothing when the display is not an X server (the offscreen platform places at once).
std::optional<server_geometry> query_server_geometry(QWidget* widget);
// Asks the window manager what it will add around the window once it frames it, before
// the window is shown; the answer comes as the window's _NET_FRAME_EXTENTS.
void request_frame_extents(QWidget* widget);
// That answer, when there is one already.
std::optional<QMargins> known_frame_extents(QWidget* widget);
// Asks the window manager for the window's inside at this rectangle, as a configure
// request of the window's own (Qt sends none for a geometry it believes it has already).
void request_server_geometry(QWidget* widget, const QRect& inside);

}  // namespace pm
