/*
 * Creates tag value tables and the statistics table on demand and adds any statistics columns the
 * table lacks. It seeds a tag's statistics row from the values already stored, then keeps that row
 * current with a server-side increment per value and an occasional full recompute of median and
 * deviation. Each ensure step first checks a set or flag on the session and records success there,
 * so a failure leaves it unset and the next call tries again. A CREATE, ALTER or seed that fails
 * is checked again afterwards, so work done meanwhile by another connection still counts.
 */
#include "SqlTagTables.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <cmath>
#include <optional>

#include "SqlNaming.h"
#include "SqlSession.h"
#include "SqlStatements.h"

namespace {

// Every time column written here gets this UTC ISO 8601 text with milliseconds.
QString nowUtcText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// An empty optional becomes a null QVariant that still carries the double type, so the bound
// parameter is a typed NULL.
QVariant doubleOrNull(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType::fromType<double>());
}

QString tableSubject(const QString &table)
{
    return QStringLiteral("table=") + table;
}

} // namespace

// The first value sets both extremes, since they start at 0 and would otherwise beat all-positive
// or all-negative input. Adding 3 then 5 gives count 2, sum 8, squares 34, maximum 5 and minimum
// 3.
void SqlTagTables::Increment::add(double x)
{
    maximum = count == 0 ? x : std::max(maximum, x);
    minimum = count == 0 ? x : std::min(minimum, x);
    ++count;
    sum += x;
    squares += x * x;
}

// Follows incrementStatistics' fourteen placeholders in order: sum and count for the average, then
// sum, squares, maximum three times, minimum three times, count twice, the time and the key. first
// lets the same binding follow an insert's row parameters.
void SqlTagTables::Increment::bind(QSqlQuery *query, int first, const QString &table) const
{
    const QVariantList values = {sum,     count,   sum,     squares, maximum,      maximum, maximum,
                                 minimum, minimum, minimum, count,   count,        nowUtcText(), table};
    for (qsizetype i = 0; i < values.size(); ++i)
        query->bindValue(first + int(i), values.at(i));
}

SqlTagTables::SqlTagTables(SqlSession &session) : session(session) {}

const QString &SqlTagTables::metadataTable()
{
    static const QString table = QStringLiteral("tag_metadata");
    return table;
}

// A failed CREATE still succeeds when the table can then be read, which covers SQL Server's plain
// CREATE and a table another connection made first. The stored error matters only when false is
// returned.
bool SqlTagTables::createTable(const QString &create_sql, const QString &table, QSqlError *error)
{
    QSqlDatabase db = session.database();
    QSqlQuery create(db);
    if (create.exec(create_sql))
        return true;
    *error = SqlSession::failureOf(create.lastError());
    QSqlQuery probe(db);
    return probe.exec(SqlStatements::columnProbe(session.driver(), table));
}

// knownTables is keyed by the unqualified name and filled only after create-or-probe succeeds.
bool SqlTagTables::ensureTagTable(const QString &table)
{
    if (session.knownTables.contains(table))
        return true;
    if (!session.registered())
        return false;
    const QString qualified = session.qualifiedTable(table);
    QSqlError error;
    if (!createTable(SqlStatements::createTagTable(session.driver(), qualified), qualified, &error)) {
        session.notes().noteSql(QStringLiteral("Failed to create SQL tag table"), error, tableSubject(table));
        return false;
    }
    session.knownTables.insert(table);
    return true;
}

// names is cleared only once the probe succeeds, so after a failure it keeps whatever it held.
bool SqlTagTables::metadataColumnNames(QStringList *names)
{
    QSqlQuery probe(session.database());
    if (!probe.exec(SqlStatements::columnProbe(session.driver(), session.qualifiedTable(metadataTable()))))
        return false;
    const QSqlRecord record = probe.record();
    names->clear();
    for (int i = 0; i < record.count(); ++i)
        names->append(record.fieldName(i));
    return true;
}

bool SqlTagTables::ensureMetadataTable()
{
    if (session.metadataTableReady)
        return true;
    if (!session.registered())
        return false;
    const QString quoted = session.qualifiedTable(metadataTable());
    QSqlError error;
    if (!createTable(SqlStatements::createMetadataTable(session.driver(), quoted), quoted, &error)) {
        session.notes().noteSql(QStringLiteral("Failed to create SQL tag metadata table"), error,
                                tableSubject(metadataTable()));
        return false;
    }
    QStringList columns;
    // The result is ignored: if this probe fails, columns stays empty and every column goes
    // through ALTER, with each failed ALTER checked by a fresh probe.
    metadataColumnNames(&columns);
    for (const SqlStatements::MetadataColumn &column : SqlStatements::metadataColumns(session.driver())) {
        if (columns.contains(column.name, Qt::CaseInsensitive))
            continue;
        QSqlQuery alter(session.database());
        const QString sql = SqlStatements::addColumn(
            session.driver(), quoted,
            SqlNaming::quoteSqlIdentifier(session.connectionName(), column.name, QSqlDriver::FieldName), column.type);
        // Another connection may have added the column meanwhile.
        if (!alter.exec(sql)
            && !(metadataColumnNames(&columns) && columns.contains(column.name, Qt::CaseInsensitive))) {
            // Reached when the ALTER failed and the re-probe failed or still lacks the column; a
            // successful re-probe also refreshes columns for the later checks. The loop stops
            // here, leaving metadataTableReady unset.
            session.notes().noteSql(QStringLiteral("Failed to alter SQL tag metadata table"),
                                    SqlSession::failureOf(alter.lastError()), QStringLiteral("column=") + column.name);
            return false;
        }
    }
    session.metadataTableReady = true;
    return true;
}

// Reads only rows typed integer or float, visiting each once, so the query is forward-only. Text
// that SqlNaming::valueToDouble rejects is skipped silently, and results are appended to whatever
// values already holds.
bool SqlTagTables::readNumericValues(const QString &table, QList<double> *values, QSqlError *error)
{
    QSqlQuery query(session.database());
    query.setForwardOnly(true);
    const bool ok = query.prepare(SqlStatements::numericValues(session.qualifiedTable(table)));
    if (ok) {
        query.bindValue(QStringLiteral(":integer_type"), QStringLiteral("integer"));
        query.bindValue(QStringLiteral(":float_type"), QStringLiteral("float"));
    }
    if (!ok || !query.exec()) {
        *error = SqlSession::failureOf(query.lastError());
        return false;
    }
    while (query.next()) {
        double x = 0;
        if (SqlNaming::valueToDouble(query.value(0).toString(), &x))
            values->append(x);
    }
    return true;
}

bool SqlTagTables::readMetadataRow(const QString &table, bool *exists, QSqlError *error)
{
    QSqlQuery select(session.database());
    const bool ok = select.prepare(SqlStatements::selectSampleCount(session.qualifiedTable(metadataTable())));
    if (ok)
        select.bindValue(QStringLiteral(":tag_table"), table);
    if (!ok || !select.exec()) {
        *error = SqlSession::failureOf(select.lastError());
        return false;
    }
    *exists = select.next();
    return true;
}

// Checks, in order, the cached set, the session and statistics table, and an existing row, which
// is accepted as it is. Otherwise it seeds a row computed client-side from every numeric value in
// the tag table; only a confirmed row enters statisticsRows.
bool SqlTagTables::ensureMetadataRow(const QString &table)
{
    if (session.statisticsRows.contains(table))
        return true;
    if (!session.registered() || !ensureMetadataTable())
        return false;
    bool exists = false;
    QSqlError error;
    if (!readMetadataRow(table, &exists, &error)) {
        session.notes().noteSql(QStringLiteral("Failed to read existing SQL tag metadata row"), error,
                                tableSubject(table));
        return false;
    }
    if (exists) {
        session.statisticsRows.insert(table);
        return true;
    }

    QList<double> values;
    if (!readNumericValues(table, &values, &error)) {
        session.notes().noteSql(QStringLiteral("Failed to read numeric values for metadata"), error,
                                tableSubject(table));
        return false;
    }
    // Values 2, 4, 9 give sum 15, squares 101, maximum 9, minimum 2 and average 5; an empty table
    // seeds count 0 with NULL extremes and average.
    double sum = 0;
    double sum_squares = 0;
    std::optional<double> maximum;
    std::optional<double> minimum;
    for (double v : values) {
        sum += v;
        sum_squares += v * v;
        maximum = maximum ? std::max(*maximum, v) : v;
        minimum = minimum ? std::min(*minimum, v) : v;
    }
    const QVariant average = values.isEmpty() ? doubleOrNull(std::nullopt) : QVariant(sum / double(values.size()));

    QSqlQuery write(session.database());
    const bool ok = write.prepare(SqlStatements::seedStatistics(session.qualifiedTable(metadataTable())));
    if (ok) {
        write.bindValue(QStringLiteral(":tag_table"), table);
        write.bindValue(QStringLiteral(":sample_count"), qint64(values.size()));
        write.bindValue(QStringLiteral(":sum_value"), sum);
        write.bindValue(QStringLiteral(":sum_squares"), sum_squares);
        write.bindValue(QStringLiteral(":max_value"), doubleOrNull(maximum));
        write.bindValue(QStringLiteral(":min_value"), doubleOrNull(minimum));
        write.bindValue(QStringLiteral(":average_value"), average);
        // Median, deviation and their time start as NULL until refreshHeavyMetadata fills them.
        write.bindValue(QStringLiteral(":median_value"), doubleOrNull(std::nullopt));
        write.bindValue(QStringLiteral(":standard_deviation"), doubleOrNull(std::nullopt));
        write.bindValue(QStringLiteral(":updated_at_utc"), nowUtcText());
        write.bindValue(QStringLiteral(":heavy_stats_updated_at_utc"), QVariant(QMetaType::fromType<QString>()));
    }
    // Another connection may have seeded the row meanwhile.
    if ((!ok || !write.exec()) && !(readMetadataRow(table, &exists, &error) && exists)) {
        // A seed that failed still succeeds if the row can now be read back. readMetadataRow may
        // overwrite error, so the note uses the insert's own lastError.
        session.notes().noteSql(QStringLiteral("Failed to seed SQL tag metadata row"),
                                SqlSession::failureOf(write.lastError()), tableSubject(table));
        return false;
    }
    session.statisticsRows.insert(table);
    return true;
}

// Binds a one-value Increment from parameter 0; this method does not seed. When no row matches,
// the table leaves statisticsRows, so the next ensureMetadataRow reads the row and seeds it if it
// is still missing.
bool SqlTagTables::updateMetadataIncrementally(const QString &table, double value)
{
    if (!session.registered())
        return false;
    QSqlError error;
    const std::shared_ptr<QSqlQuery> update =
        session.preparedStatement(SqlStatements::incrementStatistics(session.qualifiedTable(metadataTable())), &error);
    if (update) {
        Increment increment;
        increment.add(value);
        increment.bind(update.get(), 0, table);
        if (!update->exec())
            error = SqlSession::failureOf(update->lastError());
    }
    if (!update || error.isValid()) {
        session.notes().noteSql(QStringLiteral("Failed to apply SQL tag metadata incremental update"), error,
                                tableSubject(table));
        return false;
    }
    if (update->numRowsAffected() == 0) {
        session.statisticsRows.remove(table);
        session.notes().note(QStringLiteral("Missing SQL tag metadata row for incremental update"),
                             tableSubject(table));
        return false;
    }
    return true;
}

// Recomputes from every numeric value rather than from the running sums, and overwrites only the
// median, the deviation and their time.
bool SqlTagTables::refreshHeavyMetadata(const QString &table)
{
    if (!ensureMetadataRow(table))
        return false;
    QList<double> values;
    QSqlError read_error;
    if (!readNumericValues(table, &values, &read_error)) {
        session.notes().noteSql(QStringLiteral("Failed to read numeric values for heavy SQL metadata refresh"),
                                read_error, tableSubject(table));
        return false;
    }
    std::optional<double> median;
    std::optional<double> deviation;
    // [1, 3, 8] gives median 3, and [1, 3, 4, 8] gives (3 + 4) / 2 = 3.5. The deviation divides by
    // n: values 2 and 4 have mean 3 and squared deviations 1 + 1 = 2, so sqrt(2 / 2) = 1. An empty
    // table writes NULL for both.
    if (!values.isEmpty()) {
        std::sort(values.begin(), values.end());
        const qsizetype n = values.size();
        median = n % 2 == 1 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2.0;
        double sum = 0;
        for (double v : values)
            sum += v;
        const double mean = sum / double(n);
        double squares = 0;
        for (double v : values)
            squares += (v - mean) * (v - mean);
        deviation = std::sqrt(squares / double(n));
    }

    QSqlQuery update(session.database());
    const bool ok = update.prepare(SqlStatements::updateHeavyStatistics(session.qualifiedTable(metadataTable())));
    if (ok) {
        update.bindValue(QStringLiteral(":median_value"), doubleOrNull(median));
        update.bindValue(QStringLiteral(":standard_deviation"), doubleOrNull(deviation));
        update.bindValue(QStringLiteral(":heavy_stats_updated_at_utc"), nowUtcText());
        update.bindValue(QStringLiteral(":tag_table"), table);
    }
    if (!ok || !update.exec()) {
        session.notes().noteSql(QStringLiteral("Failed to update heavy SQL tag metadata"),
                                SqlSession::failureOf(update.lastError()), tableSubject(table));
        return false;
    }
    return true;
}
