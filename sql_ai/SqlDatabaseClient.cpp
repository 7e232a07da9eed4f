#include "SqlDatabaseClient.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <cmath>
#include <optional>

#include "SqlAiReportRunner.h"
#include "SqlConnectionSettings.h"
#include "SqlNaming.h"
#include "SqlStatements.h"

Q_LOGGING_CATEGORY(lcSql, "quenderfall.sql")

namespace {

constexpr ProtocolType kSqlDatabaseType = 10;
constexpr int kHeavyRefreshMs = 60000;
const QString kMetadataTable = QStringLiteral("tag_metadata");

const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("SQL_DATABASE"), kSqlDatabaseType,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new SqlDatabaseClient(d, p);
                                                      }),
                         true);

// Setting defaults, inserted only for keys that are missing.
const QList<QPair<QString, QVariant>> &settingDefaults()
{
    static const QList<QPair<QString, QVariant>> defaults = {
        {QStringLiteral("DbType"), QStringLiteral("PostgreSQL")},
        {QStringLiteral("Ip"), QStringLiteral("localhost")},
        {QStringLiteral("Port"), 5432},
        {QStringLiteral("Database"), QString()},
        {QStringLiteral("User"), QString()},
        {QStringLiteral("Pass"), QString()},
        {QStringLiteral("Timeout"), 60000},
        {QStringLiteral("AiReportsEnabled"), false},
        {QStringLiteral("AiApiKey"), QString()},
        {QStringLiteral("AiApiUrl"), QString()},
        {QStringLiteral("AiApiUseCustomModel"), false},
        {QStringLiteral("AiApiModelName"), QString()},
        {QStringLiteral("AiReportItems"), QVariantList()},
        {QStringLiteral("AiReportTags"), QVariantList()},
        {QStringLiteral("AiReportFrequency"), QStringLiteral("Daily")},
        {QStringLiteral("AiReportCustomDays"), 1},
        {QStringLiteral("AiReportCustomSeconds"), 86400},
        {QStringLiteral("AiReportPastDataDays"), 30},
        {QStringLiteral("AiReportEmail"), QString()},
        {QStringLiteral("AiReportRecipientEmails"), QString()},
        {QStringLiteral("AiReportEmailPassword"), QString()},
        {QStringLiteral("AiReportEmailSmtpHost"), QString()},
        {QStringLiteral("AiReportEmailSmtpPort"), 587},
        {QStringLiteral("AiReportEmailSmtp"), QString()},
        {QStringLiteral("AiReportPromptExtra"), QString()},
        {QStringLiteral("AiReportEmailMessageExtra"), QString()},
        {QStringLiteral("AiReportLanguage"), QStringLiteral("English")},
        {QStringLiteral("AiReportIsolationForestEnabled"), false},
        {QStringLiteral("AiReportIsolationModelPath"), QString()},
        {QStringLiteral("AiReportIsolationLastTrainUtc"), QString()},
        {QStringLiteral("AiReportIsolationLastAnalysisUtc"), QString()},
        {QStringLiteral("AiReportIsolationLastAnalysisJson"), QString()},
        {QStringLiteral("AiReportIsolationLastError"), QString()},
        {QStringLiteral("AiReportLastRunUtc"), QString()},
        {QStringLiteral("AiReportLastLlmUtc"), QString()},
        {QStringLiteral("AiReportLastLlmRawResponse"), QString()},
        {QStringLiteral("AiReportLastLlmReport"), QString()},
        {QStringLiteral("AiReportLastEmailUtc"), QString()},
        {QStringLiteral("AiReportLastEmailError"), QString()},
        {QStringLiteral("AiReportConfigs"), QVariantList()},
        {QStringLiteral("AiReportActiveName"), QString()},
        {QStringLiteral("LastConnectionError"), QString()},
    };
    return defaults;
}

// Prepared statements kept per open session (one insert per tag table and the statistics
// update); beyond this many the whole set is dropped and prepared again as needed.
constexpr qsizetype kMaxPreparedStatements = 4096;

QString nowUtcText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QVariant doubleOrNull(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType::fromType<double>());
}

// Qt's SQL drivers bind a null QString as SQL NULL; the value columns want an empty text.
QString notNull(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// Qt fails a statement on a handle that is not open without giving an error; such a
// failure gets one, so that it is seen and logged like any other.
QSqlError failureOf(const QSqlError &error)
{
    return error.isValid() ? error
                           : QSqlError(QStringLiteral("The database connection is not open"), QString(),
                                       QSqlError::ConnectionError);
}

QString tableSubject(const QString &table)
{
    return QStringLiteral("table=") + table;
}

} // namespace

SqlDatabaseClient::SqlDatabaseClient(const ProtocolData &protocol_data, QObject *parent)
    : ProtocolBase(protocol_data, parent)
{
    connectionName = QStringLiteral("sql_database_%1_%2")
                         .arg(QString::number(reinterpret_cast<quintptr>(this), 16), data.name);
    data.type = kSqlDatabaseType;
    data.icon = QStringLiteral("qrc:/images/images/sql_database.png");
    for (const auto &[key, value] : settingDefaults()) {
        if (!data.customData.contains(key))
            data.SetCustomValue(key, value);
    }
    reportRunner = new SqlAiReportRunner(
        connectionName, [this](const QVariantMap &settings) { persistSettings(settings); }, this);
    heavyRefreshTimer = new QTimer(this);
    heavyRefreshTimer->setSingleShot(true);
    heavyRefreshTimer->setInterval(kHeavyRefreshMs);
    connect(heavyRefreshTimer, &QTimer::timeout, this, &SqlDatabaseClient::flushHeavyMetadataRefresh);
    connect(this, &ProtocolBase::ProtocolDataChanged, this, &SqlDatabaseClient::onProtocolDataChanged,
            Qt::DirectConnection);
}

SqlDatabaseClient::~SqlDatabaseClient()
{
    heavyRefreshTimer->disconnect(this);
    closeConnection();
}

void SqlDatabaseClient::persistSettings(const QVariantMap &settings)
{
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        data.SetCustomValue(it.key(), it.value());
}

void SqlDatabaseClient::onProtocolDataChanged()
{
    if (!reportRunner)
        return;
    if (databaseOpen)
        reportRunner->startScheduler(data);
    else
        reportRunner->setProtocolData(data);
}

// ---- opening and closing ----------------------------------------------------------------

void SqlDatabaseClient::ConnectToPeer()
{
    databaseOpen = false;
    const SqlConnectionSettings target = SqlConnectionSettings::fromSettings(data.customData);
    const QStringList available = QSqlDatabase::drivers();
    const QString driver = sqlDriverForDbType(target.dbType, available);
    if (driver.isEmpty()) {
        failConnect(QStringLiteral("Unsupported SQL driver type"), target.dbType,
                    sqlConnectionDiagnostics(target.dbType, QString(), target.host, target.port, target.database,
                                             target.user, QString(), QSqlError()));
        return;
    }
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        const QString diagnostics = sqlConnectionDiagnostics(target.dbType, driver, target.host, target.port,
                                                             target.database, target.user, QString(), QSqlError());
        failConnect(QStringLiteral("Requested SQL driver is not available in this Qt runtime"), driver,
                    QStringLiteral("%1 availableDrivers=%2").arg(diagnostics, available.join(QStringLiteral(", "))));
        return;
    }

    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
    const QString options = sqlConnectOptions(driver, target.timeoutSeconds());
    bool opened = false;
    QSqlError error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, connectionName);
        db.setHostName(target.host);
        db.setPort(target.port);
        db.setDatabaseName(target.database);
        db.setUserName(target.user);
        db.setPassword(target.password);
        if (!options.isEmpty())
            db.setConnectOptions(options);
        opened = db.open();
        if (!opened)
            error = db.lastError();
    }
    if (!opened) {
        // The log keeps the full diagnostics; the user is shown one sentence.
        failConnect(QStringLiteral("Failed to connect SQL database"), error.nativeErrorCode(),
                    sqlConnectionDiagnostics(target.dbType, driver, target.host, target.port, target.database,
                                             target.user, options, error),
                    sqlOpenFailureText(target.dbType, target.host, target.port, target.database, target.user, error));
        return;
    }
    data.SetCustomValue(QStringLiteral("LastConnectionError"), QString());
    startSession();
    databaseOpen = true;
    reportConnected();
    if (reportRunner)
        reportRunner->startScheduler(data);
}

void SqlDatabaseClient::failConnect(const QString &message, const QString &code, const QString &details,
                                    const QString &shown)
{
    data.SetCustomValue(QStringLiteral("LastConnectionError"),
                        shown.isEmpty() ? messageWithDetails(message, details) : shown);
    data.status = ConnectionState::ConnectionError;
    Q_EMIT ProtocolStatusChanged(data.name, QStringLiteral("Error"), false);
    logEvent(message, code, details);
}

void SqlDatabaseClient::dropPendingHeavyRefresh()
{
    heavyRefreshTimer->stop();
    pendingHeavyRefreshTables.clear();
}

void SqlDatabaseClient::closeConnection()
{
    dropPendingHeavyRefresh();
    forgetSession();
    if (!QSqlDatabase::contains(connectionName))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

void SqlDatabaseClient::DisconnectFromPeer()
{
    dropPendingHeavyRefresh();
    closeConnection();
    if (reportRunner)
        reportRunner->stopScheduler();
    databaseOpen = false;
    reportConnectionLost();
}

// ---- the open session --------------------------------------------------------------------

void SqlDatabaseClient::startSession()
{
    forgetSession();
    const QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    driverName = db.driverName();
    tableSchema = SqlNaming::currentSchema(connectionName);
}

void SqlDatabaseClient::forgetSession()
{
    metadataTableReady = false;
    knownTables.clear();
    statisticsRows.clear();
    preparedStatements.clear();
}

bool SqlDatabaseClient::openHandle(QSqlError *error)
{
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (db.isOpen())
        return true;
    forgetSession();
    if (!db.open()) {
        *error = failureOf(db.lastError());
        return false;
    }
    startSession();
    return true;
}

SqlDatabaseClient::SessionState SqlDatabaseClient::recoverSession()
{
    forgetSession();
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (db.isOpen()) {
        QSqlQuery ping(db);
        if (ping.exec(QStringLiteral("SELECT 1")))
            return SessionState::Healthy;
        ping.clear();
        db.close();
    }
    if (!db.open())
        return SessionState::Down;
    startSession();
    return SessionState::Reopened;
}

std::shared_ptr<QSqlQuery> SqlDatabaseClient::preparedStatement(const QString &sql, QSqlError *error)
{
    if (const auto found = preparedStatements.constFind(sql); found != preparedStatements.cend())
        return *found;
    if (preparedStatements.size() >= kMaxPreparedStatements)
        preparedStatements.clear();
    const QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (!db.isOpen()) {
        *error = failureOf(QSqlError());
        return nullptr;
    }
    auto query = std::make_shared<QSqlQuery>(db);
    if (!query->prepare(sql)) {
        *error = failureOf(query->lastError());
        return nullptr;
    }
    preparedStatements.insert(sql, query);
    return query;
}

// ---- storing values ---------------------------------------------------------------------

QString SqlDatabaseClient::qualifiedTable(const QString &table) const
{
    return SqlNaming::qualifiedTableName(driverName, tableSchema, table);
}

void SqlDatabaseClient::noteFailure(const QString &message, const QString &code, const QString &details)
{
    notedFailures.append({message, code, details});
}

void SqlDatabaseClient::noteSqlFailure(const QString &message, const QSqlError &error, const QString &subject)
{
    noteFailure(message, error.nativeErrorCode(), subject + QStringLiteral(" error=") + error.text());
}

void SqlDatabaseClient::logNotedFailures()
{
    for (const NotedFailure &failure : std::exchange(notedFailures, {}))
        logEvent(failure.message, failure.code, failure.details);
}

void SqlDatabaseClient::WriteValue(const QString &tag_name, const QString &value)
{
    if (!databaseOpen || !QSqlDatabase::contains(connectionName))
        return;
    const QString table = SqlNaming::tagLogTableName(tag_name);
    const SqlNaming::SenderParts sender = SqlNaming::splitSenderKey(lastSender);
    const QString type = SqlNaming::detectValueType(value);
    double x = 0;
    const bool numeric = (type == u"integer" || type == u"float") && SqlNaming::valueToDouble(value, &x);
    const StoredRow row{notNull(sender.protocol), notNull(sender.tag), nowUtcText(), notNull(value), type};

    // A failure may come from what this session remembered (a table dropped since) or from
    // a server that dropped the connection: then the value is tried once more on a fresh
    // session, and only the failures of the last try are logged.
    bool stored = false;
    for (int attempt = 0; attempt < 2 && !stored; ++attempt) {
        const bool knew_table = knownTables.contains(table);
        notedFailures.clear();
        stored = storeRow(table, row, numeric, x);
        if (stored || attempt == 1)
            break;
        const SessionState state = recoverSession();
        if (state == SessionState::Down || (state == SessionState::Healthy && !knew_table))
            break;
    }
    logNotedFailures();
    if (stored && data.HasTag(tag_name))
        UpdateTagValue(value, data.TagAt(tag_name));
}

bool SqlDatabaseClient::storeRow(const QString &table, const StoredRow &row, bool numeric, double x)
{
    QSqlError error;
    if (!openHandle(&error)) {
        noteSqlFailure(QStringLiteral("Failed to insert value into SQL table"), error, tableSubject(table));
        return false;
    }
    if (!ensureTagTable(table))
        return false;
    if (numeric && !ensureMetadataRow(table)) {
        noteFailure(QStringLiteral("Failed to ensure SQL tag metadata row before incremental update"),
                    tableSubject(table));
        numeric = false;
    }

    if (numeric && driverName == u"QPSQL" && storeCountedRow(table, row, x))
        return true;

    // MySQL and MariaDB commit the row and its count together: one commit instead of two. A
    // failed statistics update there leaves the insert in the transaction, which commits.
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    const bool grouped = numeric && (driverName == u"QMYSQL" || driverName == u"QMARIADB") && db.transaction();
    const std::shared_ptr<QSqlQuery> insert =
        preparedStatement(SqlStatements::insertValue(qualifiedTable(table)), &error);
    if (insert) {
        bindRow(insert.get(), row);
        if (!insert->exec())
            error = failureOf(insert->lastError());
    }
    bool counted = false;
    if (!error.isValid() && numeric)
        counted = updateMetadataIncrementally(table, x);
    if (grouped && !error.isValid() && !db.commit())
        error = failureOf(db.lastError());
    if (error.isValid()) {
        if (grouped)
            db.rollback();
        noteSqlFailure(QStringLiteral("Failed to insert value into SQL table"), error, tableSubject(table));
        return false;
    }
    if (counted)
        scheduleHeavyMetadataRefresh(table);
    else if (numeric)
        noteFailure(QStringLiteral("Failed to update SQL tag metadata incrementally"),
                    QStringLiteral("table=%1 value=%2").arg(table, row.value));
    return true;
}

// PostgreSQL stores the row and counts it in one statement: one round trip and one commit.
// When that statement fails nothing of it is kept, and the caller stores the row on its own.
bool SqlDatabaseClient::storeCountedRow(const QString &table, const StoredRow &row, double x)
{
    QSqlError error;
    const std::shared_ptr<QSqlQuery> query = preparedStatement(
        SqlStatements::insertCountedValue(qualifiedTable(table), qualifiedTable(kMetadataTable)), &error);
    if (!query)
        return false;
    bindRow(query.get(), row);
    bindIncrement(query.get(), table, x);
    if (!query->exec())
        return false;
    if (query->numRowsAffected() > 0) {
        scheduleHeavyMetadataRefresh(table);
    } else {
        statisticsRows.remove(table);
        noteFailure(QStringLiteral("Missing SQL tag metadata row for incremental update"), tableSubject(table));
        noteFailure(QStringLiteral("Failed to update SQL tag metadata incrementally"),
                    QStringLiteral("table=%1 value=%2").arg(table, row.value));
    }
    return true;
}

void SqlDatabaseClient::bindRow(QSqlQuery *query, const StoredRow &row)
{
    query->bindValue(QStringLiteral(":sender_protocol"), row.senderProtocol);
    query->bindValue(QStringLiteral(":sender_tag"), row.senderTag);
    query->bindValue(QStringLiteral(":timestamp_utc"), row.timestamp);
    query->bindValue(QStringLiteral(":value"), row.value);
    query->bindValue(QStringLiteral(":value_type"), row.type);
}

void SqlDatabaseClient::bindIncrement(QSqlQuery *query, const QString &table, double x)
{
    query->bindValue(QStringLiteral(":value_average"), x);
    query->bindValue(QStringLiteral(":value_sum"), x);
    query->bindValue(QStringLiteral(":value_squares"), x * x);
    for (const char *name : {":max_start", ":max_compare", ":max_new", ":min_start", ":min_compare", ":min_new"})
        query->bindValue(QString::fromLatin1(name), x);
    query->bindValue(QStringLiteral(":updated_at_utc"), nowUtcText());
    query->bindValue(QStringLiteral(":tag_table"), table);
}

// A CREATE that failed because another connection created the table meanwhile (or because
// the driver knows no "IF NOT EXISTS") still leaves a table to use: reading its columns tells.
bool SqlDatabaseClient::createTable(const QString &create_sql, const QString &table, QSqlError *error)
{
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    QSqlQuery create(db);
    if (create.exec(create_sql))
        return true;
    *error = failureOf(create.lastError());
    QSqlQuery probe(db);
    return probe.exec(SqlStatements::columnProbe(driverName, table));
}

bool SqlDatabaseClient::ensureTagTable(const QString &table)
{
    if (knownTables.contains(table))
        return true;
    if (!QSqlDatabase::contains(connectionName))
        return false;
    const QString qualified = qualifiedTable(table);
    QSqlError error;
    if (!createTable(SqlStatements::createTagTable(driverName, qualified), qualified, &error)) {
        noteSqlFailure(QStringLiteral("Failed to create SQL tag table"), error, tableSubject(table));
        return false;
    }
    knownTables.insert(table);
    return true;
}

// ---- statistics -------------------------------------------------------------------------

bool SqlDatabaseClient::metadataColumnNames(QStringList *names)
{
    QSqlQuery probe(QSqlDatabase::database(connectionName, false));
    if (!probe.exec(SqlStatements::columnProbe(driverName, qualifiedTable(kMetadataTable))))
        return false;
    const QSqlRecord record = probe.record();
    names->clear();
    for (int i = 0; i < record.count(); ++i)
        names->append(record.fieldName(i));
    return true;
}

bool SqlDatabaseClient::ensureMetadataTable()
{
    if (metadataTableReady)
        return true;
    if (!QSqlDatabase::contains(connectionName))
        return false;
    const QString quoted = qualifiedTable(kMetadataTable);
    QSqlError error;
    if (!createTable(SqlStatements::createMetadataTable(driverName, quoted), quoted, &error)) {
        noteSqlFailure(QStringLiteral("Failed to create SQL tag metadata table"), error, tableSubject(kMetadataTable));
        return false;
    }
    QStringList columns;
    metadataColumnNames(&columns);
    for (const SqlStatements::MetadataColumn &column : SqlStatements::metadataColumns(driverName)) {
        if (columns.contains(column.name, Qt::CaseInsensitive))
            continue;
        QSqlQuery alter(QSqlDatabase::database(connectionName, false));
        const QString sql = SqlStatements::addColumn(
            driverName, quoted, SqlNaming::quoteSqlIdentifier(connectionName, column.name, QSqlDriver::FieldName),
            column.type);
        // Another connection may have added the column meanwhile.
        if (!alter.exec(sql)
            && !(metadataColumnNames(&columns) && columns.contains(column.name, Qt::CaseInsensitive))) {
            noteSqlFailure(QStringLiteral("Failed to alter SQL tag metadata table"), failureOf(alter.lastError()),
                           QStringLiteral("column=") + column.name);
            return false;
        }
    }
    metadataTableReady = true;
    return true;
}

bool SqlDatabaseClient::readNumericValues(const QString &table, QList<double> *values, QSqlError *error)
{
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    query.setForwardOnly(true);
    const bool ok = query.prepare(SqlStatements::numericValues(qualifiedTable(table)));
    if (ok) {
        query.bindValue(QStringLiteral(":integer_type"), QStringLiteral("integer"));
        query.bindValue(QStringLiteral(":float_type"), QStringLiteral("float"));
    }
    if (!ok || !query.exec()) {
        *error = failureOf(query.lastError());
        return false;
    }
    while (query.next()) {
        double x = 0;
        if (SqlNaming::valueToDouble(query.value(0).toString(), &x))
            values->append(x);
    }
    return true;
}

// Whether the tag table's statistics row exists; false when the read failed.
bool SqlDatabaseClient::readMetadataRow(const QString &table, bool *exists, QSqlError *error)
{
    QSqlQuery select(QSqlDatabase::database(connectionName, false));
    const bool ok = select.prepare(SqlStatements::selectSampleCount(qualifiedTable(kMetadataTable)));
    if (ok)
        select.bindValue(QStringLiteral(":tag_table"), table);
    if (!ok || !select.exec()) {
        *error = failureOf(select.lastError());
        return false;
    }
    *exists = select.next();
    return true;
}

// A row that exists is used as it stands, whatever its count: seeding an existing row again
// would count twice the values that another connection stores between its own seeding and
// its first update. Only a missing row is seeded from the values stored so far.
bool SqlDatabaseClient::ensureMetadataRow(const QString &table)
{
    if (statisticsRows.contains(table))
        return true;
    if (!QSqlDatabase::contains(connectionName) || !ensureMetadataTable())
        return false;
    bool exists = false;
    QSqlError error;
    if (!readMetadataRow(table, &exists, &error)) {
        noteSqlFailure(QStringLiteral("Failed to read existing SQL tag metadata row"), error, tableSubject(table));
        return false;
    }
    if (exists) {
        statisticsRows.insert(table);
        return true;
    }

    QList<double> values;
    if (!readNumericValues(table, &values, &error)) {
        noteSqlFailure(QStringLiteral("Failed to read numeric values for metadata"), error, tableSubject(table));
        return false;
    }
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
    const std::optional<double> average =
        values.isEmpty() ? std::nullopt : std::optional<double>(sum / double(values.size()));

    QSqlQuery write(QSqlDatabase::database(connectionName, false));
    const bool ok = write.prepare(SqlStatements::seedStatistics(qualifiedTable(kMetadataTable)));
    if (ok) {
        write.bindValue(QStringLiteral(":tag_table"), table);
        write.bindValue(QStringLiteral(":sample_count"), qint64(values.size()));
        write.bindValue(QStringLiteral(":sum_value"), sum);
        write.bindValue(QStringLiteral(":sum_squares"), sum_squares);
        write.bindValue(QStringLiteral(":max_value"), doubleOrNull(maximum));
        write.bindValue(QStringLiteral(":min_value"), doubleOrNull(minimum));
        write.bindValue(QStringLiteral(":average_value"), doubleOrNull(average));
        write.bindValue(QStringLiteral(":median_value"), doubleOrNull(std::nullopt));
        write.bindValue(QStringLiteral(":standard_deviation"), doubleOrNull(std::nullopt));
        write.bindValue(QStringLiteral(":updated_at_utc"), nowUtcText());
        write.bindValue(QStringLiteral(":heavy_stats_updated_at_utc"), QVariant(QMetaType::fromType<QString>()));
    }
    // Another connection may have seeded the row meanwhile.
    if ((!ok || !write.exec()) && !(readMetadataRow(table, &exists, &error) && exists)) {
        noteSqlFailure(QStringLiteral("Failed to seed SQL tag metadata row"), failureOf(write.lastError()),
                       tableSubject(table));
        return false;
    }
    statisticsRows.insert(table);
    return true;
}

bool SqlDatabaseClient::updateMetadataIncrementally(const QString &table, double value)
{
    if (!QSqlDatabase::contains(connectionName))
        return false;
    QSqlError error;
    const std::shared_ptr<QSqlQuery> update =
        preparedStatement(SqlStatements::incrementStatistics(qualifiedTable(kMetadataTable)), &error);
    if (update) {
        bindIncrement(update.get(), table, value);
        if (!update->exec())
            error = failureOf(update->lastError());
    }
    if (!update || error.isValid()) {
        noteSqlFailure(QStringLiteral("Failed to apply SQL tag metadata incremental update"), error,
                       tableSubject(table));
        return false;
    }
    if (update->numRowsAffected() == 0) {
        statisticsRows.remove(table);
        noteFailure(QStringLiteral("Missing SQL tag metadata row for incremental update"), tableSubject(table));
        return false;
    }
    return true;
}

bool SqlDatabaseClient::refreshHeavyMetadata(const QString &table)
{
    if (!ensureMetadataRow(table))
        return false;
    QList<double> values;
    QSqlError read_error;
    if (!readNumericValues(table, &values, &read_error)) {
        noteSqlFailure(QStringLiteral("Failed to read numeric values for heavy SQL metadata refresh"), read_error,
                       tableSubject(table));
        return false;
    }
    std::optional<double> median;
    std::optional<double> deviation;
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

    QSqlQuery update(QSqlDatabase::database(connectionName, false));
    const bool ok = update.prepare(SqlStatements::updateHeavyStatistics(qualifiedTable(kMetadataTable)));
    if (ok) {
        update.bindValue(QStringLiteral(":median_value"), doubleOrNull(median));
        update.bindValue(QStringLiteral(":standard_deviation"), doubleOrNull(deviation));
        update.bindValue(QStringLiteral(":heavy_stats_updated_at_utc"), nowUtcText());
        update.bindValue(QStringLiteral(":tag_table"), table);
    }
    if (!ok || !update.exec()) {
        noteSqlFailure(QStringLiteral("Failed to update heavy SQL tag metadata"), failureOf(update.lastError()),
                       tableSubject(table));
        return false;
    }
    return true;
}

void SqlDatabaseClient::scheduleHeavyMetadataRefresh(const QString &table)
{
    if (table.trimmed().isEmpty())
        return;
    pendingHeavyRefreshTables.insert(table);
    if (!heavyRefreshTimer->isActive())
        heavyRefreshTimer->start();
}

void SqlDatabaseClient::flushHeavyMetadataRefresh()
{
    if (pendingHeavyRefreshTables.isEmpty())
        return;
    const QSet<QString> tables = std::exchange(pendingHeavyRefreshTables, {});
    if (!databaseOpen || !QSqlDatabase::contains(connectionName))
        return;
    QSqlError open_error;
    const bool open = openHandle(&open_error);
    for (const QString &table : tables) {
        notedFailures.clear();
        const bool refreshed = open && refreshHeavyMetadata(table);
        logNotedFailures();
        if (!refreshed)
            logEvent(QStringLiteral("Failed to flush heavy SQL tag metadata refresh"), tableSubject(table));
    }
}
