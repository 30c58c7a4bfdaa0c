// The message box: a QMessageBox over the owner's frame, with one OK button or Yes and No.

#include "platform/pm/dialogs.h"

#include "platform/pm/control_widgets.h"
#include "platform/pm/dialog_host.h"
#include "platform/pm/event_loop.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace {

// The low bits of the style choose the buttons.
constexpr ULONG BUTTON_STYLES = 0x000F;

}  // namespace

ULONG WinMessageBox(HWND /*parent*/, HWND owner, PSZ text, PSZ caption, ULONG /*idWindow*/, ULONG style)
{
    // Widgets live on the loop thread only, and a headless program has none: the text
    // then goes to standard error, so no warning is lost.
    if (!pm::on_loop_thread() || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
        std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
        return MBID_ERROR;
    }
    const bool yes_no = (style & BUTTON_STYLES) == MB_YESNO;
    QMessageBox box((style & MB_ICONEXCLAMATION) ? QMessageBox::Warning : QMessageBox::NoIcon,
                    QString::fromUtf8(caption ? caption : ""), QString::fromUtf8(text ? text : ""),
                    yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, pm::owner_widget(owner));
    box.setTextFormat(Qt::PlainText);
    if (yes_no) {
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
    }
    if (!pm::run_modal(box))
        return MBID_ERROR;
    if (yes_no)
        return box.clickedButton() == box.button(QMessageBox::Yes) ? MBID_YES : MBID_NO;
    return MBID_OK;
}
