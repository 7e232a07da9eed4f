// What the statements of one try at storing met, so that the try's end can decide what it
// was: the failures to log once the try is known to be the last, whether a statement gave up
// waiting for another session's lock, and the first error by which the connection was found
// gone, with whether it struck a statement that commits (then the store's outcome is
// unknown: the server may have kept it).
// A statement that fails by a lost connection (SqlConnectionLoss) tells the watchdog that
// the library has let go of the session's socket, which is then no longer touched.
// Thread: the SQL connection's thread only, like the session it serves.
#pragma once

#include <QList>
#include <QSqlError>
#include <QString>

class SqlSessionWatchdog;

class SqlTryNotes
{
public:
    struct Failure
    {
        QString message;
        QString code;
        QString details;
    };

    // driver: the session's Qt driver name, read at each note (it changes with the session).
    SqlTryNotes(SqlSessionWatchdog &watchdog, const QString &driver);

    // A failure of the try, logged only if the try turns out to be the last.
    void note(const QString &message, const QString &code = QString(), const QString &details = QString());
    // A failed statement: one that waited too long for another session's lock sets
    // lockWaitExpired; the first whose connection is gone is kept in lostBy, and marks
    // lostAtCommit while committing is set.
    void noteStatement(const QSqlError &error);
    // Both: the statement's failure, noted with its native code and "<subject> error=<text>".
    void noteSql(const QString &message, const QSqlError &error, const QString &subject);

    QList<Failure> takeFailures();
    void dropFailures() { failures.clear(); }
    qsizetype failureCount() const { return failures.size(); }
    // Forgets the failures noted after the first count of them.
    void keepFailures(qsizetype count) { failures.resize(count); }

    // A statement waited out another session's lock during the flush under way.
    bool lockWaitExpired = false;
    // The first error of the try by which the connection was found gone; invalid while none.
    QSqlError lostBy;
    // A statement that commits on its own, or a COMMIT, is under way.
    bool committing = false;
    // The connection was found gone by a statement that commits.
    bool lostAtCommit = false;

private:
    SqlSessionWatchdog &watchdog;
    const QString &driver;
    QList<Failure> failures;
};
