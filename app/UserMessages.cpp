#include "UserMessages.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "AppLogging.h"
#include "LogManager.h"
#include "UserPrompts.h"

namespace {

// Looks a text up as a source text of the view model's translation context. Callers
// often pass texts they have translated already; those come back unchanged.
QString translated(const QString &text)
{
    return QCoreApplication::translate("ViewModel", text.toUtf8().constData());
}

} // namespace

UserMessages::UserMessages(UserPrompts &prompts, QSystemTrayIcon &tray, bool headless)
    : prompts(prompts), tray(tray), headless(headless)
{
    // Never early: a notification replaces the one before it on some desktops.
    trayShowing.setTimerType(Qt::PreciseTimer);
    trayShowing.setSingleShot(true);
    trayShowing.setInterval(kTrayMessageMs);
    connect(&trayShowing, &QTimer::timeout, this, &UserMessages::showNext);
}

int UserMessages::show(const QString &title, const QString &text, QMessageBox::StandardButtons buttons,
                       QMessageBox::StandardButton default_button)
{
    if (headlessLine(title, text))
        return 0;
    const WaitingMessages::Message message{title, text, QString()};
    // A question cannot wait: it is not asked while something else shows.
    if (buttons != QMessageBox::Ok)
        return mustWait() ? 0 : present(message, buttons, default_button);
    if (mustWait()) {
        wait(message);
        return 0;
    }
    return present(message, buttons, default_button);
}

void UserMessages::tellFailure(const QString &connection, const QString &title, const QString &text)
{
    notices.toldOf(connection);
    if (headlessLine(title, text))
        return;
    const WaitingMessages::Message message{title, text, connection};
    if (mustWait())
        wait(message);
    else
        present(message, QMessageBox::Ok, QMessageBox::Ok);
}

void UserMessages::outageEnded(const QString &connection)
{
    notices.ended(connection);
    waiting_.withdraw(connection);
}

void UserMessages::allOutagesEnded()
{
    notices.endedAll();
    waiting_.withdrawFailures();
}

void UserMessages::connectionUp(const QString &connection)
{
    outageEnded(connection);
    // The box telling of its own failure has nothing left to say. Any other box (a question,
    // another connection's failure, a refusal) stays until the user answers it.
    if (boxRunning && boxConnection == connection)
        prompts.closeMessageBox();
}

int UserMessages::runBox(const QString &text, const QString &informative_text, QMessageBox::StandardButtons buttons,
                         QMessageBox::StandardButton default_button, const QString &failed_connection)
{
    boxRunning = true;
    boxConnection = failed_connection;
    const int answer = prompts.runMessageBox(text, informative_text, buttons, default_button);
    boxRunning = false;
    boxConnection.clear();
    // What came meanwhile follows once the code that ran this box has gone on.
    showNextLater();
    return answer;
}

bool UserMessages::boxShowing() const
{
    return prompts.messageBoxShowing();
}

void UserMessages::setWindowHidden(bool now_hidden)
{
    hidden = now_hidden;
    if (!hidden)
        showNextLater();
}

bool UserMessages::headlessLine(const QString &title, const QString &text) const
{
    if (!headless)
        return false;
    // The title names the connection of a failure; the line holds both when both are given.
    qWarning() << (title.isEmpty() || text.isEmpty() ? (title.isEmpty() ? text : title)
                                                     : QStringLiteral("%1: %2").arg(title, text));
    return true;
}

bool UserMessages::mustWait() const
{
    return boxShowing() || (hidden && trayShowing.isActive()) || !waiting_.isEmpty();
}

void UserMessages::wait(const WaitingMessages::Message &message)
{
    if (waiting_.add(message) == WaitingMessages::Added::Dropped) {
        const QString details = QStringLiteral("dropped=%1 title=%2").arg(waiting_.dropped()).arg(message.title);
        LogManager::instance().logError(QStringLiteral("Application"), QStringLiteral("APP"),
                                        QStringLiteral("User message dropped: too many waiting"),
                                        QStringLiteral("MESSAGES_DROPPED"), details);
        qCWarning(lcApp).noquote() << "User message dropped: too many waiting" << details;
    }
    showNextLater();
}

int UserMessages::present(const WaitingMessages::Message &message, QMessageBox::StandardButtons buttons,
                          QMessageBox::StandardButton default_button)
{
    if (hidden) {
        prompts.showTrayMessage(tray, message.title, message.text, QSystemTrayIcon::Warning, kTrayMessageMs);
        trayShowing.start();
        return 0;
    }
    return runBox(translated(message.title), translated(message.text), buttons, default_button, message.connection);
}

void UserMessages::showNextLater()
{
    if (nextQueued || waiting_.isEmpty())
        return;
    nextQueued = true;
    QMetaObject::invokeMethod(this, &UserMessages::showNext, Qt::QueuedConnection);
}

void UserMessages::showNext()
{
    nextQueued = false;
    if (boxShowing() || (hidden && trayShowing.isActive()))
        return;
    if (const std::optional<WaitingMessages::Message> next = waiting_.takeNext())
        present(*next, QMessageBox::Ok, QMessageBox::Ok);
}
