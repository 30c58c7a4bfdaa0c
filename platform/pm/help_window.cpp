// The help window's widgets: a text browser for panels, a list for the index, and the two
// buttons that move between them.

#include "platform/pm/help_window.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <map>
#include <string>

namespace {

// A page of help reads comfortably at about this many characters by this many lines.
constexpr int reading_columns = 72;
constexpr int reading_lines = 30;
// The window manager's title bar and border are not known before the window shows.
constexpr int decorations = 40;
// A size below this (say, a record from another screen) is not a size to read help in.
constexpr int smallest_width = 240;
constexpr int smallest_height = 160;

QRect room_on(const QScreen* screen)
{
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// Fits within the room the screen leaves for a window with decorations.
QSize within(QSize size, const QRect& room)
{
    if (room.isEmpty())
        return size;
    return size.boundedTo(QSize(room.width(), room.height() - decorations));
}

}  // namespace

namespace pm {

help_window::help_window(const QString& title, const help_library* library,
                         const QString& missing_text)
    : library_(library), missing_text_(missing_text)
{
    setWindowTitle(title);
    setObjectName("help");
    auto* index_button = new QPushButton(QObject::tr("&Index"), this);
    back_ = new QPushButton(QObject::tr("&Back"), this);
    back_->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(index_button);
    buttons->addWidget(back_);
    buttons->addStretch();

    panel_ = new QTextBrowser(this);
    panel_->setObjectName("panel");
    panel_->setOpenLinks(false);
    index_ = new QListWidget(this);
    index_->setObjectName("index");
    pages_ = new QStackedWidget(this);
    pages_->addWidget(panel_);
    pages_->addWidget(index_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(pages_);
    const QFontMetrics text = panel_->fontMetrics();
    const int frame = 2 * layout->contentsMargins().left() + 2 * panel_->frameWidth();
    // The document's own margins and a scroll bar take about two lines' room either way.
    const int slack = 2 * text.lineSpacing();
    const QSize reading(reading_columns * text.averageCharWidth() + frame + slack,
                        reading_lines * text.lineSpacing() + index_button->sizeHint().height() +
                            layout->spacing() + frame + slack);
    resize(within(reading, room_on(nullptr)));

    if (library_) {
        std::map<std::string, int> uses;
        for (const help_index_entry& e : library_->index)
            ++uses[e.term];
        for (const help_index_entry& e : library_->index) {
            // A term that leads to several panels names the panel too.
            QString text = QString::fromStdString(e.term);
            const help_panel* p = library_->find(e.panel);
            if (uses[e.term] > 1 && p && p->title != e.term)
                text += QStringLiteral(" (%1)").arg(QString::fromStdString(p->title));
            auto* item = new QListWidgetItem(text, index_);
            item->setData(Qt::UserRole, e.panel);
        }
    } else
        index_button->setEnabled(false);

    QObject::connect(index_button, &QPushButton::clicked, this, [this] { show_index(); });
    QObject::connect(back_, &QPushButton::clicked, this, [this] {
        if (pages_->currentWidget() == index_ && !history_.empty()) {
            display(history_.back());
            return;
        }
        if (history_.size() < 2)
            return;
        history_.pop_back();
        display(history_.back());
    });
    QObject::connect(panel_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (url.scheme() == "panel")
            show_panel(static_cast<USHORT>(url.path().toUInt()));
    });
    QObject::connect(index_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        show_panel(static_cast<USHORT>(item->data(Qt::UserRole).toUInt()));
    });
    QObject::connect(index_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        show_panel(static_cast<USHORT>(item->data(Qt::UserRole).toUInt()));
    });
}

void help_window::show_panel(USHORT id)
{
    if (history_.empty() || history_.back() != id)
        history_.push_back(id);
    display(id);
    present();
}

void help_window::display(USHORT id)
{
    back_->setEnabled(history_.size() > 1);
    pages_->setCurrentWidget(panel_);
    if (!library_) {
        panel_->setPlainText(missing_text_);
        return;
    }
    const help_panel* p = library_->find(id);
    if (!p) {
        panel_->setPlainText(QObject::tr("There is no help panel %1 in this help library.").arg(id));
        return;
    }
    panel_->setHtml("<h2>" + QString::fromStdString(p->title).toHtmlEscaped() + "</h2>\n" +
                    QString::fromStdString(p->html));
}

void help_window::show_index()
{
    if (!library_) {
        panel_->setPlainText(missing_text_);
        pages_->setCurrentWidget(panel_);
    } else {
        pages_->setCurrentWidget(index_);
    }
    back_->setEnabled(!history_.empty());  // Back returns to the panel shown before
    present();
}

void help_window::place_beside(const QRect& avoid)
{
    const QScreen* screen = QGuiApplication::screenAt(avoid.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen || avoid.isEmpty())
        return;
    const QRect room = screen->availableGeometry();
    const int above = avoid.top() - room.top();
    const int below = room.bottom() - avoid.bottom();
    // Shrunk to fit a narrow band, help would be read a dozen lines at a time: where no band
    // holds it whole, it goes to the middle of the screen, wholly on it.
    if (std::max(above, below) - decorations < height()) {
        move(room.left() + std::max(0, (room.width() - width()) / 2),
             room.top() + std::max(0, (room.height() - decorations - height()) / 2));
        return;
    }
    const int top = above >= below ? avoid.top() - decorations - height() : avoid.bottom() + 1;
    const int x = std::clamp(avoid.center().x() - width() / 2, room.left(),
                             std::max(room.left(), room.right() + 1 - width()));
    move(x, top);
}

void help_window::restore_size(const QSize& size)
{
    if (size.width() >= smallest_width && size.height() >= smallest_height)
        resize(within(size, room_on(screen())));
}

void help_window::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    if (isVisible() && resized_)
        resized_(e->size());
}

void help_window::present()
{
    escape_modality();
    show();
    raise();
    activateWindow();
}

// Qt blocks every window outside a modal one while it runs, except the windows whose
// transient parent it is. Made transient for the running modal window, the help window
// stays usable; the modal window's end leaves it a top-level window of its own again.
void help_window::escape_modality()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == this)
        return;
    if (!windowHandle())
        create();
    if (modal->windowHandle() && windowHandle()->transientParent() != modal->windowHandle())
        windowHandle()->setTransientParent(modal->windowHandle());
}

bool help_window::event(QEvent* e)
{
    // A modal window that opens while the help is showing blocks it: step out again.
    if (e->type() == QEvent::WindowBlocked)
        escape_modality();
    return QWidget::event(e);
}

}  // namespace pm
