#include "SqlBatchStore.h"

#include <QHash>
#include <QSqlQuery>
#include <algorithm>

#include "SqlSession.h"
#include "SqlStatements.h"
#include "SqlTagTables.h"

namespace {

QString tableSubject(const QString &table)
{
    return QStringLiteral("table=") + table;
}

} // namespace

SqlBatchStore::SqlBatchStore(SqlSession &session, SqlTagTables &tables, Log log, Log notice,
                             RefreshLater refresh_later)
    : session(session), tables(tables), log(std::move(log)), notice(std::move(notice)),
      refreshLater(std::move(refresh_later))
{
}

void SqlBatchStore::logNotedFailures()
{
    for (const SqlTryNotes::Failure &failure : session.notes().takeFailures())
        log(failure.message, failure.code, failure.details);
}

QList<bool> SqlBatchStore::store(std::vector<SqlQueuedValue> &batch)
{
    SqlTryNotes &notes = session.notes();
    lost = false;
    QList<bool> stored(qsizetype(batch.size()), false);
    if (batch.size() > 1) {
        // The values by table, tables in the order of their first value.
        QHash<QString, int> group_of;
        QList<QList<int>> groups;
        for (int i = 0; i < int(batch.size()); ++i) {
            auto it = group_of.find(batch[size_t(i)].table);
            if (it == group_of.end()) {
                it = group_of.insert(batch[size_t(i)].table, int(groups.size()));
                groups.append(QList<int>());
            }
            groups[*it].append(i);
        }
        notes.dropFailures();
        notes.lostBy = QSqlError();
        if (storeTogether(batch, groups, &stored)) {
            logNotedFailures();
            // Values whose table could not be made fail alone below, with their own entries.
        } else {
            notes.dropFailures();
            stored.fill(false);
            std::vector<SqlQueuedValue *> unsure;
            QList<qsizetype> places;
            for (size_t i = 0; i < batch.size(); ++i) {
                if (batch[i].unsure) {
                    unsure.push_back(&batch[i]);
                    places.append(qsizetype(i));
                }
            }
            if (!unsure.empty())
                tellLostAnswer(qsizetype(unsure.size()), notes.lostBy);
            // Settled on a new session before anything is stored again; when the server
            // cannot be asked, it is lost with the batch's outcome unknown.
            QSqlError open_error;
            bool kept = false;
            const QVariant store_session = session.id();
            const bool looked = !unsure.empty() && session.recover(&open_error) != SqlSession::State::Down
                                && settleUnsure(unsure, store_session, &kept);
            for (qsizetype place : std::as_const(places))
                stored[place] = looked && kept;
            if (!unsure.empty() && !looked) {
                if (!notes.lostBy.isValid())
                    notes.lostBy = open_error;
                lost = notes.lostBy.isValid();
                for (SqlQueuedValue *queued : unsure)
                    queued->loss = DroppedValues::Reason::Unconfirmed;
                if (lost)
                    return stored;
            }
        }
    }
    for (size_t i = 0; i < batch.size() && !notes.lockWaitExpired && !lost; ++i) {
        if (!stored.at(qsizetype(i)) && batch[i].loss != DroppedValues::Reason::Unconfirmed)
            stored[qsizetype(i)] = storeSingle(batch[i]);
    }
    return stored;
}

bool SqlBatchStore::settleUnsure(const std::vector<SqlQueuedValue *> &values, const QVariant &store_session,
                                 bool *stored)
{
    QList<SqlCommitCheck::Entry> rows;
    for (const SqlQueuedValue *queued : values)
        rows.append({queued->table, session.qualifiedTable(queued->table), queued->row});
    SqlCommitCheck::Verdict verdict = SqlCommitCheck::Verdict::Unknown;
    QSqlError error;
    if (!commitCheck.look(session.connectionName(), session.driver(), store_session, rows, &verdict, &error)) {
        session.notes().noteStatement(error);
        return false;
    }
    *stored = verdict == SqlCommitCheck::Verdict::Stored;
    tellSettled(verdict, qsizetype(values.size()));
    for (SqlQueuedValue *value : values) {
        SqlQueuedValue &queued = *value;
        queued.unsure = false;
        if (*stored) {
            commitCheck.noteStored(queued.table, queued.row);
            if (queued.numeric)
                refreshLater(queued.table);
        } else if (verdict == SqlCommitCheck::Verdict::Unknown) {
            queued.loss = DroppedValues::Reason::Unconfirmed;
        }
    }
    return true;
}

bool SqlBatchStore::storeTogether(std::vector<SqlQueuedValue> &batch, const QList<QList<int>> &groups,
                                  QList<bool> *stored)
{
    SqlTryNotes &notes = session.notes();
    QSqlError error;
    if (!session.reopen(&error))
        return false;
    // Tables and statistics rows are made before the transaction, as for a single value.
    QList<bool> usable(groups.size(), false);
    QList<bool> counted(groups.size(), false);
    bool any = false;
    for (qsizetype g = 0; g < groups.size(); ++g) {
        const QString &table = batch[size_t(groups[g].first())].table;
        const qsizetype before = notes.failureCount();
        if (!tables.ensureTagTable(table)) {
            // Left to the value-by-value path, which logs the failure once per value.
            notes.keepFailures(before);
            continue;
        }
        usable[g] = any = true;
        const bool numeric = std::any_of(groups[g].cbegin(), groups[g].cend(),
                                         [&](int i) { return batch[size_t(i)].numeric; });
        if (!numeric)
            continue;
        counted[g] = tables.ensureMetadataRow(table);
        if (notes.lockWaitExpired)
            return false;
        if (!counted[g]) {
            for (int i : groups[g]) {
                if (batch[size_t(i)].numeric)
                    notes.note(QStringLiteral("Failed to ensure SQL tag metadata row before incremental update"),
                               tableSubject(table));
            }
        }
    }
    if (!any)
        return true;

    QSqlDatabase db = session.database();
    if (!db.transaction()) {
        notes.noteStatement(db.lastError());
        return false;
    }
    QList<bool> updated(groups.size(), false);
    bool ok = true;
    for (qsizetype g = 0; ok && g < groups.size(); ++g) {
        if (usable[g])
            ok = insertGroup(batch, groups[g], counted[g], &updated[g]);
    }
    notes.lostAtCommit = false;
    notes.committing = !session.watchdog().serverClosed();
    if (ok && !db.commit()) {
        notes.noteStatement(db.lastError());
        ok = false;
    }
    notes.committing = false;
    // A commit that answered stored the batch: nothing asked after it can undo that.
    if (ok)
        committed();
    if (!ok) {
        // Its outcome is unknown when the connection broke at the commit (settled by the
        // caller); a broken connection has nothing to roll back.
        for (qsizetype g = 0; notes.lostAtCommit && g < groups.size(); ++g) {
            for (int i : groups[g])
                batch[size_t(i)].unsure = usable[g];
        }
        if (!notes.lostBy.isValid())
            db.rollback();
        return false;
    }
    commits.fetch_add(1, std::memory_order_relaxed);
    for (qsizetype g = 0; g < groups.size(); ++g) {
        if (!usable[g])
            continue;
        const QString &table = batch[size_t(groups[g].first())].table;
        for (int i : groups[g]) {
            (*stored)[i] = true;
            commitCheck.noteStored(table, batch[size_t(i)].row);
        }
        if (!counted[g])
            continue;
        if (updated[g]) {
            refreshLater(table);
            continue;
        }
        session.statisticsRows.remove(table);
        for (int i : groups[g]) {
            if (!batch[size_t(i)].numeric)
                continue;
            notes.note(QStringLiteral("Missing SQL tag metadata row for incremental update"), tableSubject(table));
            notes.note(QStringLiteral("Failed to update SQL tag metadata incrementally"),
                       QStringLiteral("table=%1 value=%2").arg(table, batch[size_t(i)].row.value));
        }
    }
    return true;
}

// The rows of one table in a few multi-row inserts, and, when counted, the table's statistics
// update: on PostgreSQL joined to the last insert, elsewhere a statement of its own.
bool SqlBatchStore::insertGroup(std::vector<SqlQueuedValue> &batch, const QList<int> &group, bool counted,
                                bool *updated)
{
    const QString &table = batch[size_t(group.first())].table;
    SqlTagTables::Increment increment;
    if (counted) {
        for (int i : group) {
            if (batch[size_t(i)].numeric)
                increment.add(batch[size_t(i)].x);
        }
    }
    const bool joined = counted && session.driver() == u"QPSQL";
    const QString metadata = session.qualifiedTable(SqlTagTables::metadataTable());
    QSqlError error;
    qsizetype done = 0;
    while (done < group.size()) {
        const qsizetype left = group.size() - done;
        // The largest power of two that fits: n rows take at most log2(n) + 1 statements.
        int rows = 256;
        while (rows > left)
            rows /= 2;
        const bool last = done + rows == group.size();
        const bool with_update = joined && last;
        const QString sql = with_update
            ? SqlStatements::insertCountedValues(session.qualifiedTable(table), rows, metadata)
            : SqlStatements::insertValues(session.qualifiedTable(table), rows);
        const std::shared_ptr<QSqlQuery> insert = session.preparedStatement(sql, &error);
        if (!insert)
            return false;
        for (int r = 0; r < rows; ++r)
            bindRow(insert.get(), r * 5, batch[size_t(group[done + r])].row);
        if (with_update)
            increment.bind(insert.get(), rows * 5, table);
        if (!insert->exec()) {
            session.notes().noteStatement(insert->lastError());
            return false;
        }
        if (with_update)
            *updated = insert->numRowsAffected() > 0;
        done += rows;
    }
    if (counted && !joined) {
        const std::shared_ptr<QSqlQuery> update =
            session.preparedStatement(SqlStatements::incrementStatistics(metadata), &error);
        if (!update)
            return false;
        increment.bind(update.get(), 0, table);
        if (!update->exec()) {
            session.notes().noteStatement(update->lastError());
            return false;
        }
        *updated = update->numRowsAffected() > 0;
    }
    return true;
}

bool SqlBatchStore::storeSingle(SqlQueuedValue &queued)
{
    // A try whose commit lost its answer is settled on the new session first: it is stored
    // again only when it is not there.
    SqlTryNotes &notes = session.notes();
    bool stored = false;
    for (int attempt = 0; attempt < 2 && !stored; ++attempt) {
        const bool knew_table = session.knownTables.contains(queued.table);
        notes.dropFailures();
        notes.lostBy = QSqlError();
        notes.lostAtCommit = false;
        stored = storeRow(queued.table, queued.row, queued.numeric, queued.x);
        queued.unsure = !stored && notes.lostAtCommit;
        if (queued.unsure) {
            // No failed insert: its outcome is looked for.
            notes.dropFailures();
            tellLostAnswer(1, notes.lostBy);
        }
        if (stored || attempt == 1 || notes.lockWaitExpired)
            break;
        QSqlError open_error;
        const QVariant store_session = session.id();
        const SqlSession::State state = session.recover(&open_error);
        if (state == SqlSession::State::Down) {
            if (!notes.lostBy.isValid())
                notes.lostBy = open_error;
            break;
        }
        if (queued.unsure) {
            bool settled = false;
            if (!settleUnsure({&queued}, store_session, &settled)) {
                if (!notes.lostBy.isValid())
                    queued.loss = DroppedValues::Reason::Unconfirmed;
                break;
            }
            notes.lostBy = QSqlError();
            stored = settled;
            if (stored || queued.loss == DroppedValues::Reason::Unconfirmed)
                break;
            continue;
        }
        // The session answers: the statement was refused, unless it met a broken connection
        // (a driver that reconnects by itself answers again) or the session remembered a
        // table that may have been dropped since.
        if (state == SqlSession::State::Healthy && !knew_table && !notes.lostBy.isValid())
            break;
    }
    lost = !stored && notes.lostBy.isValid() && queued.loss != DroppedValues::Reason::Unconfirmed;
    // A value kept out by another session's lock is not a failure: it waits; nor is one
    // kept out by a lost server, nor one that may be stored.
    if (notes.lockWaitExpired || lost || queued.loss == DroppedValues::Reason::Unconfirmed)
        notes.dropFailures();
    logNotedFailures();
    if (stored)
        commits.fetch_add(1, std::memory_order_relaxed);
    return stored;
}

bool SqlBatchStore::storeRow(const QString &table, const SqlStoredRow &row, bool numeric, double x)
{
    SqlTryNotes &notes = session.notes();
    QSqlError error;
    if (!session.reopen(&error)) {
        notes.noteSql(QStringLiteral("Failed to insert value into SQL table"), error, tableSubject(table));
        return false;
    }
    if (!tables.ensureTagTable(table))
        return false;
    if (numeric && !tables.ensureMetadataRow(table)) {
        notes.note(QStringLiteral("Failed to ensure SQL tag metadata row before incremental update"),
                   tableSubject(table));
        numeric = false;
    }
    // A statement that waited out another session's lock ends the try: no further statement
    // waits for it, so a stop is held up by one wait at most.
    if (notes.lockWaitExpired)
        return false;

    const QString &driver = session.driver();
    if (numeric && driver == u"QPSQL" && storeCountedRow(table, row, x))
        return true;
    if (notes.lockWaitExpired || notes.lostBy.isValid())
        return false;

    // MySQL and MariaDB commit the row and its count together: one commit instead of two. A
    // failed statistics update there leaves the insert in the transaction, which commits.
    QSqlDatabase db = session.database();
    const bool grouped = numeric && (driver == u"QMYSQL" || driver == u"QMARIADB") && db.transaction();
    const std::shared_ptr<QSqlQuery> insert =
        session.preparedStatement(SqlStatements::insertValues(session.qualifiedTable(table), 1), &error);
    // Whether the statement that failed was the one that commits (an insert on its own, or
    // the COMMIT of the row with its count).
    bool at_commit = false;
    if (insert) {
        bindRow(insert.get(), 0, row);
        const bool closed = session.watchdog().serverClosed();
        if (!insert->exec()) {
            error = SqlSession::failureOf(insert->lastError());
            at_commit = !grouped && !closed;
        } else if (!grouped) {
            committed();
        }
    }
    bool counted = false;
    if (!error.isValid() && numeric)
        counted = tables.updateMetadataIncrementally(table, x);
    const bool closed = grouped && session.watchdog().serverClosed();
    if (grouped && !error.isValid() && !db.commit()) {
        error = SqlSession::failureOf(db.lastError());
        at_commit = !closed;
    }
    if (grouped && !error.isValid())
        committed();
    if (error.isValid()) {
        // A commit that lost its answer is marked (lostAtCommit).
        notes.committing = at_commit;
        notes.noteSql(QStringLiteral("Failed to insert value into SQL table"), error, tableSubject(table));
        notes.committing = false;
        if (grouped && !notes.lostBy.isValid())
            db.rollback();
        return false;
    }
    commitCheck.noteStored(table, row);
    if (counted)
        refreshLater(table);
    else if (numeric)
        notes.note(QStringLiteral("Failed to update SQL tag metadata incrementally"),
                   QStringLiteral("table=%1 value=%2").arg(table, row.value));
    return true;
}

// PostgreSQL stores the row and counts it in one statement: one round trip and one commit.
// When that statement fails nothing of it is kept, and the caller stores the row on its own.
bool SqlBatchStore::storeCountedRow(const QString &table, const SqlStoredRow &row, double x)
{
    SqlTryNotes &notes = session.notes();
    QSqlError error;
    const std::shared_ptr<QSqlQuery> query = session.preparedStatement(
        SqlStatements::insertCountedValues(session.qualifiedTable(table), 1,
                                           session.qualifiedTable(SqlTagTables::metadataTable())),
        &error);
    if (!query)
        return false;
    SqlTagTables::Increment increment;
    increment.add(x);
    bindRow(query.get(), 0, row);
    increment.bind(query.get(), 5, table);
    notes.committing = !session.watchdog().serverClosed();
    const bool executed = query->exec();
    if (!executed)
        notes.noteStatement(query->lastError());
    notes.committing = false;
    if (!executed)
        return false;
    committed();
    commitCheck.noteStored(table, row);
    if (query->numRowsAffected() > 0) {
        refreshLater(table);
    } else {
        session.statisticsRows.remove(table);
        notes.note(QStringLiteral("Missing SQL tag metadata row for incremental update"), tableSubject(table));
        notes.note(QStringLiteral("Failed to update SQL tag metadata incrementally"),
                   QStringLiteral("table=%1 value=%2").arg(table, row.value));
    }
    return true;
}

void SqlBatchStore::committed()
{
    if (commitSeam)
        commitSeam();
}

void SqlBatchStore::tellLostAnswer(qsizetype values, const QSqlError &error)
{
    notice(QStringLiteral("SQL commit lost its answer: its values are looked for"), error.nativeErrorCode(),
           QStringLiteral("values=%1 error=%2").arg(values).arg(error.text()));
}

void SqlBatchStore::tellSettled(SqlCommitCheck::Verdict verdict, qsizetype values)
{
    const QString details = QStringLiteral("values=%1").arg(values);
    switch (verdict) {
    case SqlCommitCheck::Verdict::Stored:
        notice(QStringLiteral("SQL commit that lost its answer found stored"), QString(), details);
        return;
    case SqlCommitCheck::Verdict::NotStored:
        notice(QStringLiteral("SQL commit that lost its answer found not stored: its values are stored again"),
               QString(), details);
        return;
    case SqlCommitCheck::Verdict::Unknown:
        break;
    }
    log(QStringLiteral("SQL commit that lost its answer cannot be told stored or not: its values count as lost at "
                       "most"),
        QString(), details);
}

void SqlBatchStore::bindRow(QSqlQuery *query, int first, const SqlStoredRow &row)
{
    query->bindValue(first, row.senderProtocol);
    query->bindValue(first + 1, row.senderTag);
    query->bindValue(first + 2, row.timestamp);
    query->bindValue(first + 3, row.value);
    query->bindValue(first + 4, row.type);
}
