#pragma once
// Drives a modal window from inside its own loop: once the application's active modal
// widget is up and active, the step runs on the loop thread while the window is up. The watch
// answered ends itself after the step; delete it to stop waiting for a modal that should
// never come.

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

inline QPointer<QTimer> when_modal(std::function<void(QWidget*)> step)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, step] {
        QWidget* modal = QApplication::activeModalWidget();
        // Shown is not yet active: until the window system's activation arrives, keys
        // still go to the window that had them.
        if (!modal || !modal->isVisible() || !modal->isActiveWindow())
            return;
        poll->stop();
        poll->deleteLater();
        step(modal);
    });
    poll->start(5);
    return poll;
}
