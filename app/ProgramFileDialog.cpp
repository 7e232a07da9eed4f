#include "ProgramFileDialog.h"

#include <QWindow>

#include "WindowPlacement.h"

ProgramFileDialog::ProgramFileDialog(const QString &caption, const QString &dir, const QString &filter)
    : QFileDialog(nullptr, caption, dir, filter)
{
}

QString ProgramFileDialog::chooseFile(QFileDialog::AcceptMode mode, const QString &caption, const QString &dir,
                                      const QString &filter)
{
    ProgramFileDialog dialog(caption, dir, filter);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // A native dialog is placed by the desktop, over the window that owns it.
    if (QWindow *host = WindowPlacement::hostWindow(&dialog)) {
        dialog.winId();
        if (dialog.windowHandle())
            dialog.windowHandle()->setTransientParent(host);
    }
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
}

void ProgramFileDialog::showEvent(QShowEvent *event)
{
    // The base gives the dialog its size here, before the window is mapped.
    QFileDialog::showEvent(event);
    if (const QWindow *host = WindowPlacement::hostWindow(this)) {
        const QSize fitted = size().boundedTo(host->size()).expandedTo(minimumSizeHint());
        if (fitted != size())
            resize(fitted);
    }
    placement->place();
}
