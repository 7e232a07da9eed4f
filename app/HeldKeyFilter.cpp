#include "HeldKeyFilter.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QWidget>
#include <QWindow>
#include <xcb/xproto.h>

#include "X11Desktop.h"

KeyHoldRecord::RepeatSign HeldKeyFilter::platformRepeatSign()
{
    return QGuiApplication::platformName() == QLatin1String("xcb") ? KeyHoldRecord::RepeatSign::ReleasedAtTheSameTime
                                                                    : KeyHoldRecord::RepeatSign::Marked;
}

HeldKeyFilter::KeyState HeldKeyFilter::platformKeyState()
{
    xcb_connection_t *connection = X11Desktop::connection();
    if (!connection)
        return [](quint32) { return std::optional<bool>(); };
    return [connection](quint32 keycode) -> std::optional<bool> {
        // X keycodes run from 8 to 255; a key sent as an event may carry none.
        if (keycode < 8 || keycode > 255)
            return std::nullopt;
        xcb_query_keymap_reply_t *keymap =
            xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
        if (!keymap)
            return std::nullopt;
        const bool down = keymap->keys[keycode / 8] & (1u << (keycode % 8));
        free(keymap);
        return down;
    };
}

bool HeldKeyFilter::guards(const QWindow *window, int key)
{
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)
        return true;
    const QWidgetList tops = QApplication::topLevelWidgets();
    return std::any_of(tops.cbegin(), tops.cend(), [window](const QWidget *top) {
        return top->windowHandle() == window && qobject_cast<const QMessageBox *>(top);
    });
}

HeldKeyFilter::HeldKeyFilter(QObject *parent, KeyHoldRecord::RepeatSign sign, KeyState key_state)
    : QObject(parent), record(sign), keyState(std::move(key_state))
{
    settling.setSingleShot(true);
    settling.setInterval(kSettleMs);
    connect(&settling, &QTimer::timeout, this, &HeldKeyFilter::settle);
    QCoreApplication::instance()->installEventFilter(this);
}

HeldKeyFilter::~HeldKeyFilter()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

bool HeldKeyFilter::eventFilter(QObject *watched, QEvent *event)
{
    // Every key event reaches the window first; Qt hands it on to an item or widget after.
    if (delivering || !watched->isWindowType())
        return false;
    auto *window = static_cast<QWindow *>(watched);
    switch (event->type()) {
    case QEvent::Show:
        showings.insert(window, ++lastShowing);
        return false;
    case QEvent::Hide:
        showingEnded(window);
        return false;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
        return press(window, static_cast<QKeyEvent *>(event));
    case QEvent::KeyRelease:
        return release(window, *static_cast<QKeyEvent *>(event));
    default:
        return false;
    }
}

KeyHoldRecord::Showing HeldKeyFilter::showingOf(QWindow *window)
{
    // A window shown before this filter came has a showing from its first key on.
    auto found = showings.find(window);
    if (found == showings.end())
        found = showings.insert(window, ++lastShowing);
    return *found;
}

void HeldKeyFilter::showingEnded(QWindow *window)
{
    if (const auto showing = showings.take(window))
        record.showingEnded(showing);
    heldBack.removeIf([window](const auto &held) { return held.value().window == window; });
    if (decided && decided->window == window)
        decided.reset();
}

bool HeldKeyFilter::press(QWindow *window, QKeyEvent *press)
{
    const bool override = press->type() == QEvent::ShortcutOverride;
    KeyHoldRecord::Verdict verdict;
    if (!override && decided && decided->window == window && decided->key == press->key()
        && decided->time == press->timestamp()) {
        verdict = decided->verdict;
    } else {
        if (record.before(press->key(), true, press->timestamp()))
            deliver(press->key());
        verdict = record.press(press->key(), press->timestamp(), press->isAutoRepeat(), showingOf(window),
                               guards(window, press->key()));
    }
    decided.reset();
    if (override)
        decided = Decided{window, press->key(), press->timestamp(), verdict};
    if (verdict == KeyHoldRecord::Verdict::Pass)
        return false;
    if (override) {
        // Taken by the window, so that no shortcut acts on it; the press itself goes next.
        press->accept();
        return true;
    }
    if (verdict == KeyHoldRecord::Verdict::HoldBack) {
        auto copy = std::make_shared<QKeyEvent>(QEvent::KeyPress, press->key(), press->modifiers(),
                                                press->nativeScanCode(), press->nativeVirtualKey(),
                                                press->nativeModifiers(), press->text(), false, press->count());
        copy->setTimestamp(press->timestamp());
        heldBack.insert(press->key(), {window, std::move(copy)});
    }
    return true;
}

bool HeldKeyFilter::release(QWindow *window, const QKeyEvent &release)
{
    decided.reset();
    if (record.before(release.key(), false, release.timestamp()))
        deliver(release.key());
    if (record.release(release.key(), release.timestamp(), release.isAutoRepeat(),
                       keyState(release.nativeScanCode()), showingOf(window)))
        settling.start();
    return false;
}

void HeldKeyFilter::settle()
{
    const QList<int> keys = record.settle().keys();
    for (const int key : keys)
        deliver(key);
}

void HeldKeyFilter::deliver(int key)
{
    // The record delivers only to the showing that took the press held back last, which is
    // kept here until the next one (a hidden window's are dropped with its showing).
    const HeldBack held = heldBack.take(key);
    if (!held.press)
        return;
    // The user's own press of a key the platform still held: it acts now, once.
    delivering = true;
    QCoreApplication::sendEvent(held.window, held.press.get());
    delivering = false;
}
