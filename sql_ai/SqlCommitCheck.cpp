/*
 * Tells whether a store whose commit lost its answer reached its tables by counting matching rows.
 * noteStored is called after each commit that answered; per table it keeps the latest timestamp
 * and how many rows of each content were stored at it. look first waits for the store's server
 * session to end, then reads back the rows with the batch's timestamps and counts the matches.
 * decide compares each found count with what was there before and with that plus the batch.
 */
#include "SqlCommitCheck.h"

#include <QDeadlineTimer>
#include <QSet>
#include <QThread>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

SqlCommitCheck::Verdict SqlCommitCheck::decide(const QList<Count> &counts)
{
    // Both start false on an empty list, so no counts give Unknown. Example: before 1 and batch 2
    // give Stored when 3 are found, NotStored when 1 is found, and Unknown when 2 are found.
    bool all_stored = !counts.isEmpty();
    bool none_stored = !counts.isEmpty();
    for (const Count &count : counts) {
        all_stored = all_stored && count.found == count.before + count.batch;
        none_stored = none_stored && count.found == count.before;
    }
    if (all_stored)
        return Verdict::Stored;
    return none_stored ? Verdict::NotStored : Verdict::Unknown;
}

QString SqlCommitCheck::contentKey(const SqlStoredRow &row)
{
    // Each field with its length in front: no text of a field can pass for another's.
    QString key;
    // Example: fields "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc", so the two
    // keys differ.
    for (const QString *field : {&row.senderProtocol, &row.senderTag, &row.timestamp, &row.value, &row.type})
        key += QString::number(field->size()) + QLatin1Char(':') + *field;
    return key;
}

void SqlCommitCheck::noteStored(const QString &table, const SqlStoredRow &row)
{
    Latest &entry = latest[table];
    // Timestamps are compared as text. A newer stamp drops the counts of the older one, and an
    // older stamp is not counted, so only the latest stamp's contents are kept.
    if (row.timestamp > entry.stamp) {
        entry.stamp = row.timestamp;
        entry.counts.clear();
    } else if (row.timestamp < entry.stamp) {
        return;
    }
    ++entry.counts[contentKey(row)];
}

QVariant SqlCommitCheck::sessionId(const QString &connection_name, const QString &driver)
{
    // Gives the server's own id for this connection on PostgreSQL, MySQL and MariaDB. Other
    // drivers, or a query that fails, give an invalid QVariant.
    const bool postgres = driver == u"QPSQL";
    if (!postgres && driver != u"QMYSQL" && driver != u"QMARIADB")
        return QVariant();
    QSqlQuery query(QSqlDatabase::database(connection_name, false));
    if (query.exec(postgres ? QStringLiteral("SELECT pg_backend_pid()") : QStringLiteral("SELECT CONNECTION_ID()"))
        && query.next())
        return query.value(0);
    return QVariant();
}

namespace {

// Waits until the server's session session has ended; false when it is still there after
// the wait, or the question failed (error set then).
bool sessionEnded(const QString &connection_name, const QString &driver, const QVariant &session, QSqlError *error)
{
    // Without an id, the wait counts as over only for drivers whose sessions cannot be asked. For
    // the three known drivers it returns false with error left unset, so look gives Unknown.
    if (!session.isValid())
        return driver != u"QPSQL" && driver != u"QMYSQL" && driver != u"QMARIADB";
    // Not the look's own session: a server started again hands out its ids afresh, and the
    // new session may have the store's.
    const QString sql = driver == u"QPSQL"
        ? QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ? AND pid <> pg_backend_pid()")
        : QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND ID <> CONNECTION_ID()");
    // Polls every 20 ms until kSessionEndWaitMs runs out. While the store's session lives, its
    // commit may still land, so counting rows then could misjudge.
    QDeadlineTimer deadline(SqlCommitCheck::kSessionEndWaitMs);
    while (true) {
        QSqlQuery query(QSqlDatabase::database(connection_name, false));
        query.prepare(sql);
        query.bindValue(0, session);
        if (!query.exec() || !query.next()) {
            *error = query.lastError();
            return false;
        }
        if (query.value(0).toLongLong() == 0)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

} // namespace

bool SqlCommitCheck::look(const QString &connection_name, const QString &driver, const QVariant &store_session,
                          const QList<Entry> &rows, Verdict *verdict, QSqlError *error) const
{
    if (!sessionEnded(connection_name, driver, store_session, error)) {
        if (error->isValid())
            return false;
        *verdict = Verdict::Unknown;
        return true;
    }
    // Per table and content: the counts of the rule.
    QHash<QString, QHash<QString, Count>> counts;
    QHash<QString, QString> qualified;
    QHash<QString, QStringList> stamps;
    for (const Entry &entry : rows) {
        const QString key = contentKey(entry.row);
        Count &count = counts[entry.table][key];
        // before is read once per content, from the noted counts only when their stamp equals the
        // row's timestamp. Example: 2 rows of K noted at T and one K at T in the batch give before
        // 2 and batch 1, so 3 found means stored.
        if (count.batch++ == 0) {
            const Latest found = latest.value(entry.table);
            count.before = found.stamp == entry.row.timestamp ? found.counts.value(key) : 0;
        }
        qualified.insert(entry.table, entry.qualified);
        if (!stamps[entry.table].contains(entry.row.timestamp))
            stamps[entry.table].append(entry.row.timestamp);
    }
    const QSqlDatabase db = QSqlDatabase::database(connection_name, false);
    for (auto table = stamps.cbegin(); table != stamps.cend(); ++table) {
        QHash<QString, Count> &of_table = counts[table.key()];
        // The batch's distinct timestamps go kStampsPerLook at a time into one IN list each, which
        // bounds the placeholders per statement.
        for (qsizetype first = 0; first < table->size(); first += kStampsPerLook) {
            const QStringList part = table->mid(first, kStampsPerLook);
            QStringList marks;
            for (qsizetype i = 0; i < part.size(); ++i)
                marks << QStringLiteral("?");
            QSqlQuery query(db);
            query.setForwardOnly(true);
            const QString sql =
                QStringLiteral("SELECT sender_protocol, sender_tag, timestamp_utc, value, value_type FROM %1 "
                               "WHERE timestamp_utc IN (%2)")
                    .arg(qualified.value(table.key()), marks.join(QLatin1Char(',')));
            bool ok = query.prepare(sql);
            for (qsizetype i = 0; ok && i < part.size(); ++i)
                query.bindValue(int(i), part.at(i));
            if (!ok || !query.exec()) {
                *error = query.lastError();
                return false;
            }
            while (query.next()) {
                const SqlStoredRow row{query.value(0).toString(), query.value(1).toString(),
                                       query.value(2).toString(), query.value(3).toString(),
                                       query.value(4).toString()};
                // Rows whose content is not in the batch are skipped. Earlier rows of the same
                // content are also found, which is why before is part of the rule.
                const auto count = of_table.find(contentKey(row));
                if (count != of_table.end())
                    ++count->found;
            }
            // An error met while stepping through the rows fails the look, so partial counts are
            // never judged.
            if (query.lastError().isValid()) {
                *error = query.lastError();
                return false;
            }
        }
    }
    QList<Count> all;
    // The counts of every table go into one verdict, so an unclear table makes the whole store
    // Unknown.
    for (const QHash<QString, Count> &of_table : std::as_const(counts))
        all += of_table.values();
    *verdict = decide(all);
    return true;
}
