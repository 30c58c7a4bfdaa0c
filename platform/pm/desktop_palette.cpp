// The desktop's colours. Windows, dialogs and help take the application's palette (the
// desktop's colours SYSCLR_* are read from it); a platform theme (QT_QPA_PLATFORMTHEME:
// gtk3, kde, ...) gives the desktop's own palette. Without one Qt stays light, so where the
// desktop says it prefers dark (the desktop portal's colour scheme, or a GTK theme named
// ":dark") the program takes Fusion with a dark palette. A palette that changes while the
// program runs repaints the windows that paint themselves: their pictures hold the old colours.

#include "platform/pm/desktop_palette.h"

#include "platform/pm/host.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace {

// org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
constexpr uint PORTAL_PREFER_DARK = 1;
// A portal that does not answer by then is taken as no preference: the window waits for it.
constexpr int PORTAL_WAIT_MS = 300;

bool portal_prefers_dark()
{
    // Without a session bus named, the bus library would start one of its own (autolaunch)
    // just to be asked this.
    if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage read = QDBusMessage::createMethodCall(
        "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read");
    read << QString("org.freedesktop.appearance") << QString("color-scheme");
    const QDBusMessage reply = bus.call(read, QDBus::Block, PORTAL_WAIT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // The value comes as a variant inside a variant.
    QVariant value = reply.arguments().first();
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.toUInt() == PORTAL_PREFER_DARK;
}

struct palette_watch : QObject {
    bool eventFilter(QObject* object, QEvent* e) override
    {
        if (e->type() == QEvent::ApplicationPaletteChange && object == QCoreApplication::instance())
            for (QWidget* top : QApplication::topLevelWidgets())
                if (const HWND hwnd = pm::window_of(top))
                    WinInvalidateRect(hwnd, nullptr, TRUE);
        return false;
    }
};

}  // namespace

namespace pm {

bool gtk_theme_is_dark(const char* gtk_theme)
{
    const QString theme = QString::fromUtf8(gtk_theme ? gtk_theme : "");
    return theme.endsWith(u":dark", Qt::CaseInsensitive);
}

QPalette dark_palette()
{
    const QColor window(53, 53, 53), text(238, 238, 238), base(38, 38, 38);
    QPalette p(text, window, QColor(80, 80, 80), QColor(30, 30, 30), QColor(44, 44, 44), text,
               Qt::white, base, window);
    p.setColor(QPalette::AlternateBase, QColor(48, 48, 48));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    // The help's links, readable on the dark base.
    p.setColor(QPalette::Link, QColor(120, 180, 250));
    p.setColor(QPalette::LinkVisited, QColor(190, 150, 250));
    const QColor disabled(128, 128, 128);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

void follow_desktop_palette()
{
    static auto* watch = new palette_watch;
    QCoreApplication::instance()->installEventFilter(watch);
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORMTHEME"))
        return;
    if (!gtk_theme_is_dark(qgetenv("GTK_THEME").constData()) && !portal_prefers_dark())
        return;
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(dark_palette());
}

}  // namespace pm
