/*
 * A native event filter watches X11 events for the followed window: a frame notice sets framed,
 * and a ConfigureNotify for the window sets placed. Each of these queues one check on the event
 * loop. The check sets the rectangle computed from the window geometry, the frame the window
 * manager told and the screen's available area. It then clears placed, so the window manager's
 * reply to that move is what triggers the next look.
 */
#include "RestoredWindowFit.h"

#include <QCoreApplication>
#include <QScreen>
#include <xcb/xproto.h>

#include "WindowPlacement.h"
#include "X11Desktop.h"

RestoredWindowFit::RestoredWindowFit(QObject *parent) : QObject(parent)
{
    // The filter stays installed for the object's whole life; nativeEventFilter returns at once
    // while no window is followed.
    QCoreApplication::instance()->installNativeEventFilter(this);
}

RestoredWindowFit::~RestoredWindowFit()
{
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

void RestoredWindowFit::follow(QWindow *shown)
{
    stop();
    if (!shown || !X11Desktop::windowManagerTellsFrames())
        return;
    window = shown;
    fits = 0;
    // A window on show (not minimised) has its frame and place already; a hidden one gets
    // them anew.
    framed = placed = shown->isVisible() && shown->isExposed();
    connect(shown, &QWindow::visibilityChanged, this, [this](QWindow::Visibility visibility) {
        if (visibility == QWindow::Hidden)
            stop();
    });
    if (framed)
        checkLater();
}

bool RestoredWindowFit::nativeEventFilter(const QByteArray &event_type, void *message, qintptr *)
{
    if (!window || !window->handle() || event_type != "xcb_generic_event_t")
        return false;
    // Qt takes the frame and the place from these events after this filter: the check
    // follows it.
    if (X11Desktop::isFrameNotice(message, window)) {
        framed = true;
        checkLater();
    } else if (const auto *event = static_cast<const xcb_generic_event_t *>(message);
               (event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY
               && reinterpret_cast<const xcb_configure_notify_event_t *>(event)->window == window->winId()) {
        placed = true;
        checkLater();
    }
    return false;
}

void RestoredWindowFit::checkLater()
{
    // Any number of events arriving before the queued check runs share that one check.
    if (checkQueued)
        return;
    checkQueued = true;
    QMetaObject::invokeMethod(this, &RestoredWindowFit::check, Qt::QueuedConnection);
}

void RestoredWindowFit::check()
{
    checkQueued = false;
    if (!window)
        return;
    if (!window->isVisible() || window->windowStates() != Qt::WindowNoState) {
        stop();
        return;
    }
    const std::optional<QMargins> frame = X11Desktop::toldFrame(window);
    if (!framed || !placed || !frame || !window->screen())
        return;
    const QRect fitted = WindowPlacement::fittedInside(window->geometry(), *frame,
                                                       window->screen()->availableGeometry(), window->minimumSize());
    // Stops once the window already stands at its fitted rectangle, after kMostFits moves, or
    // while a pointer button is down, so that a move or resize the user is making is not fought.
    if (fitted == window->geometry() || fits >= kMostFits || X11Desktop::pointerButtonDown()) {
        stop();
        return;
    }
    ++fits;
    // The window manager's answer is the next place looked at.
    placed = false;
    window->setGeometry(fitted);
}

void RestoredWindowFit::stop()
{
    if (window)
        disconnect(window, nullptr, this, nullptr);
    window = nullptr;
}
