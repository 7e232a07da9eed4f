// Settles a store whose outcome is unknown: the connection broke while the statement that
// commits it (a COMMIT, or a statement committed on its own) waited for its answer, so the
// server may have kept the rows or not. Storing them again blindly would store them twice;
// counting them lost could count stored values as lost.
//
// A store commits whole or not at all, so one question settles all of its rows: are they in
// their tables? On a new session each row is looked for by its whole content (sender, arrival
// stamp, value, type). The one rule, per distinct content: `before` rows of it are known to
// have been stored by this connection earlier (noteStored), the store holds `batch` of it,
// and the table holds `found`. The store is stored when found = before + batch for every
// content, not stored when found = before for every content, and unknown otherwise: rows of
// the same content came from elsewhere (another connection storing the same tag, with the
// same sender, in the same millisecond), and the owner counts the store's values as lost at
// most rather than guess. Only rows of the latest stamp of each table are remembered: stamps
// of a table go forward with the clock, so an earlier row of equal content can only share the
// latest one. A clock set back into stamps already stored makes the look take this
// connection's own older rows for the store's.
//
// The look waits first until the session the store ran on has ended on the server: a server
// that went on after a pause may still be running the store's statement it had received,
// and a look before its end would find nothing of rows it is about to commit. A session
// still there after kSessionEndWaitMs makes the store unknown; the look's own session is never
// the store's, though a server started again may have given it the store's id.
//
// Thread: the owner's (the SQL connection's thread), on its named Qt SQL connection.
#pragma once

#include <QHash>
#include <QList>
#include <QSqlError>
#include <QString>

#include "SqlStoredRow.h"

class SqlCommitCheck
{
public:
    enum class Verdict { NotStored, Stored, Unknown };
    struct Count
    {
        int before = 0;
        int batch = 0;
        int found = 0;
    };
    // The rule above, for the counts of every distinct content of a store.
    static Verdict decide(const QList<Count> &counts);

    // A row of table whose store committed.
    void noteStored(const QString &table, const SqlStoredRow &row);
    void forget() { latest.clear(); }

    struct Entry
    {
        QString table;
        // The table's name quoted for the connection's SQL.
        QString qualified;
        SqlStoredRow row;
    };
    // The server's id of the open session of connection_name (PostgreSQL's backend process,
    // MySQL's and MariaDB's connection id), or invalid.
    static QVariant sessionId(const QString &connection_name, const QString &driver);
    // Looks for the rows of one store, which ran on the session store_session, on the open
    // session of connection_name; false (error set) when the look itself failed.
    bool look(const QString &connection_name, const QString &driver, const QVariant &store_session,
              const QList<Entry> &rows, Verdict *verdict, QSqlError *error) const;

    static constexpr int kSessionEndWaitMs = 2000;

    // Most stamps asked for in one statement.
    static constexpr int kStampsPerLook = 100;

private:
    static QString contentKey(const SqlStoredRow &row);
    struct Latest
    {
        QString stamp;
        QHash<QString, int> counts;
    };
    QHash<QString, Latest> latest;
};
