// Dialogs from templates: WinDlgBox builds the dialog window and its controls from a
// template in dialog units, runs it modally and answers what WinDismissDlg was given; the
// dialog keyboard (Enter, Escape) and the frame's Close end up as WM_COMMAND, as the
// dialog procedures expect.

#include "platform/pm/dialogs.h"

#include "platform/pm/control_widgets.h"
#include "platform/pm/dialog_host.h"
#include "platform/pm/event_loop.h"
#include "platform/pm/host.h"
#include "platform/pm/resources.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QWindow>

#include <cstdio>
#include <string>

#include <unordered_map>

namespace {

inline constexpr char WC_DIALOG[] = "#dialog";

// The dialogs WinDlgBox runs (one inside another's procedure is possible).
struct running_dialog {
    PFNWP proc = nullptr;
    bool modeless = false;  // WinLoadDlg's: its entry goes with its window
    bool dismissed = false;
    ULONG result = DID_ERROR;
};

std::unordered_map<HWND, running_dialog>& running()
{
    static auto* m = new std::unordered_map<HWND, running_dialog>;
    return *m;
}

// The dialog window. Its rectangle is its client area (the host keeps the decorations
// outside it), as a template gives it.
class dialog_widget : public QDialog {
public:
    explicit dialog_widget(HWND hwnd) : QDialog(nullptr), hwnd_(hwnd) {}

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        const auto mods = e->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::NoModifier) {
            QDialog::keyPressEvent(e);
            return;
        }
        switch (e->key()) {
        case Qt::Key_Escape:
            WinPostMsg(hwnd_, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_PUSHBUTTON, 0));
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The focused push button, else the default one; clicked at once, not animated.
            if (QPushButton* button = enter_button()) {
                button->click();
                return;
            }
            break;
        }
        QDialog::keyPressEvent(e);
    }

    // QDialog's own Escape and Close paths end in reject(); here the procedure decides.
    void reject() override {}

private:
    QPushButton* enter_button() const
    {
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget()); focused && focused->isEnabled())
            return focused;
        for (QPushButton* button : findChildren<QPushButton*>())
            if (button->isDefault() && button->isEnabled() && button->isVisible())
                return button;
        return nullptr;
    }

    HWND hwnd_;
};

MRESULT dialog_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    auto it = running().find(hwnd);
    if (it == running().end() || !it->second.proc)
        return WinDefDlgProc(hwnd, msg, mp1, mp2);
    if (msg == WM_DESTROY && it->second.modeless) {
        const PFNWP proc = it->second.proc;
        running().erase(it);
        return proc(hwnd, msg, mp1, mp2);
    }
    return it->second.proc(hwnd, msg, mp1, mp2);
}

// The control data of a dialog window is its template's FCF_* flags.
QWidget* make_dialog(HWND hwnd, const CREATESTRUCT& create, QWidget* /*parent*/)
{
    auto* dialog = new dialog_widget(hwnd);
    const ULONG frame_flags = create.pCtlData ? *static_cast<const ULONG*>(create.pCtlData) : 0;
    // Without a system menu there is no Close button either (the window manager may still
    // close it, and that arrives as Cancel too).
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (frame_flags & FCF_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    dialog->setWindowFlags(flags);
    dialog->setWindowModality(Qt::ApplicationModal);
    // A window of its own (the host places it on the screen), which the window manager
    // keeps above its owner's frame.
    if (QWidget* owner = pm::owner_widget(create.hwndOwner)) {
        dialog->winId();
        if (owner->windowHandle() && dialog->windowHandle())
            dialog->windowHandle()->setTransientParent(owner->windowHandle());
    }
    return dialog;
}

// Dialog units: a quarter of the dialog font's average character width across, an eighth
// of its height up.
struct dialog_units {
    LONG char_w = 0;
    LONG char_h = 0;
    LONG x(LONG du) const { return du * char_w / 4; }
    LONG y(LONG du) const { return du * char_h / 8; }
};

dialog_units units_of(const QFont& font)
{
    const QFontMetrics fm(font);
    return {fm.averageCharWidth(), fm.height()};
}

// The owner's top-level window (its frame), or NULLHANDLE.
HWND frame_of(HWND owner)
{
    while (owner != NULLHANDLE && owner != HWND_DESKTOP) {
        const HWND parent = WinQueryWindow(owner, QW_PARENT);
        if (parent == HWND_DESKTOP)
            return owner;
        owner = parent;
    }
    return NULLHANDLE;
}

}  // namespace

namespace pm {

void register_dialog_class()
{
    register_control_class(WC_DIALOG, control_class{dialog_proc, 2 * sizeof(void*), make_dialog, true});
}

bool run_modal(QDialog& dialog)
{
    // A program that is ending shows no more modal windows: they end as Cancel at once.
    if (quit_pending())
        return false;
    dialog.setWindowModality(Qt::ApplicationModal);
    bool finished = false;
    QObject::connect(&dialog, &QDialog::finished, &dialog, [&finished] { finished = true; });
    dialog.show();
    const bool ended = run_nested_loop([&] { return finished || !dialog.isVisible(); });
    if (!ended)
        dialog.reject();
    return ended;
}

}  // namespace pm

namespace {

// Makes the dialog of template idDlg hidden, with its controls, and sends WM_INITDLG;
// NULLHANDLE when it cannot be made.
HWND make_dialog_window(HWND owner, PFNWP dlgProc, ULONG idDlg, void* createParams, bool modeless)
{
    if (!dlgProc || !pm::on_loop_thread() || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return NULLHANDLE;
    const pm::dialog_template* tpl = pm::find_resource<pm::dialog_template>(idDlg);
    if (!tpl) {
        std::fprintf(stderr, "dialog template %lu not found\n", static_cast<unsigned long>(idDlg));
        return NULLHANDLE;
    }

    const QFont font = tpl->font.empty() ? QApplication::font() : pm::font_from_name(tpl->font.c_str());
    const dialog_units du = units_of(font);
    // The position counts from the owner frame's lower-left corner (no owner: the screen's).
    const HWND frame = frame_of(owner);
    POINTL origin{0, 0};
    if (frame != NULLHANDLE)
        WinMapWindowPoints(frame, HWND_DESKTOP, &origin, 1);
    ULONG frame_flags = tpl->frame_flags;
    const HWND hwnd = WinCreateWindow(HWND_DESKTOP, WC_DIALOG, tpl->caption.c_str(), tpl->style & ~WS_VISIBLE,
                                      origin.x + du.x(tpl->x), origin.y + du.y(tpl->y), du.x(tpl->cx),
                                      du.y(tpl->cy), owner, HWND_TOP, tpl->id, &frame_flags, nullptr);
    if (hwnd == NULLHANDLE)
        return NULLHANDLE;
    if (QWidget* widget = pm::widget_of(hwnd)) {
        widget->setFont(font);
        if (modeless)
            widget->setWindowModality(Qt::NonModal);
        // A dialog border does not size: the window manager offers no sizing or maximizing.
        // Only a window manager takes size limits (the offscreen platform has none and says
        // so at every call).
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            widget->setFixedSize(widget->size());
    }
    running()[hwnd] = running_dialog{dlgProc, modeless};

    HWND first_tab_stop = NULLHANDLE;
    for (const pm::dialog_control& c : tpl->controls) {
        void* data = c.control_data.empty() ? nullptr : const_cast<unsigned char*>(c.control_data.data());
        const HWND control = WinCreateWindow(hwnd, c.class_name.c_str(), c.text.c_str(), c.style, du.x(c.x),
                                             du.y(c.y), du.x(c.cx), du.y(c.cy), hwnd, HWND_TOP, c.id, data, nullptr);
        if (control == NULLHANDLE) {
            std::fprintf(stderr, "dialog %u: control %u of class \"%s\" not made\n", tpl->id, c.id,
                         c.class_name.c_str());
            continue;
        }
        // Tab walks the tab stops only, in template order.
        if (QWidget* widget = pm::widget_of(control); widget && !(c.style & WS_TABSTOP))
            widget->setFocusPolicy(static_cast<Qt::FocusPolicy>(widget->focusPolicy() & ~Qt::TabFocus));
        if (first_tab_stop == NULLHANDLE && (c.style & WS_TABSTOP))
            first_tab_stop = control;
    }

    if (!WinSendMsg(hwnd, WM_INITDLG, MPFROMHWND(first_tab_stop), MPFROMP(createParams)) &&
        first_tab_stop != NULLHANDLE)
        WinSetFocus(HWND_DESKTOP, first_tab_stop);
    return hwnd;
}

}  // namespace

HWND WinLoadDlg(HWND /*parent*/, HWND owner, PFNWP dlgProc, ULONG /*hmod*/, ULONG idDlg, void* createParams)
{
    const HWND hwnd = make_dialog_window(owner, dlgProc, idDlg, createParams, true);
    if (hwnd != NULLHANDLE)
        WinShowWindow(hwnd, TRUE);
    return hwnd;
}

ULONG WinDlgBox(HWND /*parent*/, HWND owner, PFNWP dlgProc, ULONG /*hmod*/, ULONG idDlg, void* createParams)
{
    const HWND hwnd = make_dialog_window(owner, dlgProc, idDlg, createParams, false);
    if (hwnd == NULLHANDLE)
        return DID_ERROR;
    ULONG result = DID_ERROR;
    auto it = running().find(hwnd);
    if (it != running().end() && !it->second.dismissed) {
        WinShowWindow(hwnd, TRUE);
        const bool ended = pm::run_nested_loop([hwnd] {
            auto found = running().find(hwnd);
            return found == running().end() || found->second.dismissed;
        });
        // The program is quitting under the dialog (a stop signal): it ends as its Cancel
        // button would end it, so nothing the user has not confirmed is kept.
        if (!ended) {
            WinSendMsg(hwnd, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, 0));
            it = running().find(hwnd);
            if (it != running().end() && !it->second.dismissed)
                it->second.result = DID_CANCEL;
        }
    }
    it = running().find(hwnd);
    if (it != running().end())
        result = it->second.result;
    WinDestroyWindow(hwnd);
    running().erase(hwnd);
    return result;
}

BOOL WinDismissDlg(HWND hwndDlg, ULONG result)
{
    auto it = running().find(hwndDlg);
    if (it == running().end())
        return FALSE;
    it->second.dismissed = true;
    it->second.result = result;
    WinShowWindow(hwndDlg, FALSE);
    return TRUE;
}

MRESULT WinDefDlgProc(HWND hwndDlg, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG:
        return FALSE;  // the first tab stop gets the focus
    case WM_COMMAND:
        WinDismissDlg(hwndDlg, SHORT1FROMMP(mp1));
        return 0;
    case WM_CLOSE:
        // A Close goes the way of Cancel, so a procedure sees one path for both.
        WinPostMsg(hwndDlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, 0));
        return 0;
    default:
        return WinDefWindowProc(hwndDlg, msg, mp1, mp2);
    }
}

MRESULT WinSendDlgItemMsg(HWND hwndDlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinSendMsg(WinWindowFromID(hwndDlg, idItem), msg, mp1, mp2);
}
