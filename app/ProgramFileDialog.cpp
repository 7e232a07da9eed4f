#include "ProgramFileDialog.h"

#include <QFileSystemModel>
#include <QWindow>

#include "WindowPlacement.h"

ProgramFileDialog::ProgramFileDialog(const QString &caption, const QString &dir, const QString &filter)
    : QFileDialog(nullptr, caption, dir, filter)
{
}

QString ProgramFileDialog::chooseFile(QFileDialog::AcceptMode mode, const QString &caption, const QString &dir,
                                      const QString &filter, const QString &default_suffix)
{
    ProgramFileDialog dialog(caption, dir, filter);
    dialog.setAcceptMode(mode);
    dialog.setDefaultSuffix(default_suffix);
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
    // Desktops write "every file" as "*.*"; Qt's own dialog matches that pattern only against
    // names with a dot, which would hide a file named without one.
    if (auto *files = findChild<QFileSystemModel *>(QStringLiteral("qt_filesystem_model"))) {
        if (files->nameFilters() == QStringList{QStringLiteral("*.*")})
            files->setNameFilters({QStringLiteral("*")});
    }
    placement->begin();
    if (const QWindow *host = placement->host()) {
        const QSize fitted = size().boundedTo(host->size()).expandedTo(minimumSizeHint());
        if (fitted != size())
            resize(fitted);
    }
    placement->place();
}
