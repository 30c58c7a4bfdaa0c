// The message box: a QMessageBox over the owner's frame, with OK, or Yes and No.

#include "platform/pm/dialogs.h"

#include "platform/pm/control_widgets.h"
#include "platform/pm/dialog_host.h"
#include "platform/pm/event_loop.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

ULONG WinMessageBox(HWND /*parent*/, HWND owner, PSZ text, PSZ caption, ULONG /*idWindow*/, ULONG style)
{
    // Widgets live on the loop thread only, and a headless program has none: the text
    // then goes to standard error, so no warning is lost.
    if (!pm::on_loop_thread() || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
        std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
        return MBID_ERROR;
    }
    const QMessageBox::Icon icon = (style & MB_ICONEXCLAMATION) ? QMessageBox::Warning
                                   : (style & MB_ICONQUESTION)  ? QMessageBox::Question
                                                                : QMessageBox::NoIcon;
    const bool yesNo = (style & MB_YESNO) == MB_YESNO;
    QMessageBox box(icon, QString::fromUtf8(caption ? caption : ""), QString::fromUtf8(text ? text : ""),
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, pm::owner_widget(owner));
    box.setTextFormat(Qt::PlainText);
    if (yesNo) {
        box.setDefaultButton((style & MB_DEFBUTTON2) ? QMessageBox::No : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    }
    if (!pm::run_modal(box))
        return MBID_ERROR;
    if (!yesNo)
        return MBID_OK;
    return box.clickedButton() == box.button(QMessageBox::Yes) ? MBID_YES : MBID_NO;
}
