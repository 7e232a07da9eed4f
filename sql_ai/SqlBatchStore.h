// Stores the values of one flush of the SQL connection's write queue on its session.
//
// A batch of several values is written in one transaction: the tables and statistics rows
// are made first, then one multi-row insert per table (row counts powers of two, so few
// statements are prepared) and one statistics update per table, then one commit. A batch
// that fails is written again value by value, so a bad value fails alone with its own log
// entries; a lone value is written at once, on PostgreSQL with its count in one statement,
// on MySQL and MariaDB with its count in one transaction.
//
// A value whose store failed is tried once more on a fresh session (a failure may come from
// what the session remembered, a table dropped since, or from a server that dropped the
// connection); only the failures of the last try are logged. When the server cannot be
// reached again, or the second try finds the connection gone again, the server is lost
// (serverLost()): the value was not refused, and the caller tells the loss of the connection
// instead of its failure. A statement that waited out another session's lock ends the try;
// the caller keeps what was not stored queued (the session's notes say lockWaitExpired).
//
// A store whose commit lost its answer (the connection broke while the statement that
// commits waited) is settled on the new session before anything is stored again
// (settleUnsure, SqlCommitCheck): what is there is not stored again, what is not is stored,
// and a store that cannot be told gets the loss Unconfirmed (lost at most). The loss is told
// as it happens ("SQL commit lost its answer", never as a failed insert), and the look's
// verdict in one line once it is made.
//
// Thread: the SQL connection's thread; commitCount() from any thread.
#pragma once

#include <QList>
#include <QVariant>
#include <atomic>
#include <functional>
#include <vector>

#include "SqlCommitCheck.h"
#include "SqlQueuedValue.h"

class QSqlQuery;
class SqlSession;
class SqlTagTables;

class SqlBatchStore
{
public:
    // log: a failure for the event log (message, code, details; the details not yet
    // redacted); notice: an event that is no failure, alike. refreshLater: the table's median
    // and deviation are to be refreshed soon.
    using Log = std::function<void(const QString &message, const QString &code, const QString &details)>;
    using RefreshLater = std::function<void(const QString &table)>;
    SqlBatchStore(SqlSession &session, SqlTagTables &tables, Log log, Log notice, RefreshLater refresh_later);

    // Per value whether it was stored. Sets serverLost() when the server was lost on the way.
    QList<bool> store(std::vector<SqlQueuedValue> &batch);
    bool serverLost() const { return lost; }

    // Settles the values of one store whose outcome is unknown, which ran on the server's
    // session store_session, on the open session: true when it could look, and then stored
    // tells whether the store was kept; one that cannot be told gets the loss Unconfirmed.
    bool settleUnsure(const std::vector<SqlQueuedValue *> &values, const QVariant &store_session, bool *stored);

    // Logs the failures the session's notes hold, and forgets them.
    void logNotedFailures();

    // Transactions that stored values (a batch, or a value on its own); any thread.
    qint64 commitCount() const { return commits.load(std::memory_order_relaxed); }

    // Seam for tests: runs right after every statement that commits has answered, before
    // the next statement is sent.
    void setCommitSeam(std::function<void()> seam) { commitSeam = std::move(seam); }

private:
    // One transaction for the whole batch; false (nothing kept) when any statement failed.
    bool storeTogether(std::vector<SqlQueuedValue> &batch, const QList<QList<int>> &groups, QList<bool> *stored);
    bool insertGroup(std::vector<SqlQueuedValue> &batch, const QList<int> &group, bool counted, bool *updated);
    // One value on its own, tried again on a fresh session when the first try failed; when
    // it is not stored, its loss says why.
    bool storeSingle(SqlQueuedValue &queued);
    // One try at storing a row, counted in the statistics as x when numeric; false when
    // nothing was stored.
    bool storeRow(const QString &table, const SqlStoredRow &row, bool numeric, double x);
    bool storeCountedRow(const QString &table, const SqlStoredRow &row, double x);
    static void bindRow(QSqlQuery *query, int first, const SqlStoredRow &row);
    // A statement that commits answered: what it stored is stored, whatever the session
    // meets next.
    void committed();
    // The statement that commits the store of values lost its answer by error.
    void tellLostAnswer(qsizetype values, const QSqlError &error);
    // The look at such a store of values found it so.
    void tellSettled(SqlCommitCheck::Verdict verdict, qsizetype values);

    SqlSession &session;
    SqlTagTables &tables;
    Log log;
    Log notice;
    RefreshLater refreshLater;
    SqlCommitCheck commitCheck;
    bool lost = false;
    std::atomic<qint64> commits{0};
    std::function<void()> commitSeam;
};
