#include "ModalDialogGuard.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

ModalDialogGuard::RepeatSign ModalDialogGuard::platformRepeatSign()
{
    return QGuiApplication::platformName() == QLatin1String("xcb") ? RepeatSign::ReleasedAtTheSameTime
                                                                    : RepeatSign::Marked;
}

ModalDialogGuard::ModalDialogGuard(QWidget *dialog, Keys keys, RepeatSign sign)
    : QObject(dialog), dialog(dialog), keys(keys), sign(sign)
{
    dialog->installEventFilter(this);
}

bool ModalDialogGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == dialog) {
        if (event->type() == QEvent::Show && dialog->windowHandle()) {
            // A key reaches the dialog's window before the focused button; the window may be
            // a new one at each showing (installing again replaces the earlier filter).
            dialog->windowHandle()->installEventFilter(this);
        } else if (event->type() == QEvent::WindowStateChange && dialog->isMinimized()) {
            // Restored once the window manager has finished minimising it.
            QMetaObject::invokeMethod(this, &ModalDialogGuard::showAgain, Qt::QueuedConnection);
        }
        return false;
    }
    if (event->type() == QEvent::KeyRelease) {
        const auto *release = static_cast<const QKeyEvent *>(event);
        releasedKey = release->key();
        releasedAt = release->timestamp();
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *press = static_cast<const QKeyEvent *>(event);
    if (keys == Keys::Answering && press->key() != Qt::Key_Return && press->key() != Qt::Key_Enter
        && press->key() != Qt::Key_Escape)
        return false;
    return isRepeat(*press);
}

bool ModalDialogGuard::isRepeat(const QKeyEvent &press) const
{
    // A key sent as an event (not pressed) carries no time.
    const bool released_with_it =
        press.key() == releasedKey && press.timestamp() != 0 && press.timestamp() == releasedAt;
    return released_with_it || (sign == RepeatSign::Marked && press.isAutoRepeat());
}

void ModalDialogGuard::showAgain()
{
    if (!dialog->isVisible() || !dialog->isMinimized())
        return;
    dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
    dialog->raise();
    dialog->activateWindow();
}
