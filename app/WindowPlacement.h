// Where the program's own dialogs and boxes open: centred on the program window they speak
// for (the window that has the focus, else the first visible one), moved inside that
// window's screen where they would stick out. Without a parent widget Qt would centre them
// on the screen, which beside a small window reads as a message from elsewhere.
// Thread: GUI thread only.
#pragma once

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

// Moves the top-level widget so that, at its current size, it is centred on hostWindow.
void placeOverHost(QWidget *dialog);

} // namespace WindowPlacement
