// What the view model asks of the person in front of the screen: the save and open file
// dialogs, its single modal message box and the tray notification balloon. The view model
// holds one implementation; WidgetUserPrompts is the real one, tests supply their own.
// Thread: GUI thread only.
#pragma once

#include <QDateTime>
#include <QMessageBox>
#include <QString>
#include <QSystemTrayIcon>

class UserPrompts
{
public:
    virtual ~UserPrompts() = default;

    // The chosen file, or an empty text when the dialog was cancelled. A file named without
    // a suffix in the save dialog gets default_suffix (without its dot) when one is given.
    virtual QString saveFileName(const QString &caption, const QString &dir, const QString &filter,
                                 const QString &default_suffix) = 0;
    virtual QString openFileName(const QString &caption, const QString &dir, const QString &filter) = 0;

    // The single message box: whether it is on screen now; filling and running it modally
    // (returns the standard-button value that closed it); closing it from outside while
    // it runs.
    virtual bool messageBoxShowing() const = 0;
    virtual int runMessageBox(const QString &text, const QString &informative_text,
                              QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) = 0;
    virtual void closeMessageBox() = 0;

    // Whether the desktop has a system tray to show the icon in, asked anew on every call:
    // a tray can come and go while the program runs.
    virtual bool systemTrayAvailable() const = 0;
    virtual void showTrayMessage(QSystemTrayIcon &tray, const QString &title, const QString &message,
                                 QSystemTrayIcon::MessageIcon icon, int msecs) = 0;

    // Opens a local folder in the desktop's file browser; false when that failed.
    virtual bool openLocalFolder(const QString &path) = 0;
    // Runs the log range dialog; true when the user accepted it, the outputs then filled.
    virtual bool runLogIntervalDialog(QDateTime &start, QDateTime &end, bool &real_time) = 0;
};
