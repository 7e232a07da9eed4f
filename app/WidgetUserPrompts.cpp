#include "WidgetUserPrompts.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QUrl>

#include "LogIntervalDialog.h"

#include <QFileDialog>

#include "AppLogging.h"

WidgetUserPrompts::WidgetUserPrompts() : messageBox(std::make_unique<QMessageBox>()) {}

WidgetUserPrompts::~WidgetUserPrompts() = default;

QString WidgetUserPrompts::saveFileName(const QString &caption, const QString &dir, const QString &filter)
{
    return QFileDialog::getSaveFileName(nullptr, caption, dir, filter);
}

QString WidgetUserPrompts::openFileName(const QString &caption, const QString &dir, const QString &filter)
{
    return QFileDialog::getOpenFileName(nullptr, caption, dir, filter);
}

bool WidgetUserPrompts::messageBoxShowing() const
{
    return messageBox->isVisible();
}

int WidgetUserPrompts::runMessageBox(const QString &text, const QString &informative_text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button)
{
    messageBox->setText(text);
    messageBox->setInformativeText(informative_text);
    messageBox->setStandardButtons(buttons);
    messageBox->setDefaultButton(default_button);
    placeMessageBox();
    return messageBox->exec();
}

QPoint WidgetUserPrompts::centredOn(const QSize &box_size, const QRect &host, const QRect &available)
{
    QPoint corner(host.x() + (host.width() - box_size.width()) / 2, host.y() + (host.height() - box_size.height()) / 2);
    if (available.isValid()) {
        corner.setX(qBound(available.left(), corner.x(), qMax(available.left(), available.right() + 1 - box_size.width())));
        corner.setY(qBound(available.top(), corner.y(), qMax(available.top(), available.bottom() + 1 - box_size.height())));
    }
    return corner;
}

void WidgetUserPrompts::placeMessageBox()
{
    // The box has no parent widget: without help it is centred on the screen, which beside a
    // small window reads as a message from elsewhere.
    QWindow *host = QGuiApplication::focusWindow();
    if (!host || host == messageBox->windowHandle()) {
        host = nullptr;
        const QWindowList windows = QGuiApplication::topLevelWindows();
        for (QWindow *candidate : windows) {
            if (candidate->isVisible() && candidate->type() == Qt::Window && candidate != messageBox->windowHandle()) {
                host = candidate;
                break;
            }
        }
    }
    if (!host)
        return;
    messageBox->adjustSize();
    const QRect available = host->screen() ? host->screen()->availableGeometry() : QRect();
    messageBox->move(centredOn(messageBox->sizeHint().expandedTo(messageBox->size()), host->frameGeometry(), available));
}

void WidgetUserPrompts::closeMessageBox()
{
    messageBox->close();
}

bool WidgetUserPrompts::systemTrayAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void WidgetUserPrompts::showTrayMessage(QSystemTrayIcon &tray, const QString &title, const QString &message,
                                        QSystemTrayIcon::MessageIcon icon, int msecs)
{
    // Without a system tray the balloon goes nowhere; keep the text where a person can
    // still find it.
    if (!systemTrayAvailable())
        qCWarning(lcApp).noquote() << title << message;
    tray.showMessage(title, message, icon, msecs);
}

bool WidgetUserPrompts::openLocalFolder(const QString &path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool WidgetUserPrompts::runLogIntervalDialog(QDateTime &start, QDateTime &end, bool &real_time)
{
    LogIntervalDialog dialog;
    return dialog.GetInterval(start, end, real_time);
}
