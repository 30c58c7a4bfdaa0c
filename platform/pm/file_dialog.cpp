// The file dialog: Qt's own QFileDialog (never a desktop portal, so it behaves the same
// everywhere and tests can drive it), filled from and answered into the FILEDLG record.

#include "platform/pm/dialogs.h"

#include "platform/pm/control_widgets.h"
#include "platform/pm/dialog_host.h"
#include "platform/pm/event_loop.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QTreeView>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

static_assert(CCHMAXPATH == PATH_MAX);

namespace {

// The record's size in the 32-bit layout the program was written for.
constexpr ULONG filedlg_size_32 = 328;
// Characters of a file name that the name column shows at least.
constexpr int NAME_COLUMN_CHARS = 32;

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

// The detail view's name, size, type and date columns all show whole: the three after the
// name fit their contents, the name takes the rest, and the dialog is made wide enough for a
// name of some length beside a full date.
void show_every_column(QFileDialog& dialog)
{
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!tree)
        return;
    QHeaderView* header = tree->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);

    const QFontMetrics metrics(tree->font());
    const QString date = QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 59, 59)), QLocale::ShortFormat);
    const int columns = metrics.horizontalAdvance(date) + metrics.horizontalAdvance(QStringLiteral("1023.9 KiB")) +
                        metrics.horizontalAdvance(QStringLiteral("Folder")) +
                        metrics.horizontalAdvance(QLatin1Char('x')) * (NAME_COLUMN_CHARS + 12);
    int width = columns;
    if (const auto* sidebar = dialog.findChild<QWidget*>(QStringLiteral("sidebar")))
        width += sidebar->sizeHint().width();
    dialog.resize(std::max(dialog.sizeHint().width(), width), dialog.sizeHint().height());
}

}  // namespace

HWND WinFileDlg(HWND /*parent*/, HWND owner, FILEDLG* pfild)
{
    if (!pfild || (pfild->cbSize != filedlg_size_32 && pfild->cbSize != sizeof(FILEDLG)))
        return NULLHANDLE;
    pfild->lReturn = static_cast<LONG>(DID_ERROR);
    // Exactly one of open, save and folder.
    const bool save = (pfild->fl & FDS_SAVEAS_DIALOG) != 0;
    const bool folder = (pfild->fl & FDS_FOLDER_DIALOG) != 0;
    if (int(save) + int(folder) + int((pfild->fl & FDS_OPEN_DIALOG) != 0) != 1 || !pm::on_loop_thread() ||
        !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return NULLHANDLE;

    const start_point start = parse_full_file(*pfild);
    QFileDialog dialog(pm::owner_widget(owner),
                       pfild->pszTitle ? QString::fromUtf8(pfild->pszTitle) : QString());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        const QString suffix = QFileInfo(start.file).suffix();
        if (!suffix.isEmpty())
            dialog.setDefaultSuffix(suffix);
    } else if (folder) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    dialog.setDirectory(start.directory);
    QStringList filters;
    if (!start.pattern.isEmpty())
        filters << start.pattern;
    for (const PSZ* type = pfild->papszITypeList; type && *type; ++type)
        filters << QString::fromUtf8(*type);
    if (!filters.isEmpty()) {
        filters << QStringLiteral("All files (*)");
        dialog.setNameFilters(filters);
    }
    // "*.mid" shows WALTZ.MID too, as the program's own platform did.
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!start.file.isEmpty())
        dialog.selectFile(start.file);
    show_every_column(dialog);
    // A dialog with a parent opens centred on it (FDS_CENTER); there is no other placement.

    const bool ran = pm::run_modal(dialog);
    // Qt keeps the columns for every program's next file dialog: as widths the user can
    // change, not as this dialog's fitting.
    if (auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView")))
        tree->header()->setSectionResizeMode(QHeaderView::Interactive);
    if (!ran || dialog.result() != QDialog::Accepted) {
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
