/*
 * Collects a storing try's failures and flags; noteSql sends each error through noteStatement,
 * which uses the driver to spot lock expiry and lost connections, before recording it.
 */
#include "SqlTryNotes.h"

#include "SqlConnectionLoss.h"
#include "SqlSessionWatchdog.h"
#include "SqlStatements.h"

SqlTryNotes::SqlTryNotes(SqlSessionWatchdog &watchdog, const QString &driver) : watchdog(watchdog), driver(driver) {}

void SqlTryNotes::note(const QString &message, const QString &code, const QString &details)
{
    failures.append({message, code, details});
}

void SqlTryNotes::noteStatement(const QSqlError &error)
{
    if (SqlStatements::isLockWaitExpiry(driver, error.nativeErrorCode()))
        lockWaitExpired = true;
    if (SqlConnectionLoss::isLost(driver, error)) {
        watchdog.forgetSocket();
        lostAtCommit = lostAtCommit || committing;
        // Only the first lost-connection error is kept; later ones still reach the watchdog and
        // can still set lostAtCommit.
        if (!lostBy.isValid())
            lostBy = error;
    }
}

void SqlTryNotes::noteSql(const QString &message, const QSqlError &error, const QString &subject)
{
    noteStatement(error);
    note(message, error.nativeErrorCode(), subject + QStringLiteral(" error=") + error.text());
}

QList<SqlTryNotes::Failure> SqlTryNotes::takeFailures()
{
    return std::exchange(failures, {});
}
