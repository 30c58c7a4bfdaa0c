// The file dialog: Qt's own QFileDialog (never a desktop portal, so it behaves the same
// everywhere and tests can drive it), filled from and answered into the FILEDLG record.

#include "platform/pm/dialogs.h"

#include "platform/pm/control_widgets.h"
#include "platform/pm/dialog_host.h"
#include "platform/pm/event_loop.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>

#include <climits>
#include <cstdio>
#include <cstring>

static_assert(CCHMAXPATH == PATH_MAX);

namespace {

// The record's size in the 32-bit layout the program was written for.
constexpr ULONG filedlg_size_32 = 328;

struct start_point {
    QString directory;
    QString pattern;  // empty: every file
    QString file;     // a name to preselect
};

// szFullFile holds a directory and, after its last '/', a pattern or a file name.
start_point parse_full_file(const FILEDLG& fd)
{
    const QString full = QFile::decodeName(QByteArray(fd.szFullFile, static_cast<int>(strnlen(fd.szFullFile, sizeof fd.szFullFile))));
    const qsizetype slash = full.lastIndexOf(u'/');
    start_point start;
    start.directory = slash < 0 ? QDir::currentPath() : full.left(slash + 1);
    const QString name = full.mid(slash + 1);
    if (name.contains(u'*') || name.contains(u'?') || name.contains(u'['))
        start.pattern = name;
    else
        start.file = name;
    return start;
}

}  // namespace

HWND WinFileDlg(HWND /*parent*/, HWND owner, FILEDLG* pfild)
{
    if (!pfild || (pfild->cbSize != filedlg_size_32 && pfild->cbSize != sizeof(FILEDLG)))
        return NULLHANDLE;
    pfild->lReturn = static_cast<LONG>(DID_ERROR);
    if (!(pfild->fl & FDS_OPEN_DIALOG) || !pm::on_loop_thread() ||
        !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return NULLHANDLE;

    const start_point start = parse_full_file(*pfild);
    QFileDialog dialog(pm::owner_widget(owner),
                       pfild->pszTitle ? QString::fromUtf8(pfild->pszTitle) : QString());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDirectory(start.directory);
    if (!start.pattern.isEmpty())
        dialog.setNameFilter(start.pattern);
    // "*.mid" shows WALTZ.MID too, as the program's own platform did.
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!start.file.isEmpty())
        dialog.selectFile(start.file);
    // A dialog with a parent opens centred on it (FDS_CENTER); there is no other placement.

    if (!pm::run_modal(dialog) || dialog.result() != QDialog::Accepted) {
        pfild->lReturn = static_cast<LONG>(DID_CANCEL);
        return static_cast<HWND>(TRUE);
    }
    const QStringList chosen = dialog.selectedFiles();
    const QByteArray path = chosen.isEmpty() ? QByteArray() : QFile::encodeName(chosen.front());
    // A cut path would name another file: refuse it whole instead.
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof pfild->szFullFile) {
        std::fprintf(stderr, "file dialog: the chosen path is longer than %u bytes\n", CCHMAXPATH - 1);
        return NULLHANDLE;
    }
    std::memcpy(pfild->szFullFile, path.constData(), static_cast<size_t>(path.size()) + 1);
    pfild->lReturn = static_cast<LONG>(DID_OK);
    // The dialog is gone when the call returns; the answer only says that it ran.
    return static_cast<HWND>(TRUE);
}
