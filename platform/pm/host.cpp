// The widget behind each window on the screen, window geometry and the coordinate flips.
// The API's origin is a window's lower-left corner; Qt's is the top-left one. Everything
// here runs on the loop thread.

#include "platform/pm/host.h"
#include "platform/pm/full_screen.h"
#include "platform/pm/menus_host.h"

#include "platform/pm/control_widgets.h"
#include "platform/pm/desktop_palette.h"
#include "platform/pm/window.h"
#include "platform/pm/window_manager.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

const char hwnd_property[] = "pm_hwnd";

std::map<std::string, pm::control_class>& control_classes()
{
    static auto* c = new std::map<std::string, pm::control_class>;
    return *c;
}

std::unordered_map<HWND, pm::host_window>& hosts()
{
    static auto* h = new std::unordered_map<HWND, pm::host_window>;
    return *h;
}

// Set while this layer moves or sizes a top-level widget itself, so the Qt events that
// follow are not taken for the user's.
int placing = 0;

struct placing_scope {
    placing_scope() { ++placing; }
    ~placing_scope() { --placing; }
};

// One placement can move a window twice (a frame moves, and its client inside it): each
// window hears of it once, when the outermost placement is done.
int placement_depth = 0;
std::vector<HWND> pending_moves;

void notify_move(HWND hwnd, bool include_self)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w)
        return;
    if ((include_self || (w->class_style & CS_MOVENOTIFY)) &&
        std::find(pending_moves.begin(), pending_moves.end(), hwnd) == pending_moves.end())
        pending_moves.push_back(hwnd);
    for (HWND child : pm::children_of(hwnd))
        notify_move(child, false);
}

struct placement_scope {
    placement_scope() { ++placement_depth; }
    ~placement_scope()
    {
        if (--placement_depth > 0)
            return;
        const std::vector<HWND> moved = std::exchange(pending_moves, {});
        for (HWND hwnd : moved)
            WinSendMsg(hwnd, WM_MOVE, 0, 0);
    }
};

void resize_image(pm::host_window& h, LONG old_cy);

// A window of an application class: its procedure paints into the backing image, and the
// widget shows it.
struct window_widget : QWidget {
    explicit window_widget(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setMouseTracking(true);  // WM_MOUSEMOVE without a button held too
        setFocusPolicy(Qt::ClickFocus);
    }

    void mousePressEvent(QMouseEvent* e) override { pm::mouse_input(this, e); }
    void mouseReleaseEvent(QMouseEvent* e) override { pm::mouse_input(this, e); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { pm::mouse_input(this, e); }
    void mouseMoveEvent(QMouseEvent* e) override { pm::mouse_input(this, e); }

    void paintEvent(QPaintEvent* e) override
    {
        const HWND hwnd = pm::window_of(this);
        pm::host_window* h = pm::host_of(hwnd);
        if (!h)
            return;
        // On a screen of another density (the window was moved there) the image is made
        // again at its pixels, what it held shown magnified until the window paints again.
        if (!h->image.isNull() && !qFuzzyCompare(h->image.devicePixelRatio(), devicePixelRatioF())) {
            resize_image(*h, h->cy);
            pm::invalidate(hwnd, QRegion(0, 0, h->cx, h->cy));
        }
        // The image holds device pixels (see resize_image): the part under the update, 1:1.
        const QRect r = e->rect();
        const qreal scale = h->image.devicePixelRatio();
        QPainter p(this);
        p.drawImage(r.topLeft(), h->image,
                    QRectF(r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale));
    }
};

bool confirm_placement(HWND hwnd);
bool follow_qt(HWND hwnd);
void watch_placement(HWND hwnd);

// Tells the rest of the layer what the user and the window manager do to a top-level
// window: a close goes to the window's procedure as WM_CLOSE and closes nothing, a move or
// resize becomes the window's new rectangle. A minimized window keeps the rectangle it had,
// and minimizing or restoring tells nobody: a placement stored on every notification must
// never be the icon's. Until the window manager shows a window where it was placed, what
// Qt reports of it is the window manager's or Qt's passing state (Qt's default size, the
// inside at the outer rectangle's place), not the user's, and the placement is applied again.
struct top_level_watch : QObject {
    bool eventFilter(QObject* object, QEvent* e) override
    {
        if (e->type() == QEvent::Expose && object->isWindowType()) {
            const QVariant v = object->property(hwnd_property);
            if (v.isValid() && static_cast<QWindow*>(object)->isExposed())
                confirm_placement(static_cast<HWND>(v.toULongLong()));
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(object);
        const HWND hwnd = widget ? pm::window_of(widget) : NULLHANDLE;
        if (hwnd == NULLHANDLE)
            return false;
        switch (e->type()) {
        case QEvent::Close:
            e->ignore();
            WinSendMsg(hwnd, WM_CLOSE, 0, 0);
            return true;
        case QEvent::WindowStateChange:
            state_changed(hwnd, widget);
            return false;
        case QEvent::Move:
        case QEvent::Resize:
            if (placing == 0 && !widget->isMinimized()) {
                const pm::host_window* h = pm::host_of(hwnd);
                if (h && h->placed && !h->confirmed)
                    confirm_placement(hwnd);
                else if (h && h->placed)
                    follow_qt(hwnd);
            }
            return false;
        default:
            return false;
        }
    }

    // Maximized, the window is where the window manager puts it: the client fills it, and
    // nothing puts it back. The window manager restores the rectangle it had.
    static void state_changed(HWND hwnd, QWidget* widget)
    {
        std::shared_ptr<pm::window> w = pm::find_window(hwnd);
        pm::host_window* h = pm::host_of(hwnd);
        if (!w || !h)
            return;
        const Qt::WindowStates state = widget->windowState();
        w->style &= ~(WS_MAXIMIZED | WS_MINIMIZED);
        if (state & Qt::WindowMinimized)
            w->style |= WS_MINIMIZED;
        else if (state & (Qt::WindowMaximized | Qt::WindowFullScreen))
            w->style |= WS_MAXIMIZED;
        if (!h->placed || (state & Qt::WindowMinimized))
            return;
        if (state & (Qt::WindowMaximized | Qt::WindowFullScreen))
            h->confirmed = true;
        if (h->confirmed && placing == 0)
            follow_qt(hwnd);
    }
};

top_level_watch* watch = nullptr;

// Decorations are known once the window manager has framed the window; the last ones seen
// stand in for a new window until then.
QMargins last_margins;

QMargins margins_of(QWidget* widget)
{
    const QWindow* window = widget->windowHandle();
    const QMargins m = window ? window->frameMargins() : QMargins();
    return m.isNull() && !(window && window->isExposed()) ? last_margins : m;
}

// The offset of a child's coordinate space inside its parent's widget: a top-level
// parent's rectangle includes the decorations that its widget does not.
QPoint parent_offset(const pm::window& w)
{
    const pm::host_window* p = pm::host_of(w.parent);
    if (!p || !p->top_level)
        return {};
    return {p->margins.left(), p->margins.top()};
}

// Where the widget of a top-level window goes for its rectangle: the inside of it, with
// the decorations as they are known.
QRect inside_of(const pm::host_window& h)
{
    const QRect outer(h.x, pm::screen_height() - (h.y + h.cy), h.cx, h.cy);
    if (h.client_rect)
        return outer;
    const QMargins& m = h.margins;
    return QRect(outer.x() + m.left(), outer.y() + m.top(), std::max(0, h.cx - m.left() - m.right()),
                 std::max(0, h.cy - m.top() - m.bottom()));
}

// Puts the widget where the record says: a child keeps its offset from its parent's
// lower-left corner, a top-level window's outer rectangle sits at its screen place. A
// top-level widget's geometry is always its inside (Qt's frame-exclusive positions), so
// what the window manager is asked for does not depend on how Qt's window gravity was set.
void sync_widget(HWND hwnd, const pm::host_window& h)
{
    if (!h.widget)
        return;
    if (h.top_level) {
        placing_scope scope;
        h.widget->setGeometry(inside_of(h));
        return;
    }
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w)
        return;
    const QPoint off = parent_offset(*w);
    const LONG parent_cy = pm::height_of(w->parent);
    h.widget->setGeometry(h.x - off.x(), parent_cy - (h.y + h.cy) - off.y(), h.cx, h.cy);
}

// Where the window really is, and the decorations around it: as the X server has them, or,
// without one, as Qt has them (then a geometry set is a geometry had, at once).
struct where_shown {
    bool shown = false;
    QRect inside;
    QMargins frame;
    bool maximized = false;
};

where_shown shown_geometry(const pm::host_window& h)
{
    const QWindow* window = h.widget->windowHandle();
    if (!window)
        return {};
    if (const std::optional<pm::server_geometry> g = pm::query_server_geometry(h.widget))
        return {g->viewable && window->isExposed(), g->inside, h.client_rect ? QMargins() : g->frame, g->maximized};
    return {h.widget->isVisible(), window->geometry(), h.client_rect ? QMargins() : window->frameMargins(),
            (h.widget->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0};
}

// The decorations as the window manager has them now; a frame's client shrinks or grows
// inside the same outer rectangle when they change.
void take_margins(HWND hwnd, pm::host_window& h, const QMargins& m)
{
    if (h.client_rect || m == h.margins)
        return;
    h.margins = m;
    last_margins = m;
    if (h.frame)
        pm::layout_frame(hwnd);
}

// A window manager that will not have the window where it is placed (it keeps it on the
// screen, or it is busy elsewhere) is given the placement again for this long; then the
// window stays where the window manager has it.
constexpr qint64 insist_ms = 10000;

// Whether the window manager shows the window at the rectangle last placed, asking for it
// again when not. Once it does, Qt's reports are the user's moves and sizes.
bool confirm_placement(HWND hwnd)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h || !h->top_level || !h->widget || !h->placed)
        return false;
    if (h->confirmed)
        return true;
    if (h->widget->isMinimized())
        return false;
    const where_shown now = shown_geometry(*h);
    if (!now.shown)
        return false;
    // Maximized (perhaps before Qt has told), the window is the window manager's to size:
    // asking for the placement again would take it out of that state.
    if (now.maximized) {
        h->confirmed = true;
        follow_qt(hwnd);
        return true;
    }
    placement_scope scope;
    take_margins(hwnd, *h, now.frame);
    h = pm::host_of(hwnd);  // the client's WM_SIZE may have done anything
    if (!h || !h->widget)
        return false;
    const QRect wanted = inside_of(*h);
    if (now.inside == wanted) {
        h->confirmed = true;
        return true;
    }
    if (h->waiting.elapsed() > insist_ms) {
        h->confirmed = true;
        follow_qt(hwnd);
        return true;
    }
    sync_widget(hwnd, *h);
    pm::request_server_geometry(h->widget, wanted);
    return false;
}

// The window is where the window manager or the user put it: its new outer rectangle. Qt
// tells what the window manager last said, which may be older than what the X server has
// (Qt reads its events later) or newer (a window manager tells before it moves the frame):
// the rectangle is taken once both tell the same, or after a while, the X server's.
bool follow_qt(HWND hwnd)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h || !h->widget || !h->widget->windowHandle())
        return true;
    const where_shown now = shown_geometry(*h);
    if (!now.shown)
        return true;
    if (now.inside != h->widget->windowHandle()->geometry() && !(h->following && h->waiting.elapsed() > insist_ms)) {
        if (!h->following) {
            h->following = true;
            h->waiting.start();
        }
        watch_placement(hwnd);
        return false;
    }
    h->following = false;
    placement_scope scope;
    const LONG old_cx = h->cx, old_cy = h->cy;
    const QMargins old_margins = h->margins;
    h->margins = now.frame;
    const QRect outer = now.inside.marginsAdded(now.frame);
    pm::place_window(hwnd, outer.x(), pm::screen_height() - (outer.y() + outer.height()), outer.width(),
                     outer.height(), true);
    h = pm::host_of(hwnd);
    if (h && h->frame && h->margins != old_margins && h->cx == old_cx && h->cy == old_cy)
        pm::layout_frame(hwnd);
    return true;
}

// A window manager frames a new window some time after it is shown, and Qt learns the
// decorations without an event to tell: look until the window is where it was placed.
void watch_placement(HWND hwnd)
{
    constexpr int interval_ms = 50;
    pm::host_window* h = pm::host_of(hwnd);
    if (!h || !h->widget || (h->confirmed && !h->following) || h->placement_watch)
        return;
    auto* timer = new QTimer(h->widget);
    h->placement_watch = timer;
    timer->setInterval(interval_ms);
    QObject::connect(timer, &QTimer::timeout, timer, [hwnd, timer] {
        pm::host_window* h = pm::host_of(hwnd);
        if (h && h->widget && h->widget->isVisible()) {
            if (!h->confirmed && !confirm_placement(hwnd))
                return;
            h = pm::host_of(hwnd);
            if (h && h->following && !follow_qt(hwnd))
                return;
        }
        if ((h = pm::host_of(hwnd)))
            h->placement_watch = nullptr;
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}

// Re-places the children after their parent's height changed.
void replace_children(HWND hwnd)
{
    for (HWND child : pm::children_of(hwnd))
        if (const pm::host_window* c = pm::host_of(child))
            sync_widget(child, *c);
}

// A new size for the backing image; what was drawn stays at the lower-left corner. On a
// high-density screen the image has the screen's pixels, so that text and the stretched
// bitmaps are drawn at them rather than magnified; painters on it work in the window's
// coordinates all the same.
void resize_image(pm::host_window& h, LONG old_cy)
{
    const qreal scale = h.widget ? h.widget->devicePixelRatioF() : 1.0;
    QImage image(qRound(std::max(0, h.cx) * scale), qRound(std::max(0, h.cy) * scale), QImage::Format_RGB32);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::white);
    // An image without pixels has no paint engine: Qt would warn at every painter on it.
    if (!h.image.isNull() && !image.isNull()) {
        QPainter p(&image);
        p.drawImage(0, h.cy - old_cy, h.image);
    }
    h.image = std::move(image);
}


HWND top_level_of(HWND hwnd)
{
    for (;;) {
        std::shared_ptr<pm::window> w = pm::find_window(hwnd);
        if (!w || !w->on_screen)
            return NULLHANDLE;
        if (w->parent == HWND_DESKTOP)
            return hwnd;
        hwnd = w->parent;
    }
}

// The lower-left corner of the window in screen coordinates.
bool screen_origin(HWND hwnd, LONG* x, LONG* y)
{
    *x = 0;
    *y = 0;
    if (hwnd == HWND_DESKTOP)
        return true;
    while (hwnd != HWND_DESKTOP) {
        const pm::host_window* h = pm::host_of(hwnd);
        std::shared_ptr<pm::window> w = pm::find_window(hwnd);
        if (!h || !w)
            return false;
        *x += h->x;
        *y += h->y;
        hwnd = w->parent;
    }
    return true;
}

}  // namespace

namespace pm {

// Called once the QApplication exists: the predefined classes of every concern.
void start_widgets()
{
    if (!watch)
        watch = new top_level_watch;
    register_frame_class();
    start_input();
    start_menus();
    register_controls();
    follow_desktop_palette();
    start_accessibility();
}

void register_control_class(const char* name, control_class cls)
{
    register_predefined_class(name, cls.proc, cls.window_words);
    control_classes()[name] = std::move(cls);
}

host_window* host_of(HWND hwnd)
{
    auto it = hosts().find(hwnd);
    return it == hosts().end() ? nullptr : &it->second;
}

QWidget* widget_of(HWND hwnd)
{
    const host_window* h = host_of(hwnd);
    return h ? h->widget : nullptr;
}

HWND window_of(const QWidget* widget)
{
    if (!widget)
        return NULLHANDLE;
    const QVariant v = widget->property(hwnd_property);
    return v.isValid() ? static_cast<HWND>(v.toULongLong()) : NULLHANDLE;
}

LONG screen_height()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().height() : 0;
}

LONG height_of(HWND hwnd)
{
    if (hwnd == HWND_DESKTOP)
        return screen_height();
    const host_window* h = host_of(hwnd);
    return h ? h->cy : 0;
}

QRect to_qt(HWND hwnd, const RECTL& rect)
{
    const LONG cy = height_of(hwnd);
    return QRect(rect.xLeft, cy - rect.yTop, rect.xRight - rect.xLeft, rect.yTop - rect.yBottom);
}

RECTL from_qt(HWND hwnd, const QRect& rect)
{
    const LONG cy = height_of(hwnd);
    return RECTL{rect.x(), cy - (rect.y() + rect.height()), rect.x() + rect.width(), cy - rect.y()};
}

// A point names a pixel: row 0 is the bottom one.
QPoint to_qt(HWND hwnd, POINTL point)
{
    return QPoint(point.x, height_of(hwnd) - 1 - point.y);
}

POINTL from_qt(HWND hwnd, QPoint point)
{
    return POINTL{point.x(), height_of(hwnd) - 1 - point.y()};
}

QMargins decoration_margins(HWND hwnd)
{
    const host_window* h = host_of(hwnd);
    return h && h->top_level ? h->margins : QMargins();
}

bool shown_where_placed(HWND hwnd)
{
    const host_window* h = host_of(hwnd);
    return h && h->top_level && h->placed && h->confirmed;
}

frame_services& frame_hooks()
{
    static auto* services = new frame_services;
    return *services;
}

const QImage* backing_image(HWND hwnd)
{
    const host_window* h = host_of(hwnd);
    return h && h->paints_itself ? &h->image : nullptr;
}

bool attach_widget(HWND hwnd, const CREATESTRUCT& create)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;  // a program without a display: windows on the screen are refused
    std::shared_ptr<window> w = find_window(hwnd);
    if (!w)
        return false;
    QWidget* parent_widget = create.hwndParent == HWND_DESKTOP ? nullptr : widget_of(create.hwndParent);
    if (create.hwndParent != HWND_DESKTOP && !parent_widget)
        return false;
    host_window h;
    h.top_level = create.hwndParent == HWND_DESKTOP;
    h.frame = w->class_name == WC_FRAME;
    h.font = default_font();
    h.x = create.x;
    h.y = create.y;
    h.cx = std::max<LONG>(0, create.cx);
    h.cy = std::max<LONG>(0, create.cy);
    auto cls = control_classes().find(w->class_name);
    if (cls != control_classes().end()) {
        h.widget = cls->second.make_widget(hwnd, create, parent_widget);
        if (!h.widget)
            return false;
        if (h.top_level && h.widget->parentWidget() != nullptr)
            h.top_level = false;
        h.client_rect = cls->second.client_rect;
    } else {
        h.widget = new window_widget(parent_widget);
        h.paints_itself = true;
        resize_image(h, 0);
        h.update = QRegion(0, 0, h.cx, h.cy);
    }
    h.widget->setProperty(hwnd_property, static_cast<qulonglong>(hwnd));
    if (h.top_level) {
        h.widget->installEventFilter(watch);
        h.widget->setWindowTitle(QString::fromUtf8(w->text.c_str()));
    }
    // The decorations are asked for now, so that they are known when the frame is first
    // placed and it appears where it was placed, not at first inside out.
    if (h.top_level && h.frame)
        request_frame_extents(h.widget);
    host_window& stored = hosts()[hwnd] = std::move(h);
    // A frame appears at its first WinSetWindowPos; everything else as its style says.
    if (!stored.frame)
        sync_widget(hwnd, stored);
    if (!stored.top_level)
        stored.widget->setVisible((create.flStyle & WS_VISIBLE) != 0);
    return true;
}

void detach_widget(HWND hwnd)
{
    auto it = hosts().find(hwnd);
    if (it == hosts().end())
        return;
    QWidget* widget = it->second.widget;
    hosts().erase(it);
    forget_input(hwnd);
    if (!widget)
        return;
    widget->setProperty(hwnd_property, QVariant());
    // The widget may be inside one of its own event handlers (a close the window answered
    // by destroying itself): it goes once the loop is back.
    widget->hide();
    widget->deleteLater();
}

void place_window(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy, bool from_qt)
{
    host_window* h = host_of(hwnd);
    std::shared_ptr<window> w = find_window(hwnd);
    if (!h || !w)
        return;
    placement_scope scope;
    // WM_SIZE carries 16-bit sizes, and an X server 16-bit coordinates.
    constexpr LONG max_extent = 0x7FFF;
    cx = std::clamp<LONG>(cx, 0, max_extent);
    cy = std::clamp<LONG>(cy, 0, max_extent);
    const LONG old_x = h->x, old_y = h->y, old_cx = h->cx, old_cy = h->cy;
    h->x = x;
    h->y = y;
    h->cx = cx;
    h->cy = cy;
    if (!from_qt && h->top_level) {
        h->confirmed = false;
        h->following = false;
        h->waiting.start();
    }
    if (!from_qt)
        sync_widget(hwnd, *h);
    if (!from_qt && h->top_level && h->widget->isVisible() && !confirm_placement(hwnd))
        watch_placement(hwnd);
    h = host_of(hwnd);
    if (!h)
        return;
    const bool sized = cx != old_cx || cy != old_cy;
    const bool moved = x != old_x || y != old_y;
    if (sized) {
        if (h->paints_itself) {
            resize_image(*h, old_cy);
            if (w->class_style & CS_SIZEREDRAW)
                h->update = QRegion(0, 0, cx, cy);
            else
                h->update = (h->update.translated(0, cy - old_cy) |
                             (QRegion(0, 0, cx, cy) - QRegion(0, cy - old_cy, old_cx, old_cy))) &
                            QRect(0, 0, cx, cy);
        }
        if (h->frame)
            layout_frame(hwnd);
        else if (cy != old_cy)
            replace_children(hwnd);
        WinSendMsg(hwnd, WM_SIZE, MPFROM2SHORT(static_cast<USHORT>(old_cx), static_cast<USHORT>(old_cy)),
                   MPFROM2SHORT(static_cast<USHORT>(cx), static_cast<USHORT>(cy)));
    }
    if (moved)
        notify_move(hwnd, true);
}

}  // namespace pm

BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h || !h->widget)
        return FALSE;
    QWidget* widget = h->widget;
    if (h->top_level && (fl & (SWP_MINIMIZE | SWP_MAXIMIZE | SWP_RESTORE))) {
        placing_scope scope;
        if (fl & SWP_MINIMIZE) {
            widget->showMinimized();
        } else if (fl & SWP_MAXIMIZE) {
            widget->showMaximized();
        } else {
            // Back from an icon, the window goes where it was; Qt may put its own idea of
            // the window's normal geometry there first, which is no one's placement.
            const bool from_icon = widget->isMinimized();
            widget->showNormal();
            if (from_icon && h->placed) {
                h->confirmed = false;
                h->following = false;
                h->waiting.start();
                watch_placement(hwnd);
            }
        }
        return TRUE;
    }
    const bool first = h->frame && !h->placed;
    if (h->top_level && !h->placed) {
        widget->winId();  // the platform window, which may know its decorations already
        if (!h->client_rect)
            h->margins = pm::known_frame_extents(widget).value_or(margins_of(widget));
        widget->windowHandle()->setProperty(hwnd_property, static_cast<qulonglong>(hwnd));
        widget->windowHandle()->installEventFilter(watch);
        h->waiting.start();
    }
    h->placed = true;
    if (fl & (SWP_MOVE | SWP_SIZE) || first)
        pm::place_window(hwnd, (fl & SWP_MOVE) ? x : h->x, (fl & SWP_MOVE) ? y : h->y,
                         (fl & SWP_SIZE) ? cx : h->cx, (fl & SWP_SIZE) ? cy : h->cy, false);
    h = pm::host_of(hwnd);  // the window's own WM_SIZE may have done anything
    if (!h || !h->widget)
        return TRUE;
    if (fl & SWP_ZORDER) {
        if (hwndInsertBehind == HWND_BOTTOM)
            widget->lower();
        else if (hwndInsertBehind == HWND_TOP)
            widget->raise();
        else if (QWidget* above = pm::widget_of(hwndInsertBehind))
            widget->stackUnder(above);
    }
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    const bool wants_visible = (fl & SWP_SHOW) || (w && (w->style & WS_VISIBLE));
    if (fl & SWP_HIDE) {
        widget->hide();
        if (w)
            w->style &= ~WS_VISIBLE;
    } else if ((fl & SWP_SHOW) || (first && wants_visible)) {
        {
            placing_scope scope;
            widget->show();
        }
        if (w)
            w->style |= WS_VISIBLE;
        if (h->top_level && !confirm_placement(hwnd))
            watch_placement(hwnd);
    }
    if (fl & SWP_ACTIVATE)
        widget->window()->activateWindow();
    return TRUE;
}

BOOL WinQueryWindowRect(HWND hwnd, RECTL* prcl)
{
    if (!prcl)
        return FALSE;
    if (hwnd == HWND_DESKTOP) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen)
            return FALSE;
        *prcl = RECTL{0, 0, screen->geometry().width(), screen->geometry().height()};
        return TRUE;
    }
    const pm::host_window* h = pm::host_of(hwnd);
    if (!h)
        return FALSE;
    *prcl = RECTL{0, 0, h->cx, h->cy};
    return TRUE;
}

BOOL WinMapWindowPoints(HWND from, HWND to, POINTL* points, LONG count)
{
    LONG from_x, from_y, to_x, to_y;
    if (!points || count < 0 || !screen_origin(from, &from_x, &from_y) ||
        !screen_origin(to, &to_x, &to_y))
        return FALSE;
    for (LONG i = 0; i < count; ++i) {
        points[i].x += from_x - to_x;
        points[i].y += from_y - to_y;
    }
    return TRUE;
}

HWND WinWindowFromID(HWND parent, ULONG id)
{
    for (HWND child : pm::children_of(parent)) {
        std::shared_ptr<pm::window> w = pm::find_window(child);
        if (w && w->id == id)
            return child;
    }
    return NULLHANDLE;
}

HWND WinQueryWindow(HWND hwnd, LONG relation)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w)
        return NULLHANDLE;
    switch (relation) {
    case QW_PARENT:
        return w->parent;
    case QW_OWNER:
        return w->owner;
    default:
        return NULLHANDLE;
    }
}

BOOL WinSetWindowText(HWND hwnd, PSZ text)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w)
        return FALSE;
    w->text = text ? text : "";
    if (QWidget* widget = pm::widget_of(hwnd)) {
        const QString qtext = QString::fromUtf8(w->text.c_str());
        if (widget->isWindow())
            widget->setWindowTitle(qtext);
        else if (widget->metaObject()->indexOfProperty("text") >= 0)
            widget->setProperty("text", qtext);
    }
    return TRUE;
}

LONG WinQueryWindowText(HWND hwnd, LONG cchBuffer, char* buffer)
{
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w || !buffer || cchBuffer <= 0)
        return 0;
    const size_t n = std::min(w->text.size(), static_cast<size_t>(cchBuffer - 1));
    std::memcpy(buffer, w->text.data(), n);
    buffer[n] = '\0';
    return static_cast<LONG>(n);
}

BOOL WinShowWindow(HWND hwnd, BOOL show)
{
    return WinSetWindowPos(hwnd, NULLHANDLE, 0, 0, 0, 0, show ? SWP_SHOW : SWP_HIDE);
}

BOOL WinIsWindowVisible(HWND hwnd)
{
    QWidget* widget = pm::widget_of(hwnd);
    return widget && widget->isVisible() ? TRUE : FALSE;
}

BOOL WinEnableWindow(HWND hwnd, BOOL enable)
{
    QWidget* widget = pm::widget_of(hwnd);
    if (!widget)
        return FALSE;
    // Qt tells the children of a disabled widget too; none of it becomes WM_ENABLE.
    widget->setEnabled(enable != FALSE);
    return TRUE;
}

BOOL WinIsWindowEnabled(HWND hwnd)
{
    QWidget* widget = pm::widget_of(hwnd);
    return widget && widget->isEnabled() ? TRUE : FALSE;
}

BOOL WinSetActiveWindow(HWND /*desktop*/, HWND hwnd)
{
    const HWND top = top_level_of(hwnd);
    QWidget* widget = pm::widget_of(top);
    if (!widget)
        return FALSE;
    widget->raise();
    widget->activateWindow();
    return TRUE;
}

HWND WinQueryActiveWindow(HWND /*desktop*/)
{
    return pm::window_of(QApplication::activeWindow());
}

BOOL WinSetFocus(HWND /*desktop*/, HWND hwnd)
{
    QWidget* widget = pm::widget_of(hwnd);
    if (!widget)
        return FALSE;
    widget->setFocus(Qt::OtherFocusReason);
    return TRUE;
}

HWND WinQueryFocus(HWND /*desktop*/)
{
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
        if (HWND hwnd = pm::window_of(widget))
            return hwnd;
    return NULLHANDLE;
}

namespace pm {

RECTL virtual_desktop()
{
    QRect all;
    for (const QScreen* screen : QGuiApplication::screens())
        all |= screen->geometry();
    const LONG cy = screen_height();
    return RECTL{all.left(), cy - (all.y() + all.height()), all.x() + all.width(), cy - all.y()};
}

bool rect_overlaps_screen(const RECTL& rect)
{
    if (rect.xRight <= rect.xLeft || rect.yTop <= rect.yBottom)
        return false;
    const LONG cy = screen_height();
    const QRect wanted(rect.xLeft, cy - rect.yTop, rect.xRight - rect.xLeft, rect.yTop - rect.yBottom);
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().intersects(wanted))
            return true;
    return false;
}

}  // namespace pm

bool pm::set_full_screen(HWND frame, bool on)
{
    pm::host_window* h = pm::host_of(frame);
    if (!h || !h->widget || !h->top_level)
        return false;
    placing_scope scope;
    if (on)
        h->widget->showFullScreen();
    else
        h->widget->showNormal();
    return true;
}

bool pm::is_full_screen(HWND frame)
{
    const pm::host_window* h = pm::host_of(frame);
    return h && h->widget && h->top_level && h->widget->isFullScreen();
}
