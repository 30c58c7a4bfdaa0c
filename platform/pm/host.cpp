// The widget behind each window on the screen, window geometry and the coordinate flips.
// The API's origin is a window's lower-left corner; Qt's is the top-left one. Everything
// here runs on the loop thread.

#include "platform/pm/host.h"
#include "platform/pm/menus_host.h"

#include "platform/pm/control_widgets.h"
#include "platform/pm/window.h"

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
        const pm::host_window* h = pm::host_of(pm::window_of(this));
        if (!h)
            return;
        QPainter p(this);
        p.drawImage(e->rect(), h->image, e->rect());
    }
};

bool refresh_margins(HWND hwnd, bool framed = false);

// Tells the rest of the layer what the user and the window manager do to a top-level
// window: a close goes to the window's procedure as WM_CLOSE and closes nothing, a move or
// resize becomes the window's new rectangle. A minimized window keeps the rectangle it had,
// and minimizing or restoring tells nobody: a placement stored on every notification must
// never be the icon's.
struct top_level_watch : QObject {
    bool eventFilter(QObject* object, QEvent* e) override
    {
        // The platform window is shown on the screen: by now a window manager has framed
        // it, and its decorations are known.
        if (e->type() == QEvent::Expose && object->isWindowType()) {
            const QVariant v = object->property(hwnd_property);
            if (v.isValid() && static_cast<QWindow*>(object)->isExposed())
                refresh_margins(static_cast<HWND>(v.toULongLong()), true);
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
        case QEvent::Move:
        case QEvent::Resize:
            if (placing == 0 && !widget->isMinimized())
                follow_qt(hwnd, widget);
            return false;
        default:
            return false;
        }
    }

    static void follow_qt(HWND hwnd, QWidget* widget)
    {
        pm::host_window* h = pm::host_of(hwnd);
        if (!h || !h->placed)
            return;
        // The window manager framed the window: the rectangle that was set stays the outer
        // one, and the inside shrinks.
        if (refresh_margins(hwnd))
            return;
        const QRect outer = h->client_rect ? widget->geometry() : widget->frameGeometry();
        pm::place_window(hwnd, outer.x(), pm::screen_height() - (outer.y() + outer.height()),
                         outer.width(), outer.height(), true);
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

// Puts the widget where the record says: a child keeps its offset from its parent's
// lower-left corner, a top-level window's outer rectangle sits at its screen place.
void sync_widget(HWND hwnd, const pm::host_window& h)
{
    if (!h.widget)
        return;
    if (h.top_level && h.client_rect) {
        placing_scope scope;
        h.widget->setGeometry(h.x, pm::screen_height() - (h.y + h.cy), h.cx, h.cy);
        return;
    }
    if (h.top_level) {
        placing_scope scope;
        const QPoint outer(h.x, pm::screen_height() - (h.y + h.cy));
        // Before the window is shown, its platform window learns that the position is the
        // outer one, so the window manager puts the decorations there, not the inside. Once
        // shown, the inside goes where the present decorations put it (the widget may still
        // hold those from before the window manager framed it).
        QWindow* window = h.widget->windowHandle();
        if (window && !h.widget->isVisible())
            window->setFramePosition(outer);
        else if (window)
            window->setPosition(outer + QPoint(window->frameMargins().left(), window->frameMargins().top()));
        else
            h.widget->move(outer);
        h.widget->resize(std::max(0, h.cx - h.margins.left() - h.margins.right()),
                         std::max(0, h.cy - h.margins.top() - h.margins.bottom()));
        return;
    }
    std::shared_ptr<pm::window> w = pm::find_window(hwnd);
    if (!w)
        return;
    const QPoint off = parent_offset(*w);
    const LONG parent_cy = pm::height_of(w->parent);
    h.widget->setGeometry(h.x - off.x(), parent_cy - (h.y + h.cy) - off.y(), h.cx, h.cy);
}

// Takes up decorations that changed and puts the outer rectangle back where it was set.
// Once framed, the window also goes back where it was set if it is elsewhere: a window
// manager places a new window by its inside until it knows the decorations.
bool refresh_margins(HWND hwnd, bool framed)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h || !h->top_level || !h->widget || h->client_rect || !h->placed)
        return false;
    const QMargins m = margins_of(h->widget);
    const bool changed = m != h->margins;
    const QRect wanted(h->x, pm::screen_height() - (h->y + h->cy), h->cx, h->cy);
    const QWindow* window = h->widget->windowHandle();
    const QRect outer = window ? window->frameGeometry() : h->widget->frameGeometry();
    if (!changed && !(framed && outer != wanted))
        return false;
    h->margins = m;
    if (h->widget->isVisible())
        last_margins = m;
    placement_scope scope;
    sync_widget(hwnd, *h);
    if (changed && h->frame)
        pm::layout_frame(hwnd);
    return true;
}

// A window manager frames a new window some time after it is shown, and Qt learns the
// decorations without an event to tell: look for them for a while.
void watch_framing(HWND hwnd, QWidget* widget)
{
    constexpr int interval_ms = 50;
    constexpr int looks = 40;
    auto* timer = new QTimer(widget);
    timer->setInterval(interval_ms);
    QObject::connect(timer, &QTimer::timeout, timer, [hwnd, timer, left = looks]() mutable {
        if (--left <= 0 || !pm::host_of(hwnd)) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        const QWindow* window = pm::widget_of(hwnd)->windowHandle();
        if (window && window->isExposed())
            refresh_margins(hwnd, true);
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

// A new size for the backing image; what was drawn stays at the lower-left corner.
void resize_image(pm::host_window& h, LONG old_cy)
{
    QImage image(std::max(0, h.cx), std::max(0, h.cy), QImage::Format_RGB32);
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
    cx = std::max<LONG>(0, cx);
    cy = std::max<LONG>(0, cy);
    const LONG old_x = h->x, old_y = h->y, old_cx = h->cx, old_cy = h->cy;
    h->x = x;
    h->y = y;
    h->cx = cx;
    h->cy = cy;
    if (!from_qt)
        sync_widget(hwnd, *h);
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
        if (fl & SWP_MINIMIZE)
            widget->showMinimized();
        else if (fl & SWP_MAXIMIZE)
            widget->showMaximized();
        else
            widget->showNormal();
        return TRUE;
    }
    const bool first = h->frame && !h->placed;
    h->placed = true;
    if (first && h->top_level) {
        widget->winId();  // the platform window, which may know its decorations already
        h->margins = margins_of(widget);
        widget->windowHandle()->setProperty(hwnd_property, static_cast<qulonglong>(hwnd));
        widget->windowHandle()->installEventFilter(watch);
    }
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
        refresh_margins(hwnd);
        if (h->top_level && h->placed)
            watch_framing(hwnd, widget);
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
