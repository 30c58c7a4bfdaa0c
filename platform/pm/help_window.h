#pragma once
// The help window: one top-level window per help instance, showing a panel or the index.
// It is never blocked by a modal dialog, so a dialog's Help button opens something usable.

#include "platform/pm/help_library.h"

#include <QWidget>

#include <functional>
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
    // application's frame) where it fits at its size, rather than over it; where it does
    // not, in the middle of the screen.
    void place_beside(const QRect& avoid);
    // A size the window had before (a user's), kept within the screen; one too small to
    // read in changes nothing.
    void restore_size(const QSize& size);
    // Called with the new size whenever the window is resized while it shows.
    void on_resized(std::function<void(const QSize&)> resized) { resized_ = std::move(resized); }

    QTextBrowser* panel_view() const { return panel_; }
    QListWidget* index_view() const { return index_; }

protected:
    bool event(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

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
    std::function<void(const QSize&)> resized_;
};

}  // namespace pm
