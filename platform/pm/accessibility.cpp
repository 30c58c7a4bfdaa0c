// What assistive technology is told of the windows that paint themselves. Qt's accessible
// interface of such a window asks the window itself (WM_QUERYACCESSIBLE) for its role, name
// and parts, and each part (a key of the piano) gets an interface of its own, asked the same
// way whenever a screen reader looks. Controls that are Qt widgets describe themselves.

#include "platform/pm/host.h"

#include "platform/pm/window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include <vector>

namespace {

// Puts Qt's accessibility calls to self-painting windows as window messages and turns the answers
// into Qt roles, texts, states and rectangles. The factory picks the windows that get such an
// interface, and that interface makes its parts when they are first asked for and keeps them until
// it is destroyed. Nothing the window answers is cached, so each look sees its present state; only
// the part interfaces and their ids are shared state. In the other direction, accessible_changed
// turns a window's report of a change into a Qt event on the same interfaces.
QAccessible::Role role_of(ULONG role)
{
    switch (role) {
    case ACR_GROUPING:
        return QAccessible::Grouping;
    case ACR_BUTTON:
        return QAccessible::Button;
    case ACR_INDICATOR:
        // Qt's Indicator reaches AT-SPI as a role of no name, which screen readers pass
        // over; a lamp is read as a label is.
        return QAccessible::StaticText;
    default:
        return QAccessible::Client;
    }
}

// The window's answer for a part; false when the window gives none.
bool query(HWND hwnd, LONG part, ACCESSIBLEINFO* info)
{
    *info = ACCESSIBLEINFO{};
    return WinSendMsg(hwnd, WM_QUERYACCESSIBLE, MPFROMLONG(part), MPFROMP(info)) != 0;
}

QString text_of(const ACCESSIBLEINFO& info, QAccessible::Text t)
{
    switch (t) {
    case QAccessible::Name:
        // The length is bounded by the array, so a text that fills it without a terminating zero
        // is not read past its end.
        return QString::fromUtf8(info.szName, static_cast<int>(strnlen(info.szName, sizeof info.szName)));
    case QAccessible::Value:
        return QString::fromUtf8(info.szValue, static_cast<int>(strnlen(info.szValue, sizeof info.szValue)));
    case QAccessible::Description:
        return QString::fromUtf8(info.szDescription,
                                 static_cast<int>(strnlen(info.szDescription, sizeof info.szDescription)));
    default:
        return QString();
    }
}

class window_accessible;

// A part of a window: it has no object of its own, only its number in its window.
class part_accessible : public QAccessibleInterface {
public:
    part_accessible(window_accessible* window, LONG part) : window_(window), part_(part) {}

    // Asked afresh each time: when a window that had five parts reports four, part 5 turns invalid
    // though its interface still exists.
    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;

private:
    ACCESSIBLEINFO info() const;

    // A plain pointer, not owned; it holds because the window's interface deletes its parts in its
    // own destructor.
    window_accessible* window_;
    LONG part_;
};

// Children are numbered with the parts first and the Qt child widgets after them. With 3 parts and
// 2 child widgets, indexes 0 to 2 are parts 1 to 3, and 3 and 4 are the widgets. The methods that
// take or give an index must all keep to this order.
class window_accessible : public QAccessibleWidget {
public:
    explicit window_accessible(QWidget* widget) : QAccessibleWidget(widget) {}

    ~window_accessible() override
    {
        // Registration handed the part interfaces to Qt's cache, so they are deleted through it by
        // id, not with delete.
        for (QAccessible::Id id : ids_)
            QAccessible::deleteAccessibleInterface(id);
    }

    HWND hwnd() const { return pm::window_of(widget()); }
    QWidget* shown() const { return widget(); }

    // The window's own answer; a window that gives none is a plain area.
    bool own(ACCESSIBLEINFO* info) const { return isValid() && query(hwnd(), 0, info); }

    int parts() const
    {
        ACCESSIBLEINFO info;
        return own(&info) ? std::max<LONG>(0, info.cParts) : 0;
    }

    // The interface of part (1-based), made once and kept while the window lives.
    QAccessibleInterface* part(LONG part) const
    {
        if (part < 1 || part > parts())
            return nullptr;
        // The lists grow to the highest part asked for and never shrink: asking for part 5 first
        // makes five slots, four of them still empty. A part that goes away and comes back so
        // keeps its interface.
        if (static_cast<size_t>(part) > parts_.size()) {
            parts_.resize(static_cast<size_t>(part), nullptr);
            ids_.resize(static_cast<size_t>(part), 0);
        }
        // The reference is taken only after the resize, which may move the elements.
        QAccessibleInterface*& made = parts_[static_cast<size_t>(part - 1)];
        if (!made) {
            made = new part_accessible(const_cast<window_accessible*>(this), part);
            // A part has no QObject for Qt to find it by, so it is registered explicitly; the id
            // is kept for the destructor.
            ids_[static_cast<size_t>(part - 1)] = QAccessible::registerAccessibleInterface(made);
        }
        return made;
    }

    LONG part_of(const QAccessibleInterface* iface) const
    {
        for (size_t i = 0; i < parts_.size(); ++i)
            if (parts_[i] == iface)
                return static_cast<LONG>(i + 1);
        return 0;
    }

    QAccessible::Role role() const override
    {
        ACCESSIBLEINFO info;
        return own(&info) ? role_of(info.role) : QAccessible::Client;
    }

    QString text(QAccessible::Text t) const override
    {
        ACCESSIBLEINFO info;
        if (own(&info)) {
            // An empty text counts as no answer, which leaves Qt's own text for the widget to be
            // used.
            const QString s = text_of(info, t);
            if (!s.isEmpty())
                return s;
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        ACCESSIBLEINFO info;
        if (own(&info))
            s.pressed = (info.state & ACS_PRESSED) != 0;
        return s;
    }

    int childCount() const override { return parts() + QAccessibleWidget::childCount(); }

    QAccessibleInterface* child(int index) const override
    {
        const int n = parts();
        // A negative index also comes here and yields null, as part() refuses numbers below 1.
        if (index < n)
            return part(index + 1);
        return QAccessibleWidget::child(index - n);
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (const LONG p = part_of(child))
            return p - 1;
        const int i = QAccessibleWidget::indexOfChild(child);
        // Moves Qt's index past the parts: with 3 parts, the first child widget goes from 0 to 3.
        // The -1 for a stranger must stay as it is, or it would look like a part's index.
        return i < 0 ? -1 : i + parts();
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        // Child windows lie over the parts. (Qt's own childAt would go through the parts
        // too, by their rectangles.)
        const int n = parts();
        for (int i = n, count = childCount(); i < count; ++i)
            if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y))
                return c;
        const POINTL at = pm::from_qt(hwnd(), widget()->mapFromGlobal(QPoint(x, y)));
        if (!widget()->rect().contains(widget()->mapFromGlobal(QPoint(x, y))))
            return nullptr;
        // The point goes in the window's own coordinates, packed as two 16-bit halves. The answer
        // is a part number counted from 1, so 0 means none and leads to the search by rectangles
        // below, where the lowest-numbered part containing the point wins.
        const MRESULT seen = WinSendMsg(hwnd(), WM_QUERYACCESSIBLEPART,
                                        MPFROM2SHORT(static_cast<USHORT>(at.x), static_cast<USHORT>(at.y)), 0);
        if (seen != 0)
            return part(static_cast<LONG>(seen));
        for (LONG p = 1; p <= n; ++p)
            if (QAccessibleInterface* i = part(p); i->rect().contains(x, y))
                return i;
        return nullptr;
    }

    QAccessibleInterface* focusChild() const override
    {
        // Parts can hold the focus only while the window's widget has it; otherwise it may be in a
        // child widget, which Qt finds.
        if (!widget()->hasFocus())
            return QAccessibleWidget::focusChild();
        for (LONG p = 1, n = parts(); p <= n; ++p) {
            ACCESSIBLEINFO info;
            if (query(hwnd(), p, &info) && (info.state & ACS_FOCUSED))
                return part(p);
        }
        return nullptr;
    }

private:
    mutable std::vector<QAccessibleInterface*> parts_;
    mutable std::vector<QAccessible::Id> ids_;
};

bool part_accessible::isValid() const
{
    return window_->isValid() && part_ <= window_->parts();
}

QWindow* part_accessible::window() const
{
    return window_->window();
}

QAccessibleInterface* part_accessible::parent() const
{
    return window_;
}

ACCESSIBLEINFO part_accessible::info() const
{
    ACCESSIBLEINFO info;
    // Clears whatever a refused query left behind, and sets the structure when the window is gone
    // and no query is made. Callers then see empty texts and no state bits.
    if (!window_->isValid() || !query(window_->hwnd(), part_, &info))
        info = ACCESSIBLEINFO{};
    return info;
}

QString part_accessible::text(QAccessible::Text t) const
{
    return text_of(info(), t);
}

QRect part_accessible::rect() const
{
    if (!window_->isValid())
        return QRect();
    const QRect inside = pm::to_qt(window_->hwnd(), info().rcl);
    // The window gives the rectangle relative to itself, while Qt expects screen coordinates: a
    // part at (10, 0) in a widget at (200, 300) is reported at (210, 300).
    return inside.translated(window_->shown()->mapToGlobal(QPoint(0, 0)));
}

QAccessible::Role part_accessible::role() const
{
    return role_of(info().role);
}

QAccessible::State part_accessible::state() const
{
    const ACCESSIBLEINFO i = info();
    QAccessible::State s;
    s.pressed = (i.state & ACS_PRESSED) != 0;
    s.focusable = (i.state & ACS_FOCUSABLE) != 0;
    s.focused = (i.state & ACS_FOCUSED) != 0;
    // Visibility is the whole widget's, not the part's own; the validity test comes first so that
    // a widget that is gone is not touched.
    s.invisible = !window_->isValid() || !window_->shown()->isVisible();
    return s;
}

QAccessibleInterface* factory(const QString& /*classname*/, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    const pm::host_window* h = widget ? pm::host_of(pm::window_of(widget)) : nullptr;
    // Returning null leaves the object to Qt's other factories. The last test keeps out a widget
    // that is not the very one its host window names.
    if (!h || !h->paints_itself || h->widget != widget)
        return nullptr;
    return new window_accessible(widget);
}

}  // namespace

namespace pm {

void start_accessibility()
{
    // Qt caches the interface it makes for an object, so this has to run before the windows are
    // first asked about.
    QAccessible::installFactory(factory);
}

void accessible_changed(HWND hwnd, LONG part, ULONG change)
{
    QWidget* widget = widget_of(hwnd);
    // With no assistive technology active, nothing is built or sent.
    if (!widget || !QAccessible::isActive())
        return;
    auto* window = dynamic_cast<window_accessible*>(QAccessible::queryAccessibleInterface(widget));
    if (!window)
        return;
    // Part 0 reports on the window itself; a number outside the present parts gives null and the
    // report is dropped.
    QAccessibleInterface* iface = part == 0 ? window : window->part(part);
    if (!iface)
        return;
    switch (change) {
    case ACN_STATE: {
        QAccessible::State changed;
        // This marks which flag changed, not its new value; the listener gets that from state(),
        // which asks the window.
        changed.pressed = true;
        QAccessibleStateChangeEvent event(iface, changed);
        QAccessible::updateAccessibility(&event);
        break;
    }
    case ACN_NAME: {
        QAccessibleEvent event(iface, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
        break;
    }
    case ACN_VALUE: {
        // The value is read back from the window here, so the window must hold the new one before
        // it reports the change.
        QAccessibleValueChangeEvent event(iface, iface->text(QAccessible::Value));
        QAccessible::updateAccessibility(&event);
        break;
    }
    case ACN_FOCUS: {
        // A part may become the current one while the keyboard is elsewhere; reporting it then
        // would draw the screen reader away from the real focus.
        if (!widget->hasFocus())
            break;
        QAccessibleEvent event(iface, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
        break;
    }
    default:
        break;
    }
}

}  // namespace pm
