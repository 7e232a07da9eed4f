// Where the program's own dialogs and boxes open: centred on the program window they speak
// for (the window that has the focus, else the first visible one), moved inside that
// window's screen where they would stick out. Without a parent widget Qt would centre them
// on the screen, which beside a small window reads as a message from elsewhere.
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

// The frame a dialog is placed with: its own once Qt knows one with no side negative or
// over kMostFrameSide, else its host window's (null without a host).
QMargins placementFrame(const QWidget *dialog, const QWindow *host);

// Moves the top-level widget so that, at size (its current size when none is given; within
// its minimum and maximum) and with placementFrame, it is centred on host (a window
// hostWindow gave); returns that frame.
QMargins placeOver(QWidget *dialog, const QWindow *host, const QSize &size = QSize());

} // namespace WindowPlacement
