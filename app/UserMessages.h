// Where each message of the view model goes, and when: a warning line in the headless run,
// the single modal message box, or a tray notification while the window is hidden.
// - A message (a box with Ok alone) that comes while the box shows, or while the window is
//   hidden and a tray notification is on show (a second balloon would replace the first),
//   waits its turn (WaitingMessages) and is shown once the box is answered or the
//   notification's time is over, one after the other, after the code that ran the box has
//   gone on. None is dropped short of WaitingMessages' bounds; one dropped there is logged.
// - A question (any other buttons) cannot wait, since its caller needs the answer now: while
//   a message would wait it answers 0 without asking. While the window is hidden it is told
//   as a notification and answers 0.
// - A connection's failure is told once per outage (FailureNotices): when it is shown, or
//   when it starts to wait. It waits as one message per connection and is withdrawn when the
//   outage ends before its turn; the box telling of it closes when the connection is up.
// Thread: GUI thread only. Running the box nests an event loop, in which further messages
// and statuses arrive.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include "FailureNotices.h"
#include "WaitingMessages.h"

class QSystemTrayIcon;
class UserPrompts;

class UserMessages : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTrayMessageMs = 3000;

    // prompts, tray: the box and the tray icon to show messages with, outliving this object.
    UserMessages(UserPrompts &prompts, QSystemTrayIcon &tray, bool headless);

    // A message or question with texts that are looked up as source texts of the view
    // model's translation context; answers the button that closed the box, or 0 when the
    // box did not run (yet).
    int show(const QString &title, const QString &text, QMessageBox::StandardButtons buttons,
             QMessageBox::StandardButton default_button);

    // A connection's failure: whether telling it now is news, and telling it (title and
    // text composed and translated).
    bool failureIsNews(const QString &connection) const { return notices.isNews(connection); }
    void tellFailure(const QString &connection, const QString &title, const QString &text);
    // The outage of the connection ended (the user started, changed or removed it): its next
    // failure is news, and the failure that waits is withdrawn.
    void outageEnded(const QString &connection);
    void allOutagesEnded();
    // The connection reports "Connected": its outage ended, and the box telling of its
    // failure, when it shows, closes.
    void connectionUp(const QString &connection);

    // Runs the box at once with texts already translated, even while the window is hidden
    // (a question a notification could not ask); the box must not be showing.
    int runBox(const QString &text, const QString &informative_text, QMessageBox::StandardButtons buttons,
               QMessageBox::StandardButton default_button, const QString &failed_connection = QString());
    bool boxShowing() const;

    void setWindowHidden(bool hidden);
    bool windowHidden() const { return hidden; }

    const WaitingMessages &waiting() const { return waiting_; }

private:
    bool headlessLine(const QString &title, const QString &text) const;
    // Whether a message must wait now.
    bool mustWait() const;
    void wait(const WaitingMessages::Message &message);
    // Shows the message now: in the box, or as a tray notification while the window is hidden.
    int present(const WaitingMessages::Message &message, QMessageBox::StandardButtons buttons,
                QMessageBox::StandardButton default_button);
    void showNextLater();
    void showNext();

    UserPrompts &prompts;
    QSystemTrayIcon &tray;
    const bool headless;
    bool hidden = false;
    FailureNotices notices;
    WaitingMessages waiting_;
    // While the box runs: the connection whose failure it tells (empty for any other message).
    bool boxRunning = false;
    QString boxConnection;
    // Runs while the last tray notification is on show.
    QTimer trayShowing;
    bool nextQueued = false;
};
