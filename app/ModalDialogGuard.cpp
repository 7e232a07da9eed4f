/*
 * Watches its own dialog's events and is owned by that dialog; each minimise posts a restore that,
 * when it runs, clears the minimised state, raises the dialog and gives it the focus.
 */
#include "ModalDialogGuard.h"

#include <QEvent>
#include <QWidget>

ModalDialogGuard::ModalDialogGuard(QWidget *dialog) : QObject(dialog), dialog(dialog)
{
    dialog->installEventFilter(this);
}

bool ModalDialogGuard::eventFilter(QObject *watched, QEvent *event)
{
    // Restored once the window manager has finished minimising it.
    if (watched == dialog && event->type() == QEvent::WindowStateChange && dialog->isMinimized())
        QMetaObject::invokeMethod(this, &ModalDialogGuard::showAgain, Qt::QueuedConnection);
    return false;
}

void ModalDialogGuard::showAgain()
{
    // Skipped when the dialog was closed or restored before the posted call ran.
    if (!dialog->isVisible() || !dialog->isMinimized())
        return;
    dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
    dialog->raise();
    dialog->activateWindow();
}
