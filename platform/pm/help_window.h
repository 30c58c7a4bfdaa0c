#pragma once
// The help window: one top-level window per help instance, showing a panel or the index.
// It is never blocked by a modal dialog, so a dialog's Help button opens something usable.

#include "platform/pm/help_library.h"

#include <QWidget>

#include <vector>

class QListWidget;
class QPushButton;
class QStackedWidget;
class QTextBrowser;

namespace pm {

class help_window : public QWidget {
public:
    // library may be null: every request then shows missing_text.
    help_window(const QString& title, const help_library* library, const QString& missing_text);

    void show_panel(USHORT id);
    void show_index();
    // Before the window first shows: puts it above or below avoid (a screen rectangle, the
    // application's frame) where there is room, rather than over it.
    void place_beside(const QRect& avoid);

    QTextBrowser* panel_view() const { return panel_; }
    QListWidget* index_view() const { return index_; }

protected:
    bool event(QEvent* e) override;

private:
    void present();
    void escape_modality();
    void display(USHORT id);

    const help_library* library_;
    QString missing_text_;
    QStackedWidget* pages_;
    QTextBrowser* panel_;
    QListWidget* index_;
    QPushButton* back_;
    std::vector<USHORT> history_;  // panels shown, the current one last
};

}  // namespace pm
