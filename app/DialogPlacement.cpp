#include "DialogPlacement.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xproto.h>

#include "WindowPlacement.h"

namespace {

xcb_connection_t *xcbConnection()
{
    const auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t *connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// Whether a pointer button is down now. Qt sees no press on a window manager's frame; the X
// server knows of it.
bool pointerButtonDown()
{
    xcb_connection_t *connection = xcbConnection();
    if (!connection)
        return QGuiApplication::mouseButtons() != Qt::NoButton;
    xcb_query_pointer_reply_t *pointer =
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, rootWindow(connection)), nullptr);
    if (!pointer)
        return false;
    const uint16_t buttons = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3;
    const bool down = pointer->mask & buttons;
    free(pointer);
    return down;
}

// Asks the X server for the moves of a window of the window manager's (a frame); false when
// the window has gone meanwhile. Checked, so that such an error stays here.
bool watchMoves(xcb_window_t window)
{
    xcb_connection_t *connection = xcbConnection();
    if (!connection)
        return false;
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_generic_error_t *error =
        xcb_request_check(connection, xcb_change_window_attributes_checked(connection, window, XCB_CW_EVENT_MASK, &mask));
    free(error);
    return !error;
}

} // namespace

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
        if (reinterpret_cast<const xcb_property_notify_event_t *>(event)->window == own)
            checkLater();
        break;
    case XCB_REPARENT_NOTIFY: {
        const auto *reparent = reinterpret_cast<const xcb_reparent_notify_event_t *>(event);
        if (reparent->window != own)
            break;
        xcb_connection_t *connection = xcbConnection();
        frame = connection && reparent->parent != rootWindow(connection) && watchMoves(reparent->parent)
                    ? reparent->parent
                    : xcb_window_t(XCB_WINDOW_NONE);
        checkLater();
        break;
    }
    case XCB_CONFIGURE_NOTIFY:
        // A window manager moves the frame while the user drags it by its frame, and may tell
        // the dialog where it went only once the user has let go.
        if (frame != XCB_WINDOW_NONE && reinterpret_cast<const xcb_configure_notify_event_t *>(event)->window == frame
            && !userMoved && placedAt.isValid() && pointerButtonDown())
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
    if (frame == XCB_WINDOW_NONE && pointerButtonDown()) {
        userMoved = true;
        return;
    }
    if (placedAgain >= kMostPlacementsAgain)
        return;
    ++placedAgain;
    // At the size it was put at: a report at an old place may bring an old size too.
    placeAt(placedAt.size());
}
