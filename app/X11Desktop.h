// What the program asks of the X server and its window manager about its own top-level
// windows, and what it learns from them: the frame the window manager tells it draws around a
// window (read from the X server when asked: Qt keeps a frame it once worked out from the
// window tree, which while the frame is being fitted has sides of any size), whether a pointer
// button is down (Qt sees no press on a window manager's frame). On another platform nothing
// is told and nothing is asked.
// Thread: GUI thread only.
#pragma once

#include <QMargins>
#include <QtGlobal>
#include <optional>

class QWindow;
struct xcb_connection_t;

namespace X11Desktop {

// The program's connection to the X server; null on another platform.
xcb_connection_t *connection();
// The root window of the X server's first screen; 0 without a connection.
quint32 rootWindow();

// Whether a pointer button is down now (the X server's word; Qt's elsewhere).
bool pointerButtonDown();

// Whether the window manager tells the frames it draws: it names _NET_FRAME_EXTENTS among the
// hints it supports. False off X and without a window manager.
bool windowManagerTellsFrames();
// The frame the window manager has told for the window, as it stands on the X server now;
// none before it has told one, or when the window has no native window yet.
std::optional<QMargins> toldFrame(const QWindow *window);
// Asks the window manager to tell the frame it would draw around the window, which it may do
// before the window is shown; a busy one tells it when it gets to it.
void askForFrame(const QWindow *window);
// Whether the X event (an xcb_generic_event_t) tells that the window's told frame changed.
bool isFrameNotice(const void *event, const QWindow *window);

// Asks the X server for the moves of another client's window (a window manager's frame);
// false when the window has gone meanwhile. Checked, so that such an error stays here.
bool watchMoves(quint32 window);

} // namespace X11Desktop
