#include "SqlDatabaseClient.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <cmath>
#include <optional>

#include "LlmReportRequest.h"
#include "LogManager.h"
#include "PeerText.h"
#include "ReportEmail.h"
#include "SqlAiReportRunner.h"
#include "SqlConnectionLoss.h"
#include "SqlConnectionSettings.h"
#include "SqlDriverHandle.h"
#include "SqlNaming.h"
#include "SqlStatements.h"

Q_LOGGING_CATEGORY(lcSql, "quenderfall.sql", QtInfoMsg)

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

// Values that waited this long for their commit are logged, at most once a minute.
constexpr qint64 kLateValueMs = 5000;
// After a statement gave up waiting for another session's lock, the values wait this long
// before they are tried again; the thread serves its other events meanwhile.
constexpr int kLockRetryMs = 200;

QString nowUtcText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString utcText(qint64 ms_since_epoch)
{
    return QDateTime::fromMSecsSinceEpoch(ms_since_epoch, Qt::UTC).toString(Qt::ISODateWithMs);
}

QSqlError silentServerError()
{
    return QSqlError(QStringLiteral("The server sent nothing for %1 s").arg(SqlSessionWatchdog::kSilenceBoundMs / 1000),
                     QString(), QSqlError::ConnectionError);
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
    : ProtocolBase(protocol_data, parent, PeerEcho::Stores)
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
    lockRetryTimer = new QTimer(this);
    lockRetryTimer->setSingleShot(true);
    lockRetryTimer->setInterval(kLockRetryMs);
    connect(lockRetryTimer, &QTimer::timeout, this, &SqlDatabaseClient::flushWriteQueue);
    serverProbe = new SqlServerProbe(this);
    connect(serverProbe, &SqlServerProbe::finished, this, &SqlDatabaseClient::serverProbed);
    watchdog = std::make_unique<SqlSessionWatchdog>();
    clock.start();
}

QFuture<void> SqlDatabaseClient::Stop()
{
    watchdog->stopRequested(kStopSettleMs);
    return ProtocolBase::Stop();
}

qint64 SqlDatabaseClient::peerQueueLength() const
{
    return qint64(writeQueue.size()) + storing + qint64(unsettled.size());
}

SqlDatabaseClient::~SqlDatabaseClient()
{
    heavyRefreshTimer->disconnect(this);
    drainWriteQueue();
    closeConnection();
}

void SqlDatabaseClient::persistSettings(const QVariantMap &settings)
{
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        data.SetCustomValue(it.key(), it.value());
}

void SqlDatabaseClient::onProtocolDataChanged()
{
    serverRefusedLogin = false;
    // An attempt under way starts over with the new settings.
    if (serverProbe->running()) {
        serverProbe->cancel();
        ConnectToPeer();
    }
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
    // An attempt under way goes on: another would only start it over.
    if (serverProbe->running())
        return;
    watchdog->clearStop();
    databaseOpen = false;
    const SqlConnectionSettings target = SqlConnectionSettings::fromSettings(data.customData);
    const QString driver = usableDriver(target);
    if (driver.isEmpty())
        return;
    // The driver's open blocks this thread until the server answers; one that took the
    // connection and says nothing is found out first, without blocking.
    if (!serverRefusedLogin && SqlServerProbe::applies(driver, target.host) && target.port > 0
        && target.port <= 0xffff) {
        serverProbe->start(driver, target.host, quint16(target.port), target.timeoutSeconds() * 1000);
        return;
    }
    openDatabase(target, driver);
}

QString SqlDatabaseClient::usableDriver(const SqlConnectionSettings &target)
{
    const QStringList available = QSqlDatabase::drivers();
    const QString driver = sqlDriverForDbType(target.dbType, available);
    if (driver.isEmpty()) {
        failConnect(QStringLiteral("Unsupported SQL driver type"), target.dbType,
                    sqlConnectionDiagnostics(target.dbType, QString(), target.host, target.port, target.database,
                                             target.user, QString(), QSqlError()));
        return QString();
    }
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        const QString diagnostics = sqlConnectionDiagnostics(target.dbType, driver, target.host, target.port,
                                                             target.database, target.user, QString(), QSqlError());
        failConnect(QStringLiteral("Requested SQL driver is not available in this Qt runtime"), driver,
                    QStringLiteral("%1 availableDrivers=%2").arg(diagnostics, available.join(QStringLiteral(", "))));
        return QString();
    }
    return driver;
}

void SqlDatabaseClient::serverProbed(SqlServerProbe::Outcome outcome, const QString &details)
{
    // The settings are those the probe was started with: new ones start it over.
    const SqlConnectionSettings target = SqlConnectionSettings::fromSettings(data.customData);
    const QString driver = sqlDriverForDbType(target.dbType, QSqlDatabase::drivers());
    if (outcome != SqlServerProbe::Outcome::Silent) {
        openDatabase(target, driver);
        return;
    }
    failOpen(target, driver, QSqlError(details, QString(), QSqlError::ConnectionError));
}

void SqlDatabaseClient::openDatabase(const SqlConnectionSettings &target, const QString &driver)
{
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
    serverRefusedLogin = !opened && SqlServerProbe::refusedByServer(driver, error);
    if (!opened) {
        failOpen(target, driver, error);
        return;
    }
    data.SetCustomValue(QStringLiteral("LastConnectionError"), QString());
    SqlSessionWatchdog::Busy busy(*watchdog);
    watchSession();
    startSession();
    databaseOpen = true;
    settleUnsettled();
    reportConnected();
    if (reportRunner)
        reportRunner->startScheduler(data);
}

void SqlDatabaseClient::failOpen(const SqlConnectionSettings &target, const QString &driver, const QSqlError &error)
{
    // The log keeps the full diagnostics; the user is shown one sentence.
    failConnect(QStringLiteral("Failed to connect SQL database"), error.nativeErrorCode(),
                sqlConnectionDiagnostics(target.dbType, driver, target.host, target.port, target.database,
                                         target.user, sqlConnectOptions(driver, target.timeoutSeconds()), error),
                sqlOpenFailureText(target.dbType, target.host, target.port, target.database, target.user, error));
}

void SqlDatabaseClient::failConnect(const QString &message, const QString &code, const QString &details,
                                    const QString &shown)
{
    const QStringList hidden = secrets();
    data.SetCustomValue(QStringLiteral("LastConnectionError"),
                        PeerText::redacted(shown.isEmpty() ? messageWithDetails(message, details) : shown, hidden));
    data.status = ConnectionState::ConnectionError;
    Q_EMIT ProtocolStatusChanged(data.name, QStringLiteral("Error"), false);
    logEvent(message, code, PeerText::redacted(details, hidden));
}

void SqlDatabaseClient::dropPendingHeavyRefresh()
{
    heavyRefreshTimer->stop();
    pendingHeavyRefreshTables.clear();
}

void SqlDatabaseClient::closeConnection()
{
    dropPendingHeavyRefresh();
    watchdog->setSocket(-1);
    // The statements die after their driver: a session that broke is not asked to free them
    // (which only fails, and says so on the terminal).
    const auto statements = std::exchange(preparedStatements, {});
    forgetSession();
    if (QSqlDatabase::contains(connectionName)) {
        QSqlDatabase::database(connectionName, false).close();
        QSqlDatabase::removeDatabase(connectionName);
    }
}

void SqlDatabaseClient::renewHandle()
{
    watchdog->setSocket(-1);
    const auto statements = std::exchange(preparedStatements, {});
    forgetSession();
    const QString spare = connectionName + QStringLiteral("_renewed");
    QSqlDatabase::cloneDatabase(connectionName, spare);
    QSqlDatabase::database(connectionName, false).close();
    QSqlDatabase::removeDatabase(connectionName);
    QSqlDatabase::cloneDatabase(spare, connectionName);
    QSqlDatabase::removeDatabase(spare);
}

void SqlDatabaseClient::watchSession()
{
    const QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    const int socket = SqlDriverHandle::socketOf(db);
    qCDebug(lcSql).noquote() << data.name << "session socket" << socket;
    watchdog->setSocket(socket);
    SqlDriverHandle::routeNotices(db);
    SqlDriverHandle::keepSession(db);
}

void SqlDatabaseClient::DisconnectFromPeer()
{
    serverProbe->cancel();
    drainWriteQueue();
    dropUnsettled();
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
    sessionId = SqlCommitCheck::sessionId(connectionName, driverName);
    // A statement never waits long for another session's lock, so the thread stays free for
    // a stop; the values wait in the queue instead (flushWriteQueue).
    if (const QString limit = SqlStatements::limitLockWait(driverName); !limit.isEmpty()) {
        QSqlQuery set(db);
        if (!set.exec(limit))
            qCWarning(lcSql).noquote() << data.name << "could not limit the lock wait:"
                                       << PeerText::redacted(set.lastError().text(), secrets());
    }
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
    if (watchdog->wasCut() != SqlSessionWatchdog::Cut::None) {
        *error = silentServerError();
        return false;
    }
    if (QSqlDatabase::database(connectionName, false).isOpen())
        return true;
    renewHandle();
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (!db.open()) {
        *error = failureOf(db.lastError());
        return false;
    }
    watchSession();
    startSession();
    return true;
}

SqlDatabaseClient::SessionState SqlDatabaseClient::recoverSession(QSqlError *open_error)
{
    // A session cut for its silence is not asked again: its server would keep the reopen
    // waiting for as long as the connect time-out.
    if (watchdog->wasCut() != SqlSessionWatchdog::Cut::None) {
        *open_error = silentServerError();
        return SessionState::Down;
    }
    if (QSqlDatabase db = QSqlDatabase::database(connectionName, false); db.isOpen()) {
        QSqlQuery ping(db);
        if (ping.exec(QStringLiteral("SELECT 1"))) {
            forgetSession();
            return SessionState::Healthy;
        }
    }
    renewHandle();
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (!db.open()) {
        *open_error = failureOf(db.lastError());
        return SessionState::Down;
    }
    watchSession();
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
        // PostgreSQL takes the statement's locks when it prepares it.
        *error = failureOf(query->lastError());
        noteStatementFailure(*error);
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

void SqlDatabaseClient::noteStatementFailure(const QSqlError &error)
{
    if (SqlStatements::isLockWaitExpiry(driverName, error.nativeErrorCode()))
        lockWaitExpired = true;
    if (SqlConnectionLoss::isLost(driverName, error)) {
        watchdog->forgetSocket();
        lostAtCommit = lostAtCommit || committing;
        if (!lostBy.isValid())
            lostBy = error;
    }
}

void SqlDatabaseClient::noteSqlFailure(const QString &message, const QSqlError &error, const QString &subject)
{
    noteStatementFailure(error);
    noteFailure(message, error.nativeErrorCode(), subject + QStringLiteral(" error=") + error.text());
}

void SqlDatabaseClient::logNotedFailures()
{
    const QList<NotedFailure> failures = std::exchange(notedFailures, {});
    const QStringList hidden = failures.isEmpty() ? QStringList() : secrets();
    for (const NotedFailure &failure : failures)
        logEvent(failure.message, failure.code, PeerText::redacted(failure.details, hidden));
}

QStringList SqlDatabaseClient::secrets() const
{
    const SqlConnectionSettings target = SqlConnectionSettings::fromSettings(data.customData);
    return PeerText::credentialSecrets(target.user, target.password)
           + LlmReportRequest::secretTexts(setting(QStringLiteral("AiApiUrl")).toString().trimmed(),
                                           setting(QStringLiteral("AiApiKey")).toString().trimmed())
           + ReportEmail::secretTexts(data.customData);
}

// ---- the write queue ---------------------------------------------------------------------

void SqlDatabaseClient::Increment::add(double x)
{
    maximum = count == 0 ? x : std::max(maximum, x);
    minimum = count == 0 ? x : std::min(minimum, x);
    ++count;
    sum += x;
    squares += x * x;
}

QFuture<bool> SqlDatabaseClient::Publish(QString holder, QString value, QString sender)
{
    QString tag = holder;
    return admitPublish(std::move(tag), [this, holder = std::move(holder), value = std::move(value),
                                         sender = std::move(sender)] {
        return ProtocolBase::Publish(holder, value, sender).result();
    });
}

QFuture<bool> SqlDatabaseClient::PublishWithScript(QString holder, QString value, QString sender,
                                                   QVariantMap script_config)
{
    QString tag = holder;
    return admitPublish(std::move(tag), [this, holder = std::move(holder), value = std::move(value),
                                         sender = std::move(sender), config = std::move(script_config)] {
        return ProtocolBase::PublishWithScript(holder, value, sender, config).result();
    });
}

void SqlDatabaseClient::PublishRouted(RoutedPublish publish)
{
    if (queuedValues.fetch_add(1, std::memory_order_relaxed) >= maxQueuedValues.load(std::memory_order_relaxed)) {
        queuedValues.fetch_sub(1, std::memory_order_relaxed);
        // A refused value is not a refused link: the link stays, the value is counted.
        dropValues(DroppedValues::Reason::PeerQueueFull, 1, publish.holder);
        return;
    }
    ProtocolBase::PublishRouted(std::move(publish));
}

bool SqlDatabaseClient::handleRoutedPublish(const RoutedPublish &publish)
{
    routedAdmitted = true;
    const bool result = ProtocolBase::handleRoutedPublish(publish);
    // Not queued for storing (an equal value, a tag that takes none): no longer waiting.
    if (std::exchange(routedAdmitted, false))
        queuedValues.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

// The base's publish runs on this thread (so at once) inside handle; when it queued a value
// for storing, the promise is finished by the commit, otherwise here with its result.
QFuture<bool> SqlDatabaseClient::admitPublish(QString tag_name, std::function<bool()> handle)
{
    if (queuedValues.fetch_add(1, std::memory_order_relaxed) >= maxQueuedValues.load(std::memory_order_relaxed)) {
        queuedValues.fetch_sub(1, std::memory_order_relaxed);
        // A refused value is not a refused link: the link stays, the value is counted.
        dropValues(DroppedValues::Reason::PeerQueueFull, 1, tag_name);
        QPromise<bool> refused;
        refused.start();
        refused.addResult(true);
        refused.finish();
        return refused.future();
    }
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    auto run = [this, promise, handle = std::move(handle)] {
        waitingPublish = promise;
        const bool result = handle();
        if (waitingPublish) {
            waitingPublish.reset();
            finishPublish(promise, result);
        }
    };
    if (QThread::currentThread() == thread())
        run();
    else
        QMetaObject::invokeMethod(this, std::move(run), Qt::QueuedConnection);
    return future;
}

void SqlDatabaseClient::finishPublish(const std::shared_ptr<QPromise<bool>> &publish, bool result)
{
    queuedValues.fetch_sub(1, std::memory_order_relaxed);
    if (!publish)
        return;
    publish->addResult(result);
    publish->finish();
}

void SqlDatabaseClient::WriteValue(const QString &tag_name, const QString &value)
{
    const std::shared_ptr<QPromise<bool>> publish = std::exchange(waitingPublish, {});
    const bool admitted = std::exchange(routedAdmitted, false);
    if (!publish && !admitted)
        queuedValues.fetch_add(1, std::memory_order_relaxed);
    if (!databaseOpen || !QSqlDatabase::contains(connectionName)) {
        dropValues(DroppedValues::Reason::NotConnected, 1, tag_name);
        writeLost(tag_name, value);
        finishPublish(publish, true);
        return;
    }
    auto repeated = queuedTagValues.find(tag_name);
    if (repeated != queuedTagValues.end() && repeated->first == value) {
        finishPublish(publish, true);
        return;
    }

    QueuedValue queued;
    queued.tag = tag_name;
    queued.table = SqlNaming::tagLogTableName(tag_name);
    queued.senderKey = lastSender;
    queued.value = value;
    queued.origin = writingOrigin();
    const SqlNaming::SenderParts sender = SqlNaming::splitSenderKey(lastSender);
    const QString type = SqlNaming::detectValueType(value);
    queued.numeric = (type == u"integer" || type == u"float") && SqlNaming::valueToDouble(value, &queued.x);
    queued.arrivedAtMs = arrivalOfWrittenValue();
    queued.row = StoredRow{notNull(sender.protocol), notNull(sender.tag), utcText(queued.arrivedAtMs), notNull(value),
                           type};
    // PostgreSQL's text cannot hold NUL: it becomes U+FFFD, said once per table.
    if (driverName == u"QPSQL") {
        bool replaced = false;
        for (QString *text : {&queued.row.senderProtocol, &queued.row.senderTag, &queued.row.value}) {
            if (text->contains(QChar(0))) {
                text->replace(QChar(0), QChar(QChar::ReplacementCharacter));
                replaced = true;
            }
        }
        if (replaced && nulReplacedTold.pass(queued.table)) {
            logEvent(QStringLiteral("NUL characters replaced by U+FFFD in stored SQL value"),
                     tableSubject(queued.table), QStringLiteral("PostgreSQL text cannot hold NUL; logged once per table"));
        }
    }
    queued.publish = publish;
    queued.queuedAtMs = clock.elapsed();
    if (repeated == queuedTagValues.end())
        queuedTagValues.insert(tag_name, {value, 1});
    else
        *repeated = {value, repeated->second + 1};
    writeQueue.push_back(std::move(queued));
    scheduleFlush();
}

void SqlDatabaseClient::scheduleFlush()
{
    if (flushPosted || lockRetryTimer->isActive())
        return;
    flushPosted = true;
    QMetaObject::invokeMethod(this, &SqlDatabaseClient::flushWriteQueue, Qt::QueuedConnection);
}

// Runs after the publishes queued before it: everything that arrived while the last commit
// ran is in the queue by now and goes into one transaction.
void SqlDatabaseClient::flushWriteQueue()
{
    flushPosted = false;
    if (writeQueue.empty())
        return;
    SqlSessionWatchdog::Busy busy(*watchdog);
    std::vector<QueuedValue> batch;
    const size_t count = std::min(writeQueue.size(), size_t(kMaxBatchValues));
    batch.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(writeQueue.front()));
        writeQueue.pop_front();
    }
    reportLateValues(batch.front().queuedAtMs);
    const bool open = databaseOpen && QSqlDatabase::contains(connectionName);
    lockWaitExpired = false;
    serverLost = false;
    if (!open) {
        for (QueuedValue &queued : batch)
            queued.loss = DroppedValues::Reason::PeerLost;
    }
    storing = qint64(batch.size());
    stopCount().setOnTheWay(storing);
    const QList<bool> stored = open ? storeBatch(batch) : QList<bool>(qsizetype(batch.size()), false);
    storing = 0;
    stopCount().setOnTheWay(0);
    if (serverLost) {
        // What the server did not take, in its order, and what came after it.
        std::deque<QueuedValue> unstored;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (stored.at(qsizetype(i)))
                finishQueued(batch[i], true);
            else
                unstored.push_back(std::move(batch[i]));
        }
        std::move(writeQueue.begin(), writeQueue.end(), std::back_inserter(unstored));
        writeQueue.clear();
        lockRetryTimer->stop();
        // A wait a stop cut is no loss of the server: the stop, queued behind this flush,
        // follows.
        if (draining || settling() || watchdog->wasCut() == SqlSessionWatchdog::Cut::Stop) {
            // Disconnecting or stopping anyway: what the server did not take is lost, what
            // it may have taken lost at most.
            qint64 unsure = 0;
            for (QueuedValue &queued : unstored) {
                unsure += queued.unsure ? 1 : 0;
                releaseQueued(queued);
            }
            dropValues(DroppedValues::Reason::PeerLost, qint64(unstored.size()) - unsure);
            dropValues(DroppedValues::Reason::Unconfirmed, unsure);
            if (settling())
                settled();
            return;
        }
        loseServer(std::move(unstored));
        return;
    }
    if (lockWaitExpired) {
        // Another session holds a lock: what was not stored waits, in its order, ahead of
        // what came since, and is tried again shortly.
        for (size_t i = batch.size(); i-- > 0;) {
            if (!stored.at(qsizetype(i)))
                writeQueue.push_front(std::move(batch[i]));
        }
        if (lockWaitTold.pass()) {
            logNotice(QStringLiteral("SQL table locked by another session: values wait to be stored"),
                      QStringLiteral("lock_wait_ms=%1").arg(SqlStatements::kLockWaitMs),
                      QStringLiteral("queued=%1 limit=%2")
                          .arg(qsizetype(writeQueue.size()))
                          .arg(maxQueuedValues.load(std::memory_order_relaxed)));
        }
    } else {
        lockWaitTold.resetAll();
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        if (stored.at(qsizetype(i)) || !lockWaitExpired)
            finishQueued(batch[i], stored.at(qsizetype(i)));
    }
    if (settling() && (writeQueue.empty() || lockWaitExpired)) {
        settled();
        return;
    }
    if (lockWaitExpired)
        lockRetryTimer->start();
    else if (!writeQueue.empty())
        scheduleFlush();
}

// Writes what waits before the database is closed: values accepted while it was open are
// stored, not dropped; while another session's lock keeps them out, they are let go and
// counted.
void SqlDatabaseClient::drainWriteQueue()
{
    lockRetryTimer->stop();
    draining = true;
    while (!writeQueue.empty() && !lockRetryTimer->isActive())
        flushWriteQueue();
    draining = false;
    lockRetryTimer->stop();
    dropValues(DroppedValues::Reason::PeerLost, discardWriteQueue());
}

qint64 SqlDatabaseClient::discardWriteQueue()
{
    const qint64 count = qint64(writeQueue.size());
    for (QueuedValue &queued : writeQueue)
        releaseQueued(queued);
    writeQueue.clear();
    return count;
}

void SqlDatabaseClient::releaseQueued(QueuedValue &queued)
{
    forgetQueuedText(queued);
    writeLost(queued.tag, queued.value);
    finishPublish(queued.publish, true);
}

void SqlDatabaseClient::forgetQueuedText(const QueuedValue &queued)
{
    auto repeated = queuedTagValues.find(queued.tag);
    if (repeated != queuedTagValues.end() && --repeated->second <= 0)
        queuedTagValues.erase(repeated);
}

void SqlDatabaseClient::settleUnsettled()
{
    if (unsettled.empty())
        return;
    std::vector<QueuedValue> values = std::exchange(unsettled, {});
    std::vector<QueuedValue *> pointers;
    for (QueuedValue &queued : values)
        pointers.push_back(&queued);
    bool kept = false;
    if (!settleUnsure(pointers, unsettledSession, &kept)) {
        for (QueuedValue &queued : values)
            queued.loss = DroppedValues::Reason::Unconfirmed;
    }
    const QList<bool> stored(qsizetype(values.size()), kept);
    // In their order: the stored are taken, those that cannot be told counted; the others
    // come first in the queue again, waiting as any queued value.
    std::vector<QueuedValue *> again;
    for (size_t i = 0; i < values.size(); ++i) {
        QueuedValue &queued = values[i];
        if (!stored.at(qsizetype(i)) && queued.loss != DroppedValues::Reason::Unconfirmed) {
            again.push_back(&queued);
            continue;
        }
        if (!stored.at(qsizetype(i)))
            dropValues(queued.loss, 1, queued.tag);
        if (stored.at(qsizetype(i)) && data.HasTag(queued.tag))
            reportStored(queued.value, data.TagAt(queued.tag));
        else
            writeLost(queued.tag, queued.value);
    }
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
        QueuedValue &queued = **it;
        queuedValues.fetch_add(1, std::memory_order_relaxed);
        auto repeated = queuedTagValues.find(queued.tag);
        if (repeated == queuedTagValues.end())
            queuedTagValues.insert(queued.tag, {queued.value, 1});
        else
            ++repeated->second;
        writeQueue.push_front(std::move(queued));
    }
    if (!writeQueue.empty())
        scheduleFlush();
}

void SqlDatabaseClient::dropUnsettled()
{
    for (const QueuedValue &queued : std::exchange(unsettled, {})) {
        dropValues(DroppedValues::Reason::Unconfirmed, 1, queued.tag);
        writeLost(queued.tag, queued.value);
    }
}

bool SqlDatabaseClient::settleUnsure(const std::vector<QueuedValue *> &values, const QVariant &store_session,
                                     bool *stored)
{
    QList<SqlCommitCheck::Entry> rows;
    for (const QueuedValue *queued : values)
        rows.append({queued->table, qualifiedTable(queued->table), queued->row});
    SqlCommitCheck::Verdict verdict = SqlCommitCheck::Verdict::Unknown;
    QSqlError error;
    if (!commitCheck.look(connectionName, driverName, store_session, rows, &verdict, &error)) {
        noteStatementFailure(error);
        return false;
    }
    *stored = verdict == SqlCommitCheck::Verdict::Stored;
    for (QueuedValue *value : values) {
        QueuedValue &queued = *value;
        queued.unsure = false;
        if (*stored) {
            commitCheck.noteStored(queued.table, queued.row);
            if (queued.numeric)
                scheduleHeavyMetadataRefresh(queued.table);
        } else if (verdict == SqlCommitCheck::Verdict::Unknown) {
            queued.loss = DroppedValues::Reason::Unconfirmed;
        }
    }
    return true;
}

void SqlDatabaseClient::loseServer(std::deque<QueuedValue> unstored)
{
    // Back in front of the buffer, unless a tag script made the value: the buffer holds
    // values before their tag's script, which would run on it a second time.
    // A store whose outcome is unknown waits to be settled at the next connect, when the
    // connection buffers; else it is lost at most.
    const bool buffering = bufferWhileDisconnected();
    std::deque<PendingPublish> kept;
    for (QueuedValue &queued : unstored) {
        if (queued.unsure && buffering) {
            unsettledSession = sessionId;
            forgetQueuedText(queued);
            finishPublish(std::exchange(queued.publish, {}), true);
            unsettled.push_back(std::move(queued));
            continue;
        }
        releaseQueued(queued);
        if (queued.unsure)
            dropValues(DroppedValues::Reason::Unconfirmed, 1, queued.tag);
        else if (buffering && !(data.HasTag(queued.tag) && data.GetTag(queued.tag).scriptConfigured))
            kept.push_back(PendingPublish{queued.tag, queued.value, queued.senderKey, QVariantMap(), queued.arrivedAtMs,
                                          queued.origin});
        else
            dropValues(DroppedValues::Reason::PeerLost, 1, queued.tag);
    }
    bufferAhead(std::move(kept));
    if (watchdog->wasCut() == SqlSessionWatchdog::Cut::Silence)
        lostBy = silentServerError();

    const SqlConnectionSettings target = SqlConnectionSettings::fromSettings(data.customData);
    const QStringList hidden = secrets();
    logEvent(QStringLiteral("SQL database connection lost"), lostBy.nativeErrorCode(),
             PeerText::redacted(sqlConnectionDiagnostics(target.dbType, driverName, target.host, target.port,
                                                         target.database, target.user, QString(), lostBy),
                                hidden));
    recordFailure(PeerText::redacted(
        sqlLostConnectionText(target.dbType, target.host, target.port, target.database, lostBy), hidden));
    closeConnection();
    if (reportRunner)
        reportRunner->stopScheduler();
    databaseOpen = false;
    reportConnectionLost();
}

bool SqlDatabaseClient::beginSettle()
{
    // What waits is stored unless another session's lock keeps it out: then the stop does
    // not wait for that session.
    if (writeQueue.empty() || lockRetryTimer->isActive())
        return false;
    scheduleFlush();
    return true;
}

qint64 SqlDatabaseClient::discardPeerQueue()
{
    lockRetryTimer->stop();
    return discardWriteQueue();
}

void SqlDatabaseClient::finishQueued(QueuedValue &queued, bool stored)
{
    auto repeated = queuedTagValues.find(queued.tag);
    if (repeated != queuedTagValues.end() && --repeated->second <= 0)
        queuedTagValues.erase(repeated);
    // The tag takes what was stored, announced as the echo of the write; what was not
    // stored is no longer on its way, and is counted (its failure has a line of its own).
    if (!stored)
        dropValues(queued.loss, 1, queued.tag);
    if (stored && data.HasTag(queued.tag))
        reportStored(queued.value, data.TagAt(queued.tag));
    else
        writeLost(queued.tag, queued.value);
    finishPublish(queued.publish, true);
}

void SqlDatabaseClient::reportLateValues(qint64 oldest_ms)
{
    const qint64 now = clock.elapsed();
    const qint64 waited = now - oldest_ms;
    if (waited < kLateValueMs || !lateValuesTold.pass())
        return;
    logEvent(QStringLiteral("SQL values wait longer than %1 s to be stored").arg(kLateValueMs / 1000),
             QStringLiteral("waited_ms=%1").arg(waited),
             QStringLiteral("queued=%1 limit=%2")
                 .arg(qsizetype(writeQueue.size()))
                 .arg(maxQueuedValues.load(std::memory_order_relaxed)));
}

// ---- storing values ---------------------------------------------------------------------

QList<bool> SqlDatabaseClient::storeBatch(std::vector<QueuedValue> &batch)
{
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
        notedFailures.clear();
        lostBy = QSqlError();
        if (storeTogether(batch, groups, &stored)) {
            logNotedFailures();
            // Values whose table could not be made fail alone below, with their own entries.
        } else {
            notedFailures.clear();
            stored.fill(false);
            std::vector<QueuedValue *> unsure;
            QList<qsizetype> places;
            for (size_t i = 0; i < batch.size(); ++i) {
                if (batch[i].unsure) {
                    unsure.push_back(&batch[i]);
                    places.append(qsizetype(i));
                }
            }
            // Settled on a new session before anything is stored again; when the server
            // cannot be asked, it is lost with the batch's outcome unknown.
            QSqlError open_error;
            bool kept = false;
            const QVariant store_session = sessionId;
            const bool looked = !unsure.empty() && recoverSession(&open_error) != SessionState::Down
                                && settleUnsure(unsure, store_session, &kept);
            for (qsizetype place : std::as_const(places))
                stored[place] = looked && kept;
            if (!unsure.empty() && !looked) {
                if (!lostBy.isValid())
                    lostBy = open_error;
                serverLost = lostBy.isValid();
                for (QueuedValue *queued : unsure)
                    queued->loss = DroppedValues::Reason::Unconfirmed;
                if (serverLost)
                    return stored;
            }
        }
    }
    for (size_t i = 0; i < batch.size() && !lockWaitExpired && !serverLost; ++i) {
        if (!stored.at(qsizetype(i)) && batch[i].loss != DroppedValues::Reason::Unconfirmed)
            stored[qsizetype(i)] = storeSingle(batch[i]);
    }
    return stored;
}

bool SqlDatabaseClient::storeTogether(std::vector<QueuedValue> &batch, const QList<QList<int>> &groups,
                                      QList<bool> *stored)
{
    QSqlError error;
    if (!openHandle(&error))
        return false;
    // Tables and statistics rows are made before the transaction, as for a single value.
    QList<bool> usable(groups.size(), false);
    QList<bool> counted(groups.size(), false);
    bool any = false;
    for (qsizetype g = 0; g < groups.size(); ++g) {
        const QString &table = batch[size_t(groups[g].first())].table;
        const size_t before = size_t(notedFailures.size());
        if (!ensureTagTable(table)) {
            // Left to the value-by-value path, which logs the failure once per value.
            notedFailures.resize(qsizetype(before));
            continue;
        }
        usable[g] = any = true;
        const bool numeric = std::any_of(groups[g].cbegin(), groups[g].cend(),
                                         [&](int i) { return batch[size_t(i)].numeric; });
        if (!numeric)
            continue;
        counted[g] = ensureMetadataRow(table);
        if (lockWaitExpired)
            return false;
        if (!counted[g]) {
            for (int i : groups[g]) {
                if (batch[size_t(i)].numeric)
                    noteFailure(QStringLiteral("Failed to ensure SQL tag metadata row before incremental update"),
                                tableSubject(table));
            }
        }
    }
    if (!any)
        return true;

    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (!db.transaction()) {
        noteStatementFailure(db.lastError());
        return false;
    }
    const QVariant session = serverSession();
    QList<bool> updated(groups.size(), false);
    bool ok = true;
    for (qsizetype g = 0; ok && g < groups.size(); ++g) {
        if (usable[g])
            ok = insertGroup(batch, groups[g], counted[g], &updated[g]);
    }
    lostAtCommit = false;
    committing = !watchdog->serverClosed();
    if (ok && !db.commit()) {
        noteStatementFailure(db.lastError());
        ok = false;
    }
    committing = false;
    if (ok && (!session.isValid() || serverSession() != session))
        ok = false;
    if (!ok) {
        // Its outcome is unknown when the connection broke at the commit (settled by the
        // caller); a broken connection has nothing to roll back.
        for (qsizetype g = 0; lostAtCommit && g < groups.size(); ++g) {
            for (int i : groups[g])
                batch[size_t(i)].unsure = usable[g];
        }
        if (!lostBy.isValid())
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
            scheduleHeavyMetadataRefresh(table);
            continue;
        }
        statisticsRows.remove(table);
        for (int i : groups[g]) {
            if (!batch[size_t(i)].numeric)
                continue;
            noteFailure(QStringLiteral("Missing SQL tag metadata row for incremental update"), tableSubject(table));
            noteFailure(QStringLiteral("Failed to update SQL tag metadata incrementally"),
                        QStringLiteral("table=%1 value=%2").arg(table, batch[size_t(i)].row.value));
        }
    }
    return true;
}

// The rows of one table in a few multi-row inserts (row counts powers of two, so few
// statements are prepared), and, when counted, the table's statistics update: on
// PostgreSQL joined to the last insert, elsewhere a statement of its own.
bool SqlDatabaseClient::insertGroup(std::vector<QueuedValue> &batch, const QList<int> &group, bool counted,
                                    bool *updated)
{
    const QString &table = batch[size_t(group.first())].table;
    Increment increment;
    if (counted) {
        for (int i : group) {
            if (batch[size_t(i)].numeric)
                increment.add(batch[size_t(i)].x);
        }
    }
    const bool joined = counted && driverName == u"QPSQL";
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
            ? SqlStatements::insertCountedValues(qualifiedTable(table), rows, qualifiedTable(kMetadataTable))
            : SqlStatements::insertValues(qualifiedTable(table), rows);
        const std::shared_ptr<QSqlQuery> insert = preparedStatement(sql, &error);
        if (!insert)
            return false;
        for (int r = 0; r < rows; ++r)
            bindRow(insert.get(), r * 5, batch[size_t(group[done + r])].row);
        if (with_update)
            bindIncrement(insert.get(), rows * 5, table, increment);
        if (!insert->exec()) {
            noteStatementFailure(insert->lastError());
            return false;
        }
        if (with_update)
            *updated = insert->numRowsAffected() > 0;
        done += rows;
    }
    if (counted && !joined) {
        const std::shared_ptr<QSqlQuery> update =
            preparedStatement(SqlStatements::incrementStatistics(qualifiedTable(kMetadataTable)), &error);
        if (!update)
            return false;
        bindIncrement(update.get(), 0, table, increment);
        if (!update->exec()) {
            noteStatementFailure(update->lastError());
            return false;
        }
        *updated = update->numRowsAffected() > 0;
    }
    return true;
}

QVariant SqlDatabaseClient::serverSession()
{
    if (driverName != u"QMYSQL" && driverName != u"QMARIADB")
        return QVariant(0);
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    if (query.exec(QStringLiteral("SELECT CONNECTION_ID()")) && query.next())
        return query.value(0);
    return QVariant();
}

bool SqlDatabaseClient::storeSingle(QueuedValue &queued)
{
    // A failure may come from what this session remembered (a table dropped since) or from
    // a server that dropped the connection: then the value is tried once more on a fresh
    // session, and only the failures of the last try are logged. When the server cannot be
    // reached again, or the second try finds the connection gone again, the server is lost
    // (serverLost): the value was not refused, and the loss of the connection is told
    // instead of its failure.
    // A try whose commit lost its answer is settled on the new session first: it is stored
    // again only when it is not there.
    bool stored = false;
    for (int attempt = 0; attempt < 2 && !stored; ++attempt) {
        const bool knew_table = knownTables.contains(queued.table);
        notedFailures.clear();
        lostBy = QSqlError();
        lostAtCommit = false;
        stored = storeRow(queued.table, queued.row, queued.numeric, queued.x);
        queued.unsure = !stored && lostAtCommit;
        if (stored || attempt == 1 || lockWaitExpired)
            break;
        QSqlError open_error;
        const QVariant store_session = sessionId;
        const SessionState state = recoverSession(&open_error);
        if (state == SessionState::Down) {
            if (!lostBy.isValid())
                lostBy = open_error;
            break;
        }
        if (queued.unsure) {
            bool settled = false;
            if (!settleUnsure({&queued}, store_session, &settled)) {
                if (!lostBy.isValid())
                    queued.loss = DroppedValues::Reason::Unconfirmed;
                break;
            }
            lostBy = QSqlError();
            stored = settled;
            if (stored || queued.loss == DroppedValues::Reason::Unconfirmed)
                break;
            continue;
        }
        // The session answers: the statement was refused, unless it met a broken connection
        // (a driver that reconnects by itself answers again) or the session remembered a
        // table that may have been dropped since.
        if (state == SessionState::Healthy && !knew_table && !lostBy.isValid())
            break;
    }
    serverLost = !stored && lostBy.isValid() && queued.loss != DroppedValues::Reason::Unconfirmed;
    // A value kept out by another session's lock is not a failure: it waits; nor is one
    // kept out by a lost server, nor one that may be stored.
    if (lockWaitExpired || serverLost || queued.loss == DroppedValues::Reason::Unconfirmed)
        notedFailures.clear();
    logNotedFailures();
    if (stored)
        commits.fetch_add(1, std::memory_order_relaxed);
    return stored;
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
    // A statement that waited out another session's lock ends the try: no further statement
    // waits for it, so a stop is held up by one wait at most.
    if (lockWaitExpired)
        return false;

    if (numeric && driverName == u"QPSQL" && storeCountedRow(table, row, x))
        return true;
    if (lockWaitExpired || lostBy.isValid())
        return false;

    // MySQL and MariaDB commit the row and its count together: one commit instead of two. A
    // failed statistics update there leaves the insert in the transaction, which commits.
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    const bool grouped = numeric && (driverName == u"QMYSQL" || driverName == u"QMARIADB") && db.transaction();
    const QVariant session = grouped ? serverSession() : QVariant();
    const std::shared_ptr<QSqlQuery> insert =
        preparedStatement(SqlStatements::insertValues(qualifiedTable(table), 1), &error);
    // Whether the statement that failed was the one that commits (an insert on its own, or
    // the COMMIT of the row with its count).
    bool at_commit = false;
    if (insert) {
        bindRow(insert.get(), 0, row);
        const bool closed = watchdog->serverClosed();
        if (!insert->exec()) {
            error = failureOf(insert->lastError());
            at_commit = !grouped && !closed;
        }
    }
    bool counted = false;
    if (!error.isValid() && numeric)
        counted = updateMetadataIncrementally(table, x);
    const bool closed = grouped && watchdog->serverClosed();
    if (grouped && !error.isValid() && !db.commit()) {
        error = failureOf(db.lastError());
        at_commit = !closed;
    }
    if (grouped && !error.isValid() && (!session.isValid() || serverSession() != session))
        error = QSqlError(QStringLiteral("The server connection was replaced before the commit"), QString(),
                          QSqlError::ConnectionError);
    if (error.isValid()) {
        // A commit that lost its answer is marked (lostAtCommit).
        committing = at_commit;
        noteSqlFailure(QStringLiteral("Failed to insert value into SQL table"), error, tableSubject(table));
        committing = false;
        if (grouped && !lostBy.isValid())
            db.rollback();
        return false;
    }
    commitCheck.noteStored(table, row);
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
        SqlStatements::insertCountedValues(qualifiedTable(table), 1, qualifiedTable(kMetadataTable)), &error);
    if (!query)
        return false;
    Increment increment;
    increment.add(x);
    bindRow(query.get(), 0, row);
    bindIncrement(query.get(), 5, table, increment);
    committing = !watchdog->serverClosed();
    const bool executed = query->exec();
    if (!executed)
        noteStatementFailure(query->lastError());
    committing = false;
    if (!executed)
        return false;
    commitCheck.noteStored(table, row);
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

void SqlDatabaseClient::bindRow(QSqlQuery *query, int first, const StoredRow &row)
{
    query->bindValue(first, row.senderProtocol);
    query->bindValue(first + 1, row.senderTag);
    query->bindValue(first + 2, row.timestamp);
    query->bindValue(first + 3, row.value);
    query->bindValue(first + 4, row.type);
}

void SqlDatabaseClient::bindIncrement(QSqlQuery *query, int first, const QString &table, const Increment &increment)
{
    const QVariantList values = {increment.sum,     increment.count,   increment.sum,     increment.squares,
                                 increment.maximum, increment.maximum, increment.maximum, increment.minimum,
                                 increment.minimum, increment.minimum, increment.count,   increment.count,
                                 nowUtcText(),      table};
    for (qsizetype i = 0; i < values.size(); ++i)
        query->bindValue(first + int(i), values.at(i));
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
        Increment increment;
        increment.add(value);
        bindIncrement(update.get(), 0, table, increment);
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
