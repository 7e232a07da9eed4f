#include "DialogPlacement.h"

#include <QCoreApplication>
#include <QWidget>
#include <xcb/xproto.h>

#include "WindowPlacement.h"

DialogPlacement::DialogPlacement(QWidget *dialog) : QObject(dialog), dialog(dialog)
{
    QCoreApplication::instance()->installNativeEventFilter(this);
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
    place();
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
    placedWith = WindowPlacement::placeOver(dialog, host_);
}

bool DialogPlacement::nativeEventFilter(const QByteArray &event_type, void *message, qintptr *)
{
    if (checkQueued || event_type != "xcb_generic_event_t" || !dialog->isVisible()
        || !dialog->testAttribute(Qt::WA_WState_Created))
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    xcb_window_t window = XCB_WINDOW_NONE;
    switch (event->response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY:
        window = reinterpret_cast<const xcb_property_notify_event_t *>(event)->window;
        break;
    case XCB_REPARENT_NOTIFY:
        window = reinterpret_cast<const xcb_reparent_notify_event_t *>(event)->window;
        break;
    default:
        return false;
    }
    if (window != dialog->winId())
        return false;
    // Qt takes the new frame from the event after this filter: the check follows it.
    checkQueued = true;
    QMetaObject::invokeMethod(this, &DialogPlacement::placeAgainIfTheFrameChanged, Qt::QueuedConnection);
    return false;
}

void DialogPlacement::placeAgainIfTheFrameChanged()
{
    checkQueued = false;
    if (dialog->isVisible() && WindowPlacement::placementFrame(dialog, host_) != placedWith)
        place();
}
