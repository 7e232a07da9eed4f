/*
 * Implements UserPrompts with Qt widgets: file dialogs through ProgramFileDialog, one reused
 * message box without a parent, the log interval dialog, the tray balloon and opening a local
 * folder through the desktop. Each modal call holds a FocusReturn for its whole run, so that
 * object's destructor runs only after the dialog has closed. The running flag, together with the
 * box's visibility, lets callers see that the box is still up before they start another run.
 * closeMessageBox ends a run from outside.
 */
#include "WidgetUserPrompts.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QUrl>

#include "LogIntervalDialog.h"

#include "AppLogging.h"
#include "DialogPlacement.h"
#include "FocusReturn.h"
#include "ModalDialogGuard.h"
#include "ProgramFileDialog.h"
#include "ProgramMessageBox.h"

// Owned through unique_ptr, the box lives exactly as long as this object.
WidgetUserPrompts::WidgetUserPrompts() : messageBox(std::make_unique<ProgramMessageBox>()) {}

WidgetUserPrompts::~WidgetUserPrompts() = default;

QString WidgetUserPrompts::saveFileName(const QString &caption, const QString &dir, const QString &filter,
                                        const QString &default_suffix)
{
    // Held for the whole dialog run, its destructor runs after the file dialog has closed.
    const FocusReturn focusReturn;
    return ProgramFileDialog::chooseFile(QFileDialog::AcceptSave, caption, dir, filter, default_suffix);
}

QString WidgetUserPrompts::openFileName(const QString &caption, const QString &dir, const QString &filter)
{
    const FocusReturn focusReturn;
    return ProgramFileDialog::chooseFile(QFileDialog::AcceptOpen, caption, dir, filter);
}

bool WidgetUserPrompts::messageBoxShowing() const
{
    // A box closed from outside is hidden before its modal loop has returned: it counts as
    // showing until then, so that no second run of it starts inside the first.
    return running || messageBox->isVisible();
}

int WidgetUserPrompts::runMessageBox(const QString &text, const QString &informative_text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button)
{
    // All four fields are set on every run, so nothing of the previous message stays on the reused
    // box.
    messageBox->setText(text);
    messageBox->setInformativeText(informative_text);
    messageBox->setStandardButtons(buttons);
    messageBox->setDefaultButton(default_button);
    // Set before exec and cleared after it returns, so messageBoxShowing stays true while the
    // modal loop still runs after the box was hidden.
    running = true;
    const FocusReturn focusReturn;
    const int answer = messageBox->exec();
    running = false;
    return answer;
}

void WidgetUserPrompts::closeMessageBox()
{
    // Closing hides the box; a running runMessageBox then gets its answer from exec and clears
    // running.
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
    // The balloon is asked for either way; without a tray, the log line is added on top of it.
    tray.showMessage(title, message, icon, msecs);
}

bool WidgetUserPrompts::openLocalFolder(const QString &path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool WidgetUserPrompts::runLogIntervalDialog(QDateTime &start, QDateTime &end, bool &real_time)
{
    const FocusReturn focusReturn;
    LogIntervalDialog dialog;
    // Laid out first, so the placement works with the dialog's real size.
    dialog.adjustSize();
    auto *placement = new DialogPlacement(&dialog);
    // Placement begins and is applied, and the guard is attached, all before GetInterval runs the
    // dialog.
    placement->begin();
    placement->place();
    new ModalDialogGuard(&dialog);
    return dialog.GetInterval(start, end, real_time);
}
