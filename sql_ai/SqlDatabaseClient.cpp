#include "SqlDatabaseClient.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <cmath>

#include "SqlAiReportRunner.h"
#include "SqlConnectionSettings.h"
#include "SqlNaming.h"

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

// Statistics columns other than the key, with their type when added to an older table.
// "DOUBLE" is spelled for the driver by doubleType().
struct MetadataColumn
{
    const char *name;
    const char *type;
};
constexpr MetadataColumn kMetadataColumns[] = {
    {"sample_count", "BIGINT NOT NULL DEFAULT 0"},
    {"sum_value", "DOUBLE NOT NULL DEFAULT 0"},
    {"sum_squares", "DOUBLE NOT NULL DEFAULT 0"},
    {"max_value", "DOUBLE"},
    {"min_value", "DOUBLE"},
    {"average_value", "DOUBLE"},
    {"median_value", "DOUBLE"},
    {"standard_deviation", "DOUBLE"},
    {"updated_at_utc", "VARCHAR(64) NOT NULL DEFAULT ''"},
    {"heavy_stats_updated_at_utc", "VARCHAR(64)"},
};

// MySQL and MariaDB take "DOUBLE"; PostgreSQL and SQL Server (through ODBC) do not.
QString withDoubleType(QString sql, const QString &driver)
{
    if (driver == u"QPSQL")
        sql.replace(QLatin1String("DOUBLE"), QLatin1String("DOUBLE PRECISION"));
    else if (driver == u"QODBC")
        sql.replace(QLatin1String("DOUBLE"), QLatin1String("FLOAT"));
    return sql;
}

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
        failConnect(QStringLiteral("Failed to connect SQL database"), error.nativeErrorCode(),
                    sqlConnectionDiagnostics(target.dbType, driver, target.host, target.port, target.database,
                                             target.user, options, error));
        return;
    }
    data.SetCustomValue(QStringLiteral("LastConnectionError"), QString());
    databaseOpen = true;
    reportConnected();
    if (reportRunner)
        reportRunner->startScheduler(data);
}

void SqlDatabaseClient::failConnect(const QString &message, const QString &code, const QString &details)
{
    data.SetCustomValue(QStringLiteral("LastConnectionError"), messageWithDetails(message, details));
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

// ---- storing values ---------------------------------------------------------------------

QString SqlDatabaseClient::quotedTable(const QString &table) const
{
    return SqlNaming::quoteSqlIdentifier(connectionName, table, QSqlDriver::TableName);
}

void SqlDatabaseClient::logSqlFailure(const QString &message, const QSqlError &error, const QString &subject) const
{
    logEvent(message, error.nativeErrorCode(), subject + QStringLiteral(" error=") + error.text());
}

void SqlDatabaseClient::WriteValue(const QString &tag_name, const QString &value)
{
    if (!databaseOpen || !QSqlDatabase::contains(connectionName))
        return;
    const QString table = SqlNaming::tagLogTableName(tag_name);
    if (!ensureTagTable(table))
        return;

    const SqlNaming::SenderParts sender = SqlNaming::splitSenderKey(lastSender);
    const QString type = SqlNaming::detectValueType(value);
    double x = 0;
    bool numeric = (type == u"integer" || type == u"float") && SqlNaming::valueToDouble(value, &x);
    if (numeric && !ensureMetadataRow(table)) {
        logEvent(QStringLiteral("Failed to ensure SQL tag metadata row before incremental update"),
                 tableSubject(table));
        numeric = false;
    }

    {
        QSqlQuery insert(QSqlDatabase::database(connectionName));
        const bool ok = insert.prepare(QStringLiteral("INSERT INTO %1 (sender_protocol, sender_tag, timestamp_utc, "
                                                      "value, value_type) VALUES (:sender_protocol, :sender_tag, "
                                                      ":timestamp_utc, :value, :value_type)")
                                           .arg(quotedTable(table)));
        if (ok) {
            insert.bindValue(QStringLiteral(":sender_protocol"), notNull(sender.protocol));
            insert.bindValue(QStringLiteral(":sender_tag"), notNull(sender.tag));
            insert.bindValue(QStringLiteral(":timestamp_utc"), nowUtcText());
            insert.bindValue(QStringLiteral(":value"), notNull(value));
            insert.bindValue(QStringLiteral(":value_type"), notNull(type));
        }
        if (!ok || !insert.exec()) {
            logSqlFailure(QStringLiteral("Failed to insert value into SQL table"), insert.lastError(),
                          tableSubject(table));
            return;
        }
    }

    if (numeric) {
        if (updateMetadataIncrementally(table, x))
            scheduleHeavyMetadataRefresh(table);
        else
            logEvent(QStringLiteral("Failed to update SQL tag metadata incrementally"),
                     QStringLiteral("table=%1 value=%2").arg(table, value));
    }
    if (data.HasTag(tag_name))
        UpdateTagValue(value, data.TagAt(tag_name));
}

bool SqlDatabaseClient::ensureTagTable(const QString &table)
{
    if (!QSqlDatabase::contains(connectionName))
        return false;
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (db.tables(QSql::Tables).contains(table))
        return true;
    QSqlQuery create(db);
    if (create.exec(QStringLiteral("CREATE TABLE %1 (sender_protocol VARCHAR(255) NOT NULL,sender_tag VARCHAR(255) "
                                   "NOT NULL,timestamp_utc VARCHAR(64) NOT NULL,value VARCHAR(2048) NOT "
                                   "NULL,value_type VARCHAR(64) NOT NULL)")
                        .arg(quotedTable(table))))
        return true;
    logSqlFailure(QStringLiteral("Failed to create SQL tag table"), create.lastError(), tableSubject(table));
    return false;
}

// ---- statistics -------------------------------------------------------------------------

bool SqlDatabaseClient::ensureMetadataTable()
{
    if (!QSqlDatabase::contains(connectionName))
        return false;
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    const QString driver = db.driverName();
    const QString quoted = quotedTable(kMetadataTable);
    if (!db.tables(QSql::Tables).contains(kMetadataTable)) {
        QSqlQuery create(db);
        const QString sql = withDoubleType(
            QStringLiteral("CREATE TABLE %1 (tag_table VARCHAR(255) PRIMARY KEY,sample_count BIGINT NOT NULL DEFAULT "
                           "0,sum_value DOUBLE NOT NULL DEFAULT 0,sum_squares DOUBLE NOT NULL DEFAULT 0,max_value "
                           "DOUBLE,min_value DOUBLE,average_value DOUBLE,median_value DOUBLE,standard_deviation "
                           "DOUBLE,updated_at_utc VARCHAR(64) NOT NULL,heavy_stats_updated_at_utc VARCHAR(64))")
                .arg(quoted),
            driver);
        if (create.exec(sql))
            return true;
        logSqlFailure(QStringLiteral("Failed to create SQL tag metadata table"), create.lastError(),
                      tableSubject(kMetadataTable));
        return false;
    }

    QSqlRecord columns = db.record(kMetadataTable);
    if (columns.isEmpty()) {
        QSqlQuery probe(db);
        const QString sql = driver == u"QODBC" ? QStringLiteral("SELECT TOP 0 * FROM %1")
                                               : QStringLiteral("SELECT * FROM %1 LIMIT 0");
        if (probe.exec(sql.arg(quoted)))
            columns = probe.record();
    }
    for (const MetadataColumn &column : kMetadataColumns) {
        const QString name = QString::fromLatin1(column.name);
        bool present = false;
        for (int i = 0; i < columns.count() && !present; ++i)
            present = columns.fieldName(i).compare(name, Qt::CaseInsensitive) == 0;
        if (present)
            continue;
        const QString add = driver == u"QODBC" ? QStringLiteral("ALTER TABLE %1 ADD %2 %3")
                                               : QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3");
        QSqlQuery alter(db);
        const QString sql = add.arg(quoted, SqlNaming::quoteSqlIdentifier(connectionName, name, QSqlDriver::FieldName),
                                    withDoubleType(QString::fromLatin1(column.type), driver));
        if (!alter.exec(sql)) {
            logSqlFailure(QStringLiteral("Failed to alter SQL tag metadata table"), alter.lastError(),
                          QStringLiteral("column=") + name);
            return false;
        }
    }
    return true;
}

bool SqlDatabaseClient::readNumericValues(const QString &table, QList<double> *values, QSqlError *error)
{
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    query.setForwardOnly(true);
    const bool ok = query.prepare(QStringLiteral("SELECT value FROM %1 WHERE value_type = :integer_type OR "
                                                 "value_type = :float_type")
                                      .arg(quotedTable(table)));
    if (ok) {
        query.bindValue(QStringLiteral(":integer_type"), QStringLiteral("integer"));
        query.bindValue(QStringLiteral(":float_type"), QStringLiteral("float"));
    }
    if (!ok || !query.exec()) {
        *error = query.lastError();
        return false;
    }
    while (query.next()) {
        double x = 0;
        if (SqlNaming::valueToDouble(query.value(0).toString(), &x))
            values->append(x);
    }
    return true;
}

bool SqlDatabaseClient::ensureMetadataRow(const QString &table)
{
    if (!QSqlDatabase::contains(connectionName) || !ensureMetadataTable())
        return false;
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    const QString quoted = quotedTable(kMetadataTable);
    bool row_exists = false;
    {
        QSqlQuery select(db);
        const bool ok = select.prepare(QStringLiteral("SELECT sample_count FROM %1 WHERE tag_table = :tag_table")
                                           .arg(quoted));
        if (ok)
            select.bindValue(QStringLiteral(":tag_table"), table);
        if (!ok || !select.exec()) {
            logSqlFailure(QStringLiteral("Failed to read existing SQL tag metadata row"), select.lastError(),
                          tableSubject(table));
            return false;
        }
        if (select.next()) {
            if (select.value(0).toLongLong() > 0)
                return true;
            row_exists = true;
        }
    }

    QList<double> values;
    QSqlError read_error;
    if (!readNumericValues(table, &values, &read_error)) {
        logSqlFailure(QStringLiteral("Failed to read numeric values for metadata"), read_error, tableSubject(table));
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

    QSqlQuery write(db);
    bool ok = false;
    if (row_exists) {
        ok = write.prepare(QStringLiteral("UPDATE %1 SET sample_count = :sample_count, sum_value = :sum_value, "
                                          "sum_squares = :sum_squares, max_value = :max_value, min_value = "
                                          ":min_value, average_value = :average_value, updated_at_utc = "
                                          ":updated_at_utc WHERE tag_table = :tag_table")
                               .arg(quoted));
    } else {
        ok = write.prepare(QStringLiteral("INSERT INTO %1 (tag_table, sample_count, sum_value, sum_squares, "
                                          "max_value, min_value, average_value, median_value, standard_deviation, "
                                          "updated_at_utc, heavy_stats_updated_at_utc) VALUES (:tag_table, "
                                          ":sample_count, :sum_value, :sum_squares, :max_value, :min_value, "
                                          ":average_value, :median_value, :standard_deviation, :updated_at_utc, "
                                          ":heavy_stats_updated_at_utc)")
                               .arg(quoted));
        if (ok) {
            write.bindValue(QStringLiteral(":median_value"), doubleOrNull(std::nullopt));
            write.bindValue(QStringLiteral(":standard_deviation"), doubleOrNull(std::nullopt));
            write.bindValue(QStringLiteral(":heavy_stats_updated_at_utc"), QVariant(QMetaType::fromType<QString>()));
        }
    }
    if (ok) {
        write.bindValue(QStringLiteral(":tag_table"), table);
        write.bindValue(QStringLiteral(":sample_count"), qint64(values.size()));
        write.bindValue(QStringLiteral(":sum_value"), sum);
        write.bindValue(QStringLiteral(":sum_squares"), sum_squares);
        write.bindValue(QStringLiteral(":max_value"), doubleOrNull(maximum));
        write.bindValue(QStringLiteral(":min_value"), doubleOrNull(minimum));
        write.bindValue(QStringLiteral(":average_value"), doubleOrNull(average));
        write.bindValue(QStringLiteral(":updated_at_utc"), nowUtcText());
    }
    if (!ok || !write.exec()) {
        logSqlFailure(QStringLiteral("Failed to seed SQL tag metadata row"), write.lastError(), tableSubject(table));
        return false;
    }
    return true;
}

bool SqlDatabaseClient::updateMetadataIncrementally(const QString &table, double value)
{
    if (!QSqlDatabase::contains(connectionName))
        return false;
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    const QString quoted = quotedTable(kMetadataTable);
    qint64 count = 0;
    double sum = 0;
    double sum_squares = 0;
    double maximum = value;
    double minimum = value;
    {
        QSqlQuery select(db);
        const bool ok = select.prepare(QStringLiteral("SELECT sample_count, sum_value, sum_squares, max_value, "
                                                      "min_value FROM %1 WHERE tag_table = :tag_table")
                                           .arg(quoted));
        if (ok)
            select.bindValue(QStringLiteral(":tag_table"), table);
        if (!ok || !select.exec()) {
            logSqlFailure(QStringLiteral("Failed to load SQL tag metadata row for incremental update"),
                          select.lastError(), tableSubject(table));
            return false;
        }
        if (!select.next()) {
            logEvent(QStringLiteral("Missing SQL tag metadata row for incremental update"), tableSubject(table));
            return false;
        }
        count = select.value(0).toLongLong();
        sum = select.value(1).toDouble();
        sum_squares = select.value(2).toDouble();
        if (count >= 1 && !select.isNull(3) && !select.isNull(4)) {
            maximum = std::max(value, select.value(3).toDouble());
            minimum = std::min(value, select.value(4).toDouble());
        }
    }
    count = std::max<qint64>(count, 0);

    QSqlQuery update(db);
    const bool ok = update.prepare(QStringLiteral("UPDATE %1 SET sample_count = :sample_count, sum_value = "
                                                  ":sum_value, sum_squares = :sum_squares, max_value = :max_value, "
                                                  "min_value = :min_value, average_value = :average_value, "
                                                  "updated_at_utc = :updated_at_utc WHERE tag_table = :tag_table")
                                       .arg(quoted));
    if (ok) {
        update.bindValue(QStringLiteral(":sample_count"), count + 1);
        update.bindValue(QStringLiteral(":sum_value"), sum + value);
        update.bindValue(QStringLiteral(":sum_squares"), sum_squares + value * value);
        update.bindValue(QStringLiteral(":max_value"), maximum);
        update.bindValue(QStringLiteral(":min_value"), minimum);
        update.bindValue(QStringLiteral(":average_value"), (sum + value) / double(count + 1));
        update.bindValue(QStringLiteral(":updated_at_utc"), nowUtcText());
        update.bindValue(QStringLiteral(":tag_table"), table);
    }
    if (!ok || !update.exec()) {
        logSqlFailure(QStringLiteral("Failed to apply SQL tag metadata incremental update"), update.lastError(),
                      tableSubject(table));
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
        logSqlFailure(QStringLiteral("Failed to read numeric values for heavy SQL metadata refresh"), read_error,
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
    const bool ok = update.prepare(QStringLiteral("UPDATE %1 SET median_value = :median_value, standard_deviation = "
                                                  ":standard_deviation, heavy_stats_updated_at_utc = "
                                                  ":heavy_stats_updated_at_utc WHERE tag_table = :tag_table")
                                       .arg(quotedTable(kMetadataTable)));
    if (ok) {
        update.bindValue(QStringLiteral(":median_value"), doubleOrNull(median));
        update.bindValue(QStringLiteral(":standard_deviation"), doubleOrNull(deviation));
        update.bindValue(QStringLiteral(":heavy_stats_updated_at_utc"), nowUtcText());
        update.bindValue(QStringLiteral(":tag_table"), table);
    }
    if (!ok || !update.exec()) {
        logSqlFailure(QStringLiteral("Failed to update heavy SQL tag metadata"), update.lastError(),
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
    for (const QString &table : tables) {
        if (!refreshHeavyMetadata(table))
            logEvent(QStringLiteral("Failed to flush heavy SQL tag metadata refresh"), tableSubject(table));
    }
}
