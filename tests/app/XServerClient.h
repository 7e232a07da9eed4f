// Another client of the test's X server, doing to the program's windows what a person, a
// tool or the window manager does: keys pressed and let go on the server's keyboard (the
// XTEST extension, as on-screen keyboards and automation tools press a key in the window
// that has the focus), keys sent to a window as events (as such tools send them to another
// window), the pointer moved and its buttons pressed (XTEST too, as a person drags a window
// by its frame), a window moved by a request (as a pager or a tool moves it), and the
// window manager's close and minimise of a window (the requests a pager or a tool sends
// it). Keys and buttons still held are let go when it goes.
// Thread: the test's main thread.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QtGlobal>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <sys/uio.h>

class XServerClient
{
public:
    static constexpr xcb_keysym_t kReturn = 0xff0d;
    static constexpr xcb_keysym_t kEscape = 0xff1b;

    XServerClient() : connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(connection))
            return;
        screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        const xcb_query_extension_reply_t *xtest = xcb_get_extension_data(connection, &xtestExtension);
        xtestPresent = xtest && xtest->present;
    }

    ~XServerClient()
    {
        for (const xcb_keycode_t key : std::as_const(held))
            fakeInput(XCB_KEY_RELEASE, key);
        for (const quint8 button : std::as_const(heldButtons))
            fakeInput(XCB_BUTTON_RELEASE, button);
        xcb_disconnect(connection);
    }

    XServerClient(const XServerClient &) = delete;
    XServerClient &operator=(const XServerClient &) = delete;

    // Connected to a server that offers XTEST.
    bool usable() const { return screen && xtestPresent; }

    // The window that has the keyboard's focus (where a pressed key goes).
    xcb_window_t focus()
    {
        xcb_get_input_focus_reply_t *reply =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        const xcb_window_t window = reply ? reply->focus : xcb_window_t(XCB_WINDOW_NONE);
        free(reply);
        return window;
    }

    // Presses the key on the keyboard, and keeps it down: the server repeats it to the
    // window that has the focus until release().
    bool press(xcb_keysym_t sym)
    {
        const xcb_keycode_t key = keycode(sym);
        if (!key || !fakeInput(XCB_KEY_PRESS, key))
            return false;
        held.append(key);
        return true;
    }

    bool release(xcb_keysym_t sym)
    {
        const xcb_keycode_t key = keycode(sym);
        held.removeAll(key);
        return key && fakeInput(XCB_KEY_RELEASE, key);
    }

    // Sends the key's press and release to the window as events, with no time, as a tool
    // does for a window other than the focused one.
    bool send(xcb_window_t window, xcb_keysym_t sym)
    {
        const xcb_keycode_t key = keycode(sym);
        if (!key)
            return false;
        for (const quint8 type : {quint8(XCB_KEY_PRESS), quint8(XCB_KEY_RELEASE)}) {
            xcb_key_press_event_t event{};
            event.response_type = type;
            event.detail = key;
            event.time = XCB_CURRENT_TIME;
            event.root = screen->root;
            event.event = window;
            event.child = XCB_WINDOW_NONE;
            event.same_screen = 1;
            const uint32_t mask = type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE;
            xcb_send_event(connection, 1, window, mask, reinterpret_cast<const char *>(&event));
        }
        return flushed();
    }

    // Moves the pointer to a place on the screen.
    bool movePointer(const QPoint &to) { return fakeInput(XCB_MOTION_NOTIFY, 0, to); }

    // Presses a pointer button (1 the left) where the pointer is, and keeps it down.
    bool pressButton(quint8 button)
    {
        if (!fakeInput(XCB_BUTTON_PRESS, button))
            return false;
        heldButtons.append(button);
        return true;
    }

    bool releaseButton(quint8 button)
    {
        heldButtons.removeAll(button);
        return fakeInput(XCB_BUTTON_RELEASE, button);
    }

    // Asks for the window's inside to be moved to a place on the screen, as a pager or a
    // tool does; the window manager carries it out.
    bool moveWindow(xcb_window_t window, const QPoint &to)
    {
        const quint32 values[] = {quint32(to.x()), quint32(to.y())};
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        return flushed();
    }

    // Asks for the window at another place and size at once, as a late answer to an old
    // request of the window brings both.
    bool moveAndResizeWindow(xcb_window_t window, const QRect &to)
    {
        const quint32 values[] = {quint32(to.x()), quint32(to.y()), quint32(to.width()), quint32(to.height())};
        xcb_configure_window(connection, window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH
                                 | XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        return flushed();
    }

    // Where the window manager's frame around the window lies on the screen; empty before
    // the window manager has framed it.
    QRect frameOf(xcb_window_t window)
    {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
        const xcb_window_t parent = tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
        free(tree);
        if (parent == XCB_WINDOW_NONE || parent == screen->root)
            return QRect();
        xcb_get_geometry_reply_t *geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, parent), nullptr);
        const QRect found = geometry ? QRect(geometry->x, geometry->y, geometry->width, geometry->height) : QRect();
        free(geometry);
        return found;
    }

    // Asks the window manager to close the window, as its frame's close button does.
    bool closeByWindowManager(xcb_window_t window) { return askWindowManager(window, "_NET_CLOSE_WINDOW", {0, 2}); }

    // Asks the window manager to minimise the window (iconic state), as its frame's button does.
    bool minimiseByWindowManager(xcb_window_t window) { return askWindowManager(window, "WM_CHANGE_STATE", {3}); }

private:
    xcb_keycode_t keycode(xcb_keysym_t sym)
    {
        const xcb_setup_t *setup = xcb_get_setup(connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t *mapping = xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
        if (!mapping)
            return 0;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(mapping);
        xcb_keycode_t found = 0;
        for (int i = 0; i < count * mapping->keysyms_per_keycode && !found; ++i) {
            if (syms[i] == sym)
                found = xcb_keycode_t(setup->min_keycode + i / mapping->keysyms_per_keycode);
        }
        free(mapping);
        return found;
    }

    // The XTEST FakeInput request; libxcb's own binding of it is not installed with the
    // development files the project uses, its layout is fixed by the protocol. A key's or a
    // button's press or release (detail: the key code or button), or the pointer's move to
    // a place on the screen.
    bool fakeInput(quint8 type, quint8 detail, const QPoint &at = QPoint())
    {
        struct FakeInput
        {
            quint8 majorOpcode;
            quint8 minorOpcode;
            quint16 length;
            quint8 type;
            quint8 detail;
            quint8 pad0[2];
            quint32 time;
            xcb_window_t root;
            quint8 pad1[8];
            qint16 rootX;
            qint16 rootY;
            quint8 pad2[7];
            quint8 deviceId;
        };
        static_assert(sizeof(FakeInput) == 36);
        if (!usable())
            return false;
        FakeInput request{};
        request.type = type;
        request.detail = detail;
        request.time = XCB_CURRENT_TIME;
        request.root = XCB_WINDOW_NONE;
        request.rootX = qint16(at.x());
        request.rootY = qint16(at.y());
        static const xcb_protocol_request_t kFakeInput{2, &xtestExtension, 2, 1};
        iovec parts[4];
        parts[2].iov_base = &request;
        parts[2].iov_len = sizeof(request);
        parts[3].iov_base = nullptr;
        parts[3].iov_len = 0;
        const xcb_void_cookie_t cookie{xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &kFakeInput)};
        if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
            free(error);
            return false;
        }
        return true;
    }

    bool askWindowManager(xcb_window_t window, const char *message, const QList<quint32> &data)
    {
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, quint16(qstrlen(message)), message), nullptr);
        if (!atom)
            return false;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom->atom;
        free(atom);
        for (int i = 0; i < data.size(); ++i)
            event.data.data32[i] = data.at(i);
        xcb_send_event(connection, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
        return flushed();
    }

    bool flushed() { return xcb_flush(connection) > 0 && !xcb_connection_has_error(connection); }

    xcb_connection_t *connection;
    const xcb_screen_t *screen = nullptr;
    bool xtestPresent = false;
    QList<xcb_keycode_t> held;
    QList<quint8> heldButtons;
    // Named for libxcb, which looks the extension's opcode up by it.
    static inline xcb_extension_t xtestExtension{"XTEST", 0};
};
