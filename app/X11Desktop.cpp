/*
 * Answers questions about the program's X11 windows with direct xcb round trips on Qt's own
 * connection, and gives empty answers when there is no X connection. Atoms are interned once and
 * kept in statics; the frame-extents atom gates windowManagerTellsFrames, toldFrame and
 * isFrameNotice. askForFrame sends the request whose answer later comes as a property change that
 * isFrameNotice recognises, after which toldFrame reads the new value.
 */
#include "X11Desktop.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <xcb/xproto.h>

namespace X11Desktop {

namespace {

xcb_atom_t atomNamed(const char *name)
{
    xcb_connection_t *x = connection();
    if (!x)
        return XCB_ATOM_NONE;
    // Interned with only_if_exists 0, so the server makes the atom when it is new; a failed reply
    // gives XCB_ATOM_NONE, and freeing a null reply does nothing.
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, quint16(qstrlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

xcb_atom_t frameExtentsAtom()
{
    // Interned on the first call and kept for the process, so the answer of that first call stands
    // for good, XCB_ATOM_NONE included.
    static const xcb_atom_t atom = atomNamed("_NET_FRAME_EXTENTS");
    return atom;
}

// The native window of a window that has one; 0 otherwise (winId() would create one).
xcb_window_t nativeWindow(const QWindow *window)
{
    return window && window->handle() ? xcb_window_t(window->winId()) : xcb_window_t(XCB_WINDOW_NONE);
}

} // namespace

xcb_connection_t *connection()
{
    // Null before the application exists and on any platform that is not X11, so every function
    // below falls back from here.
    const auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

quint32 rootWindow()
{
    xcb_connection_t *x = connection();
    // Takes the root of the first screen in the setup; other screens are not looked at.
    return x ? xcb_setup_roots_iterator(xcb_get_setup(x)).data->root : 0;
}

bool pointerButtonDown()
{
    xcb_connection_t *x = connection();
    // Without X, the answer comes from Qt's own button state.
    if (!x)
        return QGuiApplication::mouseButtons() != Qt::NoButton;
    xcb_query_pointer_reply_t *pointer = xcb_query_pointer_reply(x, xcb_query_pointer(x, rootWindow()), nullptr);
    if (!pointer)
        return false;
    // Only buttons 1 to 3 count; a failed query above counts as no button down.
    const uint16_t buttons = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3;
    const bool down = pointer->mask & buttons;
    free(pointer);
    return down;
}

bool windowManagerTellsFrames()
{
    // A window manager started later may tell them; one that tells them goes on doing so.
    static bool tells = false;
    xcb_connection_t *x = connection();
    // Once true, the answer is returned with no round trip; while false, every call reads
    // _NET_SUPPORTED again.
    if (tells || !x || frameExtentsAtom() == XCB_ATOM_NONE)
        return tells;
    static const xcb_atom_t supported = atomNamed("_NET_SUPPORTED");
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        x, xcb_get_property(x, 0, rootWindow(), supported, XCB_ATOM_ATOM, 0, 4096), nullptr);
    if (reply && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
        const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        // The value length is in bytes, so it is divided by the 4 bytes of an atom to count the
        // entries.
        const int count = xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t));
        tells = std::find(atoms, atoms + count, frameExtentsAtom()) != atoms + count;
    }
    free(reply);
    return tells;
}

std::optional<QMargins> toldFrame(const QWindow *window)
{
    xcb_connection_t *x = connection();
    const xcb_window_t native = nativeWindow(window);
    if (!x || native == XCB_WINDOW_NONE || frameExtentsAtom() == XCB_ATOM_NONE)
        return std::nullopt;
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        x, xcb_get_property(x, 0, native, frameExtentsAtom(), XCB_ATOM_CARDINAL, 0, 4), &error);
    free(error);
    std::optional<QMargins> told;
    // Only exactly four 32-bit cardinals count; a missing property comes back with another type
    // and gives none.
    if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32
        && xcb_get_property_value_length(reply) == 4 * int(sizeof(quint32))) {
        // Left, right, top, bottom.
        const auto *sides = static_cast<const quint32 *>(xcb_get_property_value(reply));
        // The hint's order is left, right, top, bottom, while QMargins takes left, top, right,
        // bottom: extents {4, 4, 28, 4} become QMargins(4, 28, 4, 4).
        told = QMargins(int(sides[0]), int(sides[2]), int(sides[1]), int(sides[3]));
    }
    free(reply);
    return told;
}

void askForFrame(const QWindow *window)
{
    xcb_connection_t *x = connection();
    const xcb_window_t native = nativeWindow(window);
    if (!x || native == XCB_WINDOW_NONE || !windowManagerTellsFrames())
        return;
    static const xcb_atom_t request = atomNamed("_NET_REQUEST_FRAME_EXTENTS");
    // The data fields stay zero: the request carries nothing but the window.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = native;
    message.type = request;
    // Sent to the root with the substructure masks, where a window manager receives client
    // messages meant for it.
    xcb_send_event(x, 0, rootWindow(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    // Flushed so the request leaves now rather than with the next batch.
    xcb_flush(x);
}

bool isFrameNotice(const void *event, const QWindow *window)
{
    const auto *generic = static_cast<const xcb_generic_event_t *>(event);
    // The high bit marks an event that came through SendEvent; it is masked off so such events
    // match too.
    if ((generic->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto *property = static_cast<const xcb_property_notify_event_t *>(event);
    const xcb_window_t native = nativeWindow(window);
    return native != XCB_WINDOW_NONE && property->window == native && property->atom == frameExtentsAtom();
}

bool watchMoves(quint32 window)
{
    xcb_connection_t *x = connection();
    if (!x)
        return false;
    // Structure-notify events bring a ConfigureNotify for each move of the window.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_generic_error_t *error =
        xcb_request_check(x, xcb_change_window_attributes_checked(x, window, XCB_CW_EVENT_MASK, &mask));
    free(error);
    // Only whether an error came back is used; the error itself is freed above.
    return !error;
}

} // namespace X11Desktop
