#include "WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "X11Desktop.h"

namespace WindowPlacement {

namespace {

// The top-left corner of a rectangle of size at corner, moved inside available where it would
// stick out (to available's top left where it is larger).
QPoint keptInside(QPoint corner, const QSize &size, const QRect &available)
{
    if (available.isValid()) {
        corner.setX(qBound(available.left(), corner.x(), qMax(available.left(), available.right() + 1 - size.width())));
        corner.setY(qBound(available.top(), corner.y(), qMax(available.top(), available.bottom() + 1 - size.height())));
    }
    return corner;
}

} // namespace

QPoint centredOn(const QSize &box_size, const QRect &host, const QRect &available)
{
    return keptInside(QPoint(host.x() + (host.width() - box_size.width()) / 2,
                             host.y() + (host.height() - box_size.height()) / 2),
                      box_size, available);
}

QRect fittedInside(const QRect &inside, const QMargins &frame, const QRect &available, const QSize &minimum)
{
    const QRect outer = inside.marginsAdded(frame);
    if (!available.isValid() || available.contains(outer))
        return inside;
    const QSize size = inside.size().boundedTo(available.size().shrunkBy(frame)).expandedTo(minimum);
    const QPoint corner = keptInside(outer.topLeft(), size.grownBy(frame), available);
    return QRect(corner + QPoint(frame.left(), frame.top()), size);
}

QWindow *hostWindow(const QWidget *dialog)
{
    const QWindow *own = dialog ? dialog->windowHandle() : nullptr;
    QWindow *host = QGuiApplication::focusWindow();
    if (host && host != own)
        return host;
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *candidate : windows) {
        if (candidate->isVisible() && candidate->type() == Qt::Window && candidate != own)
            return candidate;
    }
    return nullptr;
}

QRect outerGeometry(const QWindow *window)
{
    if (X11Desktop::windowManagerTellsFrames()) {
        if (const std::optional<QMargins> told = X11Desktop::toldFrame(window))
            return window->geometry().marginsAdded(*told);
    }
    return window->frameGeometry();
}

QMargins placementFrame(const QWidget *dialog, const QWindow *host)
{
    const QWindow *own = dialog->windowHandle();
    if (X11Desktop::windowManagerTellsFrames()) {
        if (const std::optional<QMargins> told = X11Desktop::toldFrame(own))
            return *told;
        const std::optional<QMargins> hosts = X11Desktop::toldFrame(host);
        return hosts.value_or(QMargins());
    }
    const QMargins frame = own ? own->frameMargins() : QMargins();
    const auto fits = [](int side) { return side >= 0 && side <= kMostFrameSide; };
    if (!frame.isNull() && fits(frame.left()) && fits(frame.top()) && fits(frame.right()) && fits(frame.bottom()))
        return frame;
    return host ? host->frameMargins() : QMargins();
}

QMargins placeOver(QWidget *dialog, const QWindow *host, const QSize &size)
{
    if (!host)
        return QMargins();
    const QRect available = host->screen() ? host->screen()->availableGeometry() : QRect();
    // Placed by its inside, always: a position given with the frame is taken as the inside's
    // until the window manager has told the frame (on a first showing), so the same box
    // would open a title bar lower or higher by turns.
    const QMargins frame = placementFrame(dialog, host);
    // The size the widget keeps (a window system may have reported another one).
    const QSize kept =
        (size.isValid() ? size : dialog->size()).boundedTo(dialog->maximumSize()).expandedTo(dialog->minimumSize());
    const QPoint corner = centredOn(kept.grownBy(frame), outerGeometry(host), available);
    const QRect inside(corner + QPoint(frame.left(), frame.top()), kept);
    dialog->setGeometry(inside);
    // Qt resizes a shown window at the position the window system last reported. Until the
    // window system has answered a move, that is an old one (on a busy desktop, the screen's
    // corner where the box was mapped), and the box goes there: the widget's whole geometry
    // is sent again, so that the last request stands for the place chosen here.
    QWindow *window = dialog->windowHandle();
    if (window && window->handle() && dialog->isVisible() && window->geometry() != inside)
        window->setGeometry(inside);
    return frame;
}

} // namespace WindowPlacement
