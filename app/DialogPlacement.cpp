#include "DialogPlacement.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <xcb/xproto.h>

#include "WindowPlacement.h"
#include "X11Desktop.h"

DialogPlacement::DialogPlacement(QWidget *dialog) : QObject(dialog), dialog(dialog)
{
    QCoreApplication::instance()->installNativeEventFilter(this);
    dialog->installEventFilter(this);
}

DialogPlacement::~DialogPlacement()
{
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

void DialogPlacement::begin()
{
    if (host_)
        disconnect(host_, nullptr, this, nullptr);
    host_ = WindowPlacement::hostWindow(dialog);
    if (host_) {
        connect(host_, &QWindow::xChanged, this, &DialogPlacement::hostChanged);
        connect(host_, &QWindow::yChanged, this, &DialogPlacement::hostChanged);
        connect(host_, &QWindow::widthChanged, this, &DialogPlacement::hostChanged);
        connect(host_, &QWindow::heightChanged, this, &DialogPlacement::hostChanged);
    }
    // A window manager frames the window anew each time it is shown.
    frame = XCB_WINDOW_NONE;
    placedAt = QRect();
    userMoved = false;
    placedAgain = 0;
}

void DialogPlacement::hostChanged()
{
    if (hostPlaceQueued || !dialog->isVisible())
        return;
    hostPlaceQueued = true;
    QMetaObject::invokeMethod(this, &DialogPlacement::placeAfterHost, Qt::QueuedConnection);
}

void DialogPlacement::placeAfterHost()
{
    hostPlaceQueued = false;
    if (dialog->isVisible())
        place();
}

void DialogPlacement::place()
{
    placeAt(QSize());
}

void DialogPlacement::placeAt(const QSize &size)
{
    placedWith = WindowPlacement::placeOver(dialog, host_, size);
    placedAt = host_ ? dialog->geometry() : QRect();
    userMoved = false;
}

bool DialogPlacement::eventFilter(QObject *watched, QEvent *event)
{
    // Qt moves and resizes the widget to each place the window system reports.
    if (watched == dialog && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        checkLater();
    // The native window exists now and is not mapped yet: a window manager that is not busy
    // tells the frame before it maps the dialog.
    if (watched == dialog && event->type() == QEvent::Show)
        X11Desktop::askForFrame(dialog->windowHandle());
    return false;
}

bool DialogPlacement::nativeEventFilter(const QByteArray &event_type, void *message, qintptr *)
{
    if (event_type != "xcb_generic_event_t" || !dialog->isVisible() || !dialog->testAttribute(Qt::WA_WState_Created))
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const xcb_window_t own = dialog->winId();
    // Qt takes the new frame from these events after this filter: the check follows it.
    switch (event->response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY:
        // The frame told, or the window's state.
        if (reinterpret_cast<const xcb_property_notify_event_t *>(event)->window == own)
            checkLater();
        break;
    case XCB_REPARENT_NOTIFY: {
        const auto *reparent = reinterpret_cast<const xcb_reparent_notify_event_t *>(event);
        if (reparent->window != own)
            break;
        frame = reparent->parent != X11Desktop::rootWindow() && X11Desktop::watchMoves(reparent->parent)
                    ? reparent->parent
                    : xcb_window_t(XCB_WINDOW_NONE);
        checkLater();
        break;
    }
    case XCB_CONFIGURE_NOTIFY:
        // A window manager moves the frame while the user drags it by its frame, and may tell
        // the dialog where it went only once the user has let go.
        if (frame != XCB_WINDOW_NONE && reinterpret_cast<const xcb_configure_notify_event_t *>(event)->window == frame
            && !userMoved && placedAt.isValid() && X11Desktop::pointerButtonDown())
            userMoved = true;
        break;
    default:
        break;
    }
    return false;
}

void DialogPlacement::checkLater()
{
    if (checkQueued || !dialog->isVisible())
        return;
    checkQueued = true;
    QMetaObject::invokeMethod(this, &DialogPlacement::check, Qt::QueuedConnection);
}

void DialogPlacement::check()
{
    checkQueued = false;
    if (!dialog->isVisible() || !placedAt.isValid())
        return;
    if (WindowPlacement::placementFrame(dialog, host_) != placedWith) {
        placeAt(userMoved ? QSize() : placedAt.size());
        return;
    }
    if (userMoved || dialog->geometry() == placedAt)
        return;
    // Framed, the frame's moves tell (nativeEventFilter).
    if (frame == XCB_WINDOW_NONE && X11Desktop::pointerButtonDown()) {
        userMoved = true;
        return;
    }
    if (placedAgain >= kMostPlacementsAgain)
        return;
    ++placedAgain;
    // At the size it was put at: a report at an old place may bring an old size too.
    placeAt(placedAt.size());
}
