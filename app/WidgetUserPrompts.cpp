#include "WidgetUserPrompts.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QUrl>

#include "LogIntervalDialog.h"

#include <QFileDialog>

#include "AppLogging.h"
#include "ProgramMessageBox.h"
#include "WindowPlacement.h"

WidgetUserPrompts::WidgetUserPrompts() : messageBox(std::make_unique<ProgramMessageBox>()) {}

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
    return messageBox->exec();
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
    dialog.adjustSize();
    WindowPlacement::placeOverHost(&dialog);
    return dialog.GetInterval(start, end, real_time);
}
