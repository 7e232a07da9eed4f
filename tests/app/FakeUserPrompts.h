// Prompts that a test answers: scripted file dialog results and message-box answers, and a
// record of everything shown. Optionally runs a step while the box "is showing", as the
// nested event loop of a real modal box would.
// Thread: the test's main thread.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <functional>

#include "UserPrompts.h"

class FakeUserPrompts : public UserPrompts
{
public:
    struct Box
    {
        QString text;
        QString informativeText;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
    };
    struct TrayMessage
    {
        QString title;
        QString message;
        QSystemTrayIcon::MessageIcon icon;
        int msecs;
        // When it was shown, in milliseconds of a steady clock.
        qint64 shownAt = 0;
    };
    struct Dialog
    {
        QString caption;
        QString dir;
        QString filter;
        // Of the save dialog only.
        QString defaultSuffix;
    };

    // Answers of the file dialogs; empty means cancelled.
    QString savePath;
    QString openPath;
    // Answers of the message box, one per run; Ok once they are used up.
    QList<int> answers;
    // Runs once, inside the next runMessageBox, while the box counts as showing.
    std::function<void()> whileShowing;
    bool showing = false;

    QList<Dialog> saveDialogs;
    QList<Dialog> openDialogs;
    QList<Box> boxes;
    QList<TrayMessage> trayMessages;
    int closes = 0;
    // The desktop's system tray; absent, as on the offscreen platform, unless a test says so.
    bool trayAvailable = false;
    // The folder opener and the log range dialog.
    bool folderOpens = true;
    QStringList openedFolders;
    bool intervalAccepted = false;
    bool intervalRealTime = false;
    QDateTime intervalStart;
    QDateTime intervalEnd;
    int intervalDialogs = 0;

    QString saveFileName(const QString &caption, const QString &dir, const QString &filter,
                         const QString &default_suffix) override
    {
        saveDialogs.append({caption, dir, filter, default_suffix});
        return savePath;
    }
    QString openFileName(const QString &caption, const QString &dir, const QString &filter) override
    {
        openDialogs.append({caption, dir, filter, QString()});
        return openPath;
    }
    bool messageBoxShowing() const override { return showing; }
    int runMessageBox(const QString &text, const QString &informative_text, QMessageBox::StandardButtons buttons,
                      QMessageBox::StandardButton default_button) override
    {
        boxes.append({text, informative_text, buttons, default_button});
        showing = true;
        if (const auto step = std::exchange(whileShowing, nullptr))
            step();
        showing = false;
        return answers.isEmpty() ? int(QMessageBox::Ok) : answers.takeFirst();
    }
    void closeMessageBox() override
    {
        ++closes;
        showing = false;
    }
    bool systemTrayAvailable() const override { return trayAvailable; }
    void showTrayMessage(QSystemTrayIcon &, const QString &title, const QString &message,
                         QSystemTrayIcon::MessageIcon icon, int msecs) override
    {
        static const QElapsedTimer clock = [] {
            QElapsedTimer started;
            started.start();
            return started;
        }();
        trayMessages.append({title, message, icon, msecs, clock.elapsed()});
    }
    bool openLocalFolder(const QString &path) override
    {
        openedFolders.append(path);
        return folderOpens;
    }
    bool runLogIntervalDialog(QDateTime &start, QDateTime &end, bool &real_time) override
    {
        ++intervalDialogs;
        if (!intervalAccepted)
            return false;
        start = intervalStart;
        end = intervalEnd;
        real_time = intervalRealTime;
        return true;
    }
};
