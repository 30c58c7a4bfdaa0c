// Dropping files on a frame: Qt's drag and drop events on the frame's widget (the ones its
// children pass up, since none of them takes drops) become WM_DROPFILES to the client.

#include "platform/pm/drop.h"

#include "platform/pm/host.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <string>
#include <vector>

namespace {

struct dropped {
    std::string name;
    bool local;
};

// A file URL names a file here only without a host or with this one's. Its path is taken
// as the bytes it encodes, so a name that is no valid UTF-8 still opens.
dropped item_of(const QUrl& url)
{
    const QString host = url.host();
    if (url.isLocalFile() && (host.isEmpty() || host == u"localhost"))
        return {QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString(), true};
    return {url.toDisplayString().toStdString(), false};
}

void send_dropped(HWND frame, const std::vector<dropped>& items)
{
    const HWND client = WinWindowFromID(frame, FID_CLIENT);
    if (client == NULLHANDLE)
        return;
    std::vector<DROPITEM> message;
    for (const dropped& d : items)
        message.push_back(DROPITEM{d.name.c_str(), d.local ? TRUE : FALSE});
    WinSendMsg(client, WM_DROPFILES, MPFROMLONG(static_cast<LONG>(message.size())), MPFROMP(message.data()));
}

struct drop_watch : QObject {
    bool eventFilter(QObject* object, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(e);
            if (!drag->mimeData()->hasUrls())
                return false;
            drag->acceptProposedAction();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(e);
            auto* widget = static_cast<QWidget*>(object);
            const HWND frame = pm::window_of(widget);
            if (frame == NULLHANDLE || !drop->mimeData()->hasUrls())
                return false;
            std::vector<dropped> items;
            for (const QUrl& url : drop->mimeData()->urls())
                items.push_back(item_of(url));
            drop->acceptProposedAction();
            QTimer::singleShot(0, widget, [frame, items] { send_dropped(frame, items); });
            return true;
        }
        default:
            return false;
        }
    }
};

}  // namespace

namespace pm {

void accept_file_drops(QWidget* frame_widget)
{
    static auto* watch = new drop_watch;
    frame_widget->setAcceptDrops(true);
    frame_widget->installEventFilter(watch);
}

}  // namespace pm
