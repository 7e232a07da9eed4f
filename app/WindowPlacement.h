// Where the program's own dialogs and boxes open: centred on the program window they speak
// for (the window that has the focus, else the first visible one), moved inside that
// window's screen where they would stick out. Without a parent widget Qt would centre them
// on the screen, which beside a small window reads as a message from elsewhere. A program
// window shown again is kept inside its screen the same way (fittedInside).
// Thread: GUI thread only.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>

class QWidget;
class QWindow;

namespace WindowPlacement {

// Top-left corner of a box of box_size centred on host, moved inside available (the host
// screen's free area) where it would stick out.
QPoint centredOn(const QSize &box_size, const QRect &host, const QRect &available);

// The program window a dialog opened now speaks for, other than the dialog's own; null when
// no program window is shown.
QWindow *hostWindow(const QWidget *dialog);

// Sides of a frame a window manager draws at most: Qt works out a frame the window manager
// has not told yet from the window tree, which while the frame is being fitted gives sides
// of any size, negative too.
constexpr int kMostFrameSide = 100;

// The window's geometry with its frame: the one the window manager has told where it tells
// frames, else Qt's.
QRect outerGeometry(const QWindow *window);

// The frame a dialog is placed with. Where the window manager tells the frames it draws
// (X11Desktop), the one it has told for the dialog; until it has, the one it told for the
// host (the dialog is placed again once told: DialogPlacement), never one Qt works out from
// the window tree. Elsewhere Qt's frame of the dialog once it has one with no side negative
// or over kMostFrameSide, else its host window's (none without a host).
QMargins placementFrame(const QWidget *dialog, const QWindow *host);

// The inside of a window with that frame, moved so that the frame lies within available, and
// made smaller where it must (down to minimum); the inside as it is when the frame already
// lies within available. A window larger than available at its minimum lies at its top left.
QRect fittedInside(const QRect &inside, const QMargins &frame, const QRect &available, const QSize &minimum);

// Moves the top-level widget so that, at size (its current size when none is given; within
// its minimum and maximum) and with placementFrame, it is centred on host (a window
// hostWindow gave); returns that frame.
QMargins placeOver(QWidget *dialog, const QWindow *host, const QSize &size = QSize());

} // namespace WindowPlacement
