#include "WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace WindowPlacement {

QPoint centredOn(const QSize &box_size, const QRect &host, const QRect &available)
{
    QPoint corner(host.x() + (host.width() - box_size.width()) / 2, host.y() + (host.height() - box_size.height()) / 2);
    if (available.isValid()) {
        corner.setX(qBound(available.left(), corner.x(), qMax(available.left(), available.right() + 1 - box_size.width())));
        corner.setY(qBound(available.top(), corner.y(), qMax(available.top(), available.bottom() + 1 - box_size.height())));
    }
    return corner;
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

QMargins placementFrame(const QWidget *dialog, const QWindow *host)
{
    const QWindow *own = dialog->windowHandle();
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
    const QPoint corner = centredOn(kept.grownBy(frame), host->frameGeometry(), available);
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
