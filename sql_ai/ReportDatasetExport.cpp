/*
 * Exports the recent samples of the selected tags from their SQL log tables into a JSON dataset
 * file. exportDataset first checks the connection (healthCheck reconnects once after a lost
 * connection). For each tag it then guesses the table's columns with resolveDatasetColumns,
 * queries the rows inside the pastDataDays window and streams them into a buffer that is flushed
 * to a temporary file. The file replaces the dataset only at the end. attend hooks the connection
 * to the watchdog, and causeOf recasts errors after a cut for silence. A tag that cannot be
 * exported is skipped, while a lost connection, a broken read or a cancellation ends the export.
 */
#include "ReportDatasetExport.h"

#include <QScopeGuard>
#include <QTemporaryFile>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unistd.h>

#include "LogManager.h"
#include "PeerText.h"
#include "ProtocolIf.h"
#include "ExportWaitLines.h"
#include "ReportContentHelpers.h"
#include "SqlConnectionLoss.h"
#include "SqlDriverHandle.h"
#include "SqlNaming.h"
#include "SqlSession.h"
#include "SqlSessionWatchdog.h"
#include "SqlTableAbsence.h"

namespace {

// Used when the setting is absent; pastDataDays clamps every value to 1 through kMaxPastDataDays.
constexpr int kDefaultPastDataDays = 30;
constexpr int kMaxPastDataDays = 365;
// Once the buffer passes 1 MiB it is written out, which bounds memory however many rows arrive.
constexpr qsizetype kFlushBytes = 1 << 20;

// Candidates are tried in this order, so a table with both "timestamp_utc" and "ts" uses
// "timestamp_utc".
const QStringList kTimestampCandidates = {QStringLiteral("timestamp_utc"), QStringLiteral("timestamp"),
                                          QStringLiteral("ts"),            QStringLiteral("created_at"),
                                          QStringLiteral("datetime"),      QStringLiteral("time")};
// When none of these matches, resolveDatasetColumns falls back to the first other column.
const QStringList kValueCandidates = {QStringLiteral("value"), QStringLiteral("val"), QStringLiteral("reading"),
                                      QStringLiteral("measurement"), QStringLiteral("data")};
const QStringList kValueTypeCandidates = {QStringLiteral("value_type"), QStringLiteral("type"),
                                          QStringLiteral("data_type")};

// The marks keep an empty field apart from the separators in a log line.
QString orEmptyMark(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("<empty>") : text;
}

QString orNoneMark(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("<none>") : text;
}

QString errorDetail(const QString &prefix, const QSqlError &error)
{
    // Every layer's text is included, so the log shows whether the driver or the server reported
    // the error.
    return QStringLiteral("%1: nativeCode=%2 driverText=%3 databaseText=%4 text=%5")
        .arg(prefix, orEmptyMark(error.nativeErrorCode()), orEmptyMark(error.driverText()),
             orEmptyMark(error.databaseText()), orEmptyMark(error.text()));
}

// The export's failure when a tag could not be read whole: the connection broke while it
// was read, or what went wrong (what) with the server's error.
QString readFailure(const QString &tag, const QString &table, const QString &what, const QSqlError &error, bool lost)
{
    if (lost) {
        return errorDetail(QStringLiteral("AI report SQL dataset export failed because the SQL connection was lost "
                                          "while reading tag=%1 table=%2")
                               .arg(tag, table),
                           error);
    }
    return errorDetail(
        QStringLiteral("AI report SQL dataset export failed because tag=%1 table=%2 could not be read whole: %3")
            .arg(tag, table, what),
        error);
}

// What a statement that did not run failed with. A driver that finds its connection closed
// runs nothing and leaves no error (libpq may have read the server's end of the session
// along with the last rows of the statement before): that is a lost connection too.
QSqlError statementFailure(const QSqlDatabase &db, const QSqlQuery &query)
{
    // The driver's own error is preferred; the two made-up errors only cover a statement that
    // failed silently.
    if (query.lastError().isValid())
        return query.lastError();
    if (!db.isOpen())
        return QSqlError(QStringLiteral("The connection to the database is not open"), QString(),
                         QSqlError::ConnectionError);
    return QSqlError(QStringLiteral("The statement failed without an error from the driver"), QString(),
                     QSqlError::UnknownError);
}

// JSON text of a string, quotes included.
void appendJsonString(QByteArray &out, const QString &text)
{
    // Escaping works on the UTF-8 bytes. Bytes at 0x80 and above are copied unchanged, so
    // multibyte characters pass through.
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                out.append(escaped);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

// A finite number as JSON writes it: whole values without a fraction, others shortest.
void appendJsonNumber(QByteArray &out, double value)
{
    constexpr double kExactIntegers = 9007199254740992.0; // 2^53
    // 42.0 is written "42" and 0.1 is written "0.1". 1e20 is whole but beyond 2^53, so it skips
    // the qint64 cast and is written "1e+20".
    if (value == std::trunc(value) && std::fabs(value) < kExactIntegers)
        out.append(QByteArray::number(qint64(value)));
    else
        out.append(QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
}

// A stored value as a number: the driver's conversion, then the text in the C locale, then
// in the system's. Only finite numbers count: "nan" or "inf" is not a sample.
bool sampleValue(const QVariant &stored, double *out)
{
    bool ok = false;
    double x = stored.toDouble(&ok);
    if (!ok)
        ok = SqlNaming::valueToDouble(stored.toString(), &x);
    // A NaN or infinity would reach appendJsonNumber as text that JSON cannot hold.
    if (!ok || !std::isfinite(x))
        return false;
    *out = x;
    return true;
}

// Puts the written temporary file in the place of path in one step (a reader sees the old
// file or the new one, never a part), once its bytes are on disk.
bool replaceWith(QTemporaryFile &file, const QString &path)
{
    // The bytes reach the disk before the rename, so the name never points at a file that is only
    // partly written.
    if (!file.flush() || ::fsync(file.handle()) != 0)
        return false;
    // The temporary file sits in the same folder as path, so rename stays on one file system and
    // replaces the old file in one step.
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    // The file now lives at path, and auto-remove is switched off so destroying the object leaves
    // it there.
    file.setAutoRemove(false);
    return true;
}

} // namespace

// waitLines is shared because attend's callback captures the pointer and may outlive this call.
ReportDatasetExport::ReportDatasetExport(QString sql_connection_name, const ProtocolData &protocol_data, Logger logger,
                                         QStringList secret_texts)
    : connectionName(std::move(sql_connection_name)), data(protocol_data), log(std::move(logger)),
      secrets(std::move(secret_texts)), waitLines(std::make_shared<ExportWaitLines>())
{
}

ReportDatasetExport::~ReportDatasetExport() = default;

int ReportDatasetExport::pastDataDays(const QVariantMap &settings)
{
    const QVariant stored = settings.value(QStringLiteral("AiReportPastDataDays"));
    // A setting that is not a number reads as 0. For example, 0 becomes 1, 1000 becomes 365 and an
    // absent setting gives 30.
    const int days = stored.isValid() ? stored.toInt() : kDefaultPastDataDays;
    return std::clamp(days, 1, kMaxPastDataDays);
}

void ReportDatasetExport::logTagFailure(const QString &message, const QString &code, const QString &details) const
{
    QString type = ProtocolIf::ProtocolTypeToString(data.type);
    if (type.isEmpty())
        type = QStringLiteral("SQL_DATABASE");
    // details may quote the server, so the configured secret texts are redacted before logging.
    LogManager::instance().logError(data.name, type, message, code, PeerText::redacted(details, secrets));
}

void ReportDatasetExport::attend(const QSqlDatabase &db) const
{
    // Without a watchdog or an open connection nothing is hooked; callers call attend again after
    // every reopen.
    if (!watchdog || !db.isOpen())
        return;
    SqlDriverHandle::attend(db, *watchdog, [lines = waitLines, log = log](const SqlServerWitness::Word &word) {
        // Milliseconds from the steady clock let lineFor measure waits that wall-clock changes
        // cannot distort; an empty line means there is nothing to log.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const qint64 now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        if (const QString line = lines->lineFor(word, now_ms); !line.isEmpty() && log)
            log(line);
    });
}

QSqlError ReportDatasetExport::causeOf(const QSqlError &error) const
{
    // Only a cut for silence recasts the error. It keeps the original text as database text, keeps
    // the native code and takes the connection-error type.
    if (!error.isValid() || !watchdog || watchdog->wasCut() != SqlSessionWatchdog::Cut::Silence)
        return error;
    return QSqlError(SqlSession::cutError().driverText(), error.text(), QSqlError::ConnectionError,
                     error.nativeErrorCode());
}

QString ReportDatasetExport::healthCheck(QSqlDatabase &db) const
{
    if (!db.isValid())
        return QStringLiteral("connection handle is invalid");
    if (!db.isOpen()) {
        if (!db.open())
            return errorDetail(QStringLiteral("connection is closed and reopen failed"), db.lastError());
        attend(db);
    }
    QSqlError first;
    {
        // The probe is scoped so it is gone before the connection may be closed below.
        QSqlQuery probe(db);
        if (probe.exec(QStringLiteral("SELECT 1")))
            return QString();
        first = probe.lastError();
    }
    // Only a lost connection earns a reconnect; any other error is reported as it is.
    if (!SqlConnectionLoss::isLost(db.driverName(), first))
        return errorDetail(QStringLiteral("connection health check failed"), first);
    // The watchdog forgets the old socket before the close, and attend hooks the reopened
    // connection.
    if (watchdog)
        watchdog->setSocket(-1);
    db.close();
    if (!db.open())
        return errorDetail(QStringLiteral("connection health check failed, reconnect attempted, reopen failed"),
                           db.lastError());
    attend(db);
    QSqlQuery again(db);
    if (again.exec(QStringLiteral("SELECT 1")))
        return QString();
    return errorDetail(QStringLiteral("connection health check failed after reconnect"), again.lastError());
}

ReportDatasetExport::DatasetColumns ReportDatasetExport::resolveDatasetColumns(const QSqlDatabase &db,
                                                                               const QString &qualified_table,
                                                                               QSqlError *failure)
{
    // The table in the connection's own schema: a tag may share its name with a table of the
    // server's catalogue, which an unqualified lookup would find instead.
    const QString sql = db.driverName() == u"QODBC" ? QStringLiteral("SELECT TOP 0 * FROM %1")
                                                    : QStringLiteral("SELECT * FROM %1 LIMIT 0");
    QSqlQuery probe(db);
    if (!probe.exec(sql.arg(qualified_table))) {
        const QSqlError error = statementFailure(db, probe);
        // A table proven absent is not a failure: the empty columns make the caller skip the tag
        // as having no value column.
        if (failure && !SqlTableAbsence::proven(db.driverName(), error))
            *failure = error;
        return DatasetColumns();
    }
    const QSqlRecord record = probe.record();
    DatasetColumns columns;
    if (record.isEmpty())
        return columns;
    QHash<QString, QString> lookup;
    for (int i = 0; i < record.count(); ++i) {
        const QString name = record.fieldName(i).trimmed();
        // Keys are lower-cased, so two columns that differ only in case collapse into one entry,
        // and the later column wins.
        if (!name.isEmpty())
            lookup.insert(name.toLower(), name);
    }
    columns.timestampColumn = ReportContentHelpers::firstMatchingColumn(lookup, kTimestampCandidates);
    columns.valueColumn = ReportContentHelpers::firstMatchingColumn(lookup, kValueCandidates);
    columns.valueTypeColumn = ReportContentHelpers::firstMatchingColumn(lookup, kValueTypeCandidates);
    // For example, columns (ts, amount) give ts as the timestamp; no value candidate matches, so
    // "amount" is taken.
    if (columns.valueColumn.isEmpty()) {
        const QString timestamp = columns.timestampColumn.toLower();
        const QString value_type = columns.valueTypeColumn.toLower();
        for (int i = 0; i < record.count(); ++i) {
            const QString name = record.fieldName(i).trimmed();
            const QString lower = name.toLower();
            if (!name.isEmpty() && lower != timestamp && lower != value_type) {
                columns.valueColumn = name;
                break;
            }
        }
    }
    return columns;
}

bool ReportDatasetExport::exportDataset(const QStringList &selected_tags, const QDateTime &now, const QString &path,
                                        QString *error, const std::atomic<bool> *cancelled) const
{
    // Cancellation is checked before each tag and before each row; a relaxed load is enough for a
    // flag that is only polled.
    const auto givenUp = [cancelled] { return cancelled && cancelled->load(std::memory_order_relaxed); };
    error->clear();
    // The reason may quote the server, which may quote what it was sent.
    const auto redactReason = qScopeGuard([&] { *error = PeerText::redacted(*error, secrets); });
    if (!QSqlDatabase::contains(connectionName)) {
        *error = QStringLiteral("AI report SQL dataset export failed because the SQL connection does not exist. "
                                "connectionName=%1 knownConnections=%2")
                     .arg(connectionName, QSqlDatabase::connectionNames().join(QStringLiteral(", ")));
        return false;
    }
    // Every statement of the export waits for the server.
    std::optional<SqlSessionWatchdog::Busy> busy;
    // busy lives until the function returns, so the watchdog sees the whole export as one wait.
    if (watchdog)
        busy.emplace(*watchdog);
    // The second argument opens the connection when it is closed.
    QSqlDatabase db = QSqlDatabase::database(connectionName, true);
    attend(db);
    const QString detail = healthCheck(db);
    if (!detail.isEmpty()) {
        *error = QStringLiteral("AI report SQL dataset export failed because the SQL connection is not ready. "
                                "connectionName=%1 %2")
                     .arg(connectionName, detail);
        return false;
    }
    if (selected_tags.isEmpty()) {
        *error = QStringLiteral("No tags were selected for AI report analysis.");
        return false;
    }

    const int days = pastDataDays(data.customData);
    // For example, 30 days gives a start exactly 30 days before now, in UTC.
    const QDateTime since = now.toUTC().addDays(-days);
    // This text is bound for text timestamp columns and written in place of missing row times.
    const QString since_text = since.toString(Qt::ISODateWithMs);

    // The file is written as the rows arrive, so memory does not grow with the dataset; it
    // replaces the previous dataset only at the end. It holds the plant's history: a
    // temporary file is made readable by its owner only, and keeps that mode in its place.
    // (A save file made with the default mode and restricted afterwards could be opened by
    // another user in between, and read through that descriptor once the rows come.)
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open()) {
        *error = QStringLiteral("Could not write dataset file: %1").arg(path);
        return false;
    }
    QByteArray out;
    bool written = true;
    const auto flush = [&] {
        // The && skips every write after the first failure; the buffer is cleared either way, and
        // written reports the failure at the end.
        written = written && file.write(out) == out.size();
        out.clear();
    };
    // The JSON is built as text, not as a QJsonDocument, so rows can be written while they stream
    // in.
    out.append("{\n    \"frequency\": ");
    appendJsonString(out, data.customData.value(QStringLiteral("AiReportFrequency"), QStringLiteral("Daily")).toString());
    out.append(",\n    \"generatedAtUtc\": ");
    appendJsonString(out, now.toUTC().toString(Qt::ISODateWithMs));
    out.append(",\n    \"pastDataDays\": ");
    out.append(QByteArray::number(days));
    out.append(",\n    \"protocol\": ");
    appendJsonString(out, data.name);
    out.append(",\n    \"tags\": [");

    const QString schema = SqlNaming::currentSchema(connectionName);
    QStringList failures;
    qint64 samples = 0;
    bool first_tag = true;
    const auto lostConnection = [&db](const QSqlError &error) {
        return SqlConnectionLoss::isLost(db.driverName(), error);
    };
    for (const QString &tag : selected_tags) {
        if (givenUp())
            break;
        // -1 means the columns are being looked up, 0 means the query is about to run, and later
        // calls carry the number of rows read.
        if (progress)
            progress(tag, -1);
        const QString table = SqlNaming::tagLogTableName(tag);
        // waitLines names this tag and table in the wait lines it produces.
        waitLines->setTag(tag, table);
        const QString quoted_table = SqlNaming::qualifiedTableName(db.driverName(), schema, table);
        QSqlError failure;
        const DatasetColumns columns = resolveDatasetColumns(db, quoted_table, &failure);
        // A missing table leaves failure unset; any other lookup error ends the whole export.
        failure = causeOf(failure);
        if (failure.isValid()) {
            *error = readFailure(tag, table, QStringLiteral("its columns could not be looked up"), failure,
                                 lostConnection(failure));
            return false;
        }
        if (log) {
            log(QStringLiteral("Resolved dataset columns for table '%1': timestamp='%2' value='%3' value_type='%4'.")
                    .arg(table, orNoneMark(columns.timestampColumn), orNoneMark(columns.valueColumn),
                         orNoneMark(columns.valueTypeColumn)));
        }
        // A tag that cannot be exported is recorded and logged; the others go on.
        const auto skipTag = [&](const QString &message, const QString &code, const QString &reason) {
            // Reasons collected here reach the error message only when no samples are found at
            // all.
            failures.append(reason);
            logTagFailure(message, code, reason);
        };
        if (!data.tags.contains(tag)) {
            skipTag(QStringLiteral("AI report selected tag is not saved on the SQL protocol"),
                    QStringLiteral("AI_REPORT_TAG_NOT_SAVED"),
                    QStringLiteral("tag=%1 table=%2 reason=The tag is selected in the AI report but is not saved on "
                                   "the SQL protocol yet. Save the tag/link configuration before running the report.")
                        .arg(tag, table));
            continue;
        }
        if (columns.valueColumn.isEmpty()) {
            skipTag(QStringLiteral("AI report dataset export could not resolve tag table columns"),
                    QStringLiteral("AI_REPORT_TABLE_COLUMNS_UNAVAILABLE"),
                    QStringLiteral("tag=%1 table=%2 reason=Could not resolve a value column. The tag table may not "
                                   "exist yet or does not contain a supported value column.")
                        .arg(tag, table));
            continue;
        }

        const auto field = [&](const QString &column) {
            return SqlNaming::quoteSqlIdentifier(connectionName, column, QSqlDriver::FieldName);
        };
        // Without a timestamp column NULL is selected, with no time filter or ordering, and every
        // row gets since_text as its time.
        const bool has_time = !columns.timestampColumn.isEmpty();
        QString sql = QStringLiteral("SELECT %1 AS dataset_timestamp, %2 AS dataset_value FROM %3")
                          .arg(has_time ? field(columns.timestampColumn) : QStringLiteral("NULL"),
                               field(columns.valueColumn), quoted_table);
        QStringList conditions;
        if (!columns.valueTypeColumn.isEmpty()) {
            // LOWER makes the match case-insensitive, so a type of 'FLOAT' passes.
            conditions.append(QStringLiteral("LOWER(%1) IN ('integer','float','double','number','numeric','decimal')")
                                  .arg(field(columns.valueTypeColumn)));
        }
        if (has_time)
            conditions.append(QStringLiteral("%1 >= :since_utc").arg(field(columns.timestampColumn)));
        if (!conditions.isEmpty())
            sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
        if (has_time)
            sql += QStringLiteral(" ORDER BY %1 ASC").arg(field(columns.timestampColumn));

        if (progress)
            progress(tag, 0);
        // The tag's statement is kept past the export (see statement).
        statement = std::make_unique<QSqlQuery>(db);
        QSqlQuery &query = *statement;
        // Forward-only reading lets the driver skip caching rows it has already returned.
        query.setForwardOnly(true);
        bool ok = query.prepare(sql);
        if (ok && has_time) {
            // Only a column named timestamp_utc is compared as text; every other name is bound as
            // a QDateTime.
            const bool text_time = columns.timestampColumn.trimmed().toLower() == u"timestamp_utc";
            query.bindValue(QStringLiteral(":since_utc"), text_time ? QVariant(since_text) : QVariant(since));
        }
        if (!ok || !query.exec()) {
            const QSqlError failed = causeOf(statementFailure(db, query));
            const QString details = QStringLiteral("table=%1 error=%2").arg(table, failed.text());
            // A proven missing table only skips the tag. A lost connection is not logged as a tag
            // failure, because the returned error already names it.
            if (SqlTableAbsence::proven(db.driverName(), failed)) {
                skipTag(QStringLiteral("Failed to query tag values for isolation forest dataset"),
                        failed.nativeErrorCode(), details);
                continue;
            }
            const bool lost = lostConnection(failed);
            if (!lost) {
                logTagFailure(QStringLiteral("Failed to query tag values for isolation forest dataset"),
                              failed.nativeErrorCode(), details);
            }
            *error = readFailure(tag, table, QStringLiteral("its values could not be queried"), failed, lost);
            return false;
        }

        // The tag's object is opened only after its statement ran, so a skipped tag leaves no
        // entry. Every entry but the first is preceded by a comma.
        out.append(first_tag ? "\n        {\n            \"rows\": [" : ",\n        {\n            \"rows\": [");
        first_tag = false;
        bool first_row = true;
        qint64 rows = 0;
        while (!givenUp() && query.next()) {
            if (progress)
                progress(tag, ++rows);
            double value = 0;
            // Rows whose value is not a finite number are dropped and are not counted in samples.
            if (!sampleValue(query.value(1), &value))
                continue;
            QString time = has_time ? query.value(0).toString().trimmed() : QString();
            if (time.isEmpty())
                time = since_text;
            out.append(first_row ? "\n                {\n                    \"timestampUtc\": "
                                 : ",\n                {\n                    \"timestampUtc\": ");
            first_row = false;
            appendJsonString(out, time);
            out.append(",\n                    \"value\": ");
            appendJsonNumber(out, value);
            out.append("\n                }");
            ++samples;
            // For example, a buffer of 1 MiB plus one row is written, then emptied.
            if (out.size() > kFlushBytes)
                flush();
        }
        // The rows end alike at their end and at a broken connection: only the error tells,
        // and a tag cut short is never taken for the whole.
        if (!givenUp() && query.lastError().isValid()) {
            const QSqlError failed = causeOf(query.lastError());
            *error = readFailure(tag, table, QStringLiteral("its rows ended with an error"), failed,
                                 lostConnection(failed));
            return false;
        }
        // A tag with no samples closes its list at once, as "rows": [].
        out.append(first_row ? "],\n            \"table\": " : "\n            ],\n            \"table\": ");
        appendJsonString(out, table);
        out.append(",\n            \"tag\": ");
        appendJsonString(out, tag);
        out.append("\n        }");
    }

    // Returning here destroys the temporary file with auto-remove on, so the previous dataset
    // stays in place.
    if (givenUp()) {
        *error = QStringLiteral("AI report SQL dataset export was given up: the connection was released.");
        return false;
    }
    // No file replaces the dataset; at most the first three skip reasons are appended to the
    // message.
    if (samples == 0) {
        *error = QStringLiteral("No numeric samples were found for selected tags.");
        if (!failures.isEmpty())
            *error += u' ' + failures.mid(0, 3).join(QStringLiteral(" | "));
        return false;
    }
    out.append(first_tag ? "],\n    \"sampleCount\": " : "\n    ],\n    \"sampleCount\": ");
    out.append(QByteArray::number(samples));
    out.append("\n}\n");
    flush();
    // Any earlier failed write makes written false, so a partial file never replaces the old one.
    if (!written || !replaceWith(file, path)) {
        *error = QStringLiteral("Could not write dataset file: %1").arg(path);
        return false;
    }
    return true;
}
