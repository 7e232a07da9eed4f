// The real prompts: the file dialogs (ProgramFileDialog), one message box without a parent
// that is reused for every message and the log range dialog (all opened centred on the
// program's window, WindowPlacement, and giving the focus back to it when they close,
// FocusReturn), and the tray icon's notification balloon.
// Thread: GUI thread only.
#pragma once

#include <memory>

#include "UserPrompts.h"

class WidgetUserPrompts : public UserPrompts
{
public:
    WidgetUserPrompts();
    ~WidgetUserPrompts() override;

    QString saveFileName(const QString &caption, const QString &dir, const QString &filter,
                         const QString &default_suffix) override;
    QString openFileName(const QString &caption, const QString &dir, const QString &filter) override;
    bool messageBoxShowing() const override;
    int runMessageBox(const QString &text, const QString &informative_text, QMessageBox::StandardButtons buttons,
                      QMessageBox::StandardButton default_button) override;
    void closeMessageBox() override;
    bool systemTrayAvailable() const override;
    void showTrayMessage(QSystemTrayIcon &tray, const QString &title, const QString &message,
                         QSystemTrayIcon::MessageIcon icon, int msecs) override;
    bool openLocalFolder(const QString &path) override;
    bool runLogIntervalDialog(QDateTime &start, QDateTime &end, bool &real_time) override;

private:
    std::unique_ptr<QMessageBox> messageBox;
    bool running = false;
};
