#pragma once
// The Qt side of the windows on the screen: the widget behind each window, the one place
// where the API's lower-left coordinates become Qt's top-left ones, the predefined classes
// that bring widgets of their own, the services a frame takes from the resources (menu bar,
// accelerators, icon), and the nested loop that modal windows run. Internal to
// platform/pm: the public headers never include it.

#include "platform/pm/pm.h"

#include <QElapsedTimer>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QRegion>

#include <functional>

class QMouseEvent;
class QTimer;
class QWidget;

namespace pm {

// A predefined window class (WC_*). make_widget builds the widget behind each new window
// of the class before its WM_CREATE; parent is the parent window's widget (null for a
// window under HWND_DESKTOP, which becomes a top-level widget). The procedure answers the
// class's messages; what it leaves to WinDefWindowProc gets the default answers.
struct control_class {
    PFNWP proc = nullptr;
    ULONG window_words = 0;
    std::function<QWidget*(HWND hwnd, const CREATESTRUCT& create, QWidget* parent)> make_widget;
    // A top-level window whose rectangle is its inside, the decorations lying outside it
    // (dialogs: a template gives the client area).
    bool client_rect = false;
};
// Registers or replaces a predefined class. Concerns that bring classes register them from
// start_widgets() (host.cpp), which runs once the QApplication exists.
void register_control_class(const char* name, control_class cls);

// The widget behind a window on the screen, or null. For a frame, the top-level widget.
QWidget* widget_of(HWND hwnd);
// The window whose widget this is, or NULLHANDLE.
HWND window_of(const QWidget* widget);

// Height of the window in pixels, the base of every coordinate flip.
LONG height_of(HWND hwnd);
// A rectangle or point in hwnd's coordinates (lower-left origin, right and top exclusive)
// as Qt coordinates inside its widget, and back.
QRect to_qt(HWND hwnd, const RECTL& rect);
RECTL from_qt(HWND hwnd, const QRect& rect);
QPoint to_qt(HWND hwnd, POINTL point);
POINTL from_qt(HWND hwnd, QPoint point);
// The primary screen's height; screen coordinates flip on it.
LONG screen_height();
// What the window manager adds around a top-level window's widget (zero until known, and
// always zero without a window manager).
QMargins decoration_margins(HWND hwnd);
// Whether the window manager shows the top-level window where it was last placed (or has
// it maximized); until then the layer takes nothing it reports for the user's.
bool shown_where_placed(HWND hwnd);

// What a frame takes from the program's resources, filled in by the concerns that own
// them (menus, accelerators, resources); an unset service leaves the frame without it.
struct frame_services {
    // FCF_MENU: makes the frame's FID_MENU child from menu resource `id` and answers it;
    // the frame lays its widget out along the top, above the client.
    std::function<HWND(HWND frame, ULONG id)> make_menu;
    // FCF_ACCELTABLE: attaches accelerator table `id` to the frame.
    std::function<void(HWND frame, ULONG id)> attach_accelerators;
    // FCF_ICON: icon `id`, or a null icon.
    std::function<QIcon(ULONG id)> load_icon;
};
frame_services& frame_hooks();

// Runs the loop until done() answers true: posted messages, input, paints and timers of
// every window keep going as in WinGetMsg. WM_QUIT stays queued for the application's own
// loop; when one waits, this loop ends early and answers false. For modal windows. Loop
// thread only.
bool run_nested_loop(const std::function<bool()>& done);
// A WM_QUIT waits for the application's loop: the program is ending. Loop thread only.
bool quit_pending();

// The backing image of a window that paints itself, or null. Tests read pixels from it.
const QImage* backing_image(HWND hwnd);

// Between the host's own files (host.cpp, frame.cpp, paint.cpp, input.cpp).

// What the host keeps of a window on the screen; loop thread only.
struct host_window {
    QWidget* widget = nullptr;
    bool top_level = false;     // parent HWND_DESKTOP: the rectangle is the outer one
    bool paints_itself = false;  // an application class: the widget shows `image`
    bool frame = false;
    bool client_rect = false;  // see control_class
    bool placed = false;  // a frame waits for its first WinSetWindowPos to appear
    // The window manager has shown the top-level window at the rectangle last placed (or
    // has it maximized): from then on Qt's moves and sizes are the user's. A move or size
    // that Qt and the X server do not tell alike yet is `following`. While either waits,
    // `waiting` runs and `placement_watch` looks again.
    bool confirmed = false;
    bool following = false;
    QElapsedTimer waiting;
    QTimer* placement_watch = nullptr;
    LONG x = 0, y = 0, cx = 0, cy = 0;  // in the parent's coordinates (top level: screen)
    QMargins margins;  // decorations of a top-level window, as last seen
    QImage image;
    QRegion update;  // in Qt coordinates of the widget
    QFont font;      // of the window's presentation spaces
};
host_window* host_of(HWND hwnd);

// Moves and sizes the window to the rectangle, telling it as WinSetWindowPos does. When
// from_qt, the widget is there already (the user or the window manager moved it).
void place_window(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy, bool from_qt);
// Adds a region (Qt coordinates) to the window's update region.
void invalidate(HWND hwnd, const QRegion& region);

// paint.cpp: the font of a new presentation space, and of "points.face" names.
QFont default_font();
QFont font_from_name(const char* name);
// Draws the source part of an image unscaled, its lower-left corner at dst. source is in
// the window's pixels, of which an image made at scale_of() has several of its own each.
bool draw_image(HPS hps, const QImage& image, const QRect& source, POINTL dst);
// Device pixels per window pixel of the space's window (2 on a high-density screen); the
// application's when the space has no window on the screen.
qreal scale_of(HPS hps);

// input.cpp: a mouse event on a window's widget, which becomes a message in the loop's
// input; and the watch that gives back the buttons a lost capture would leave held.
void mouse_input(QWidget* widget, QMouseEvent* e);
void start_input();
void forget_input(HWND hwnd);

// accessibility.cpp: the interfaces that assistive technology gets for the windows that
// paint themselves.
void start_accessibility();

// frame.cpp: the frame class, and the layout of its menu bar and client.
void register_frame_class();
void layout_frame(HWND frame);

// drop.cpp: the frame's widget takes files dropped on it and hands them to the client.
void accept_file_drops(QWidget* frame_widget);

}  // namespace pm
