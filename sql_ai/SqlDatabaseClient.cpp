/*
 * Implements the SQL database protocol: values published to tags are admitted against a queue
 * limit, queued one per value, and stored in batches through the session and batch store, and each
 * value's promise and admission slot are released only when it is stored or counted as dropped.
 * Opening goes through a server probe when one applies, then the blocking driver open; a lost
 * server sends unstored values back to the disconnected buffer, while a store of unknown outcome
 * waits in unsettled until the next open checks it. queuedValues counts every value from admission
 * to release across threads, and the late-value log reads atomics and a mutex-guarded last server
 * word so routing threads can call it. The AI report runner and a delayed heavy-metadata refresh
 * share the same connection name.
 */
#include "SqlDatabaseClient.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <algorithm>

#include "LlmReportRequest.h"
#include "LogManager.h"
#include "PeerText.h"
#include "ReportEmail.h"
#include "SqlAiReportRunner.h"
#include "SqlBatchStore.h"
#include "SqlConnectionSettings.h"
#include "SqlNaming.h"
#include "SqlSession.h"
#include "SqlStatements.h"
#include "SqlTagTables.h"

// Lines of this category below the info level are off unless logging rules turn them on.
Q_LOGGING_CATEGORY(lcSql, "quenderfall.sql", QtInfoMsg)

namespace {

constexpr ProtocolType kSqlDatabaseType = 10;
constexpr int kHeavyRefreshMs = 60000;

// Runs during static initialisation: the comma expression gives the flag a value so the
// registration call happens, and the factory makes one client per protocol of this type.
const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("SQL_DATABASE"), kSqlDatabaseType,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new SqlDatabaseClient(d, p);
                                                      }),
                         true);

// Setting defaults, inserted only for keys that are missing.
const QList<QPair<QString, QVariant>> &settingDefaults()
{
    // Built once on first use; the constructor copies only keys the peer's data lacks, so saved
    // settings are never overwritten by these defaults.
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

// Values that waited this long since they arrived are logged, at most once a minute.
constexpr qint64 kLateValueMs = 5000;
// A thread routing values here looks for late ones at most this often.
constexpr qint64 kLateLookMs = 1000;
// After a statement gave up waiting for another session's lock, the values wait this long
// before they are tried again; the thread serves its other events meanwhile.
constexpr int kLockRetryMs = 200;

QString utcText(qint64 ms_since_epoch)
{
    // ISO 8601 in UTC with milliseconds, as 0 gives "1970-01-01T00:00:00.000Z"; this text becomes
    // the stored arrival stamp of a row.
    return QDateTime::fromMSecsSinceEpoch(ms_since_epoch, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Qt's SQL drivers bind a null QString as SQL NULL; the value columns want an empty text.
QString notNull(const QString &text)
{
    // Tested with isNull, not isEmpty: an empty non-null text passes through unchanged.
    return text.isNull() ? QStringLiteral("") : text;
}

QString tableSubject(const QString &table)
{
    return QStringLiteral("table=") + table;
}

} // namespace

SqlDatabaseClient::SqlDatabaseClient(const ProtocolData &protocol_data, QObject *parent)
    : ProtocolBase(protocol_data, parent, PeerEcho::Stores)
{
    // The object's address in hex keeps the name distinct between clients whose peers share a
    // name, since Qt looks up SQL connections by name across the process.
    connectionName = QStringLiteral("sql_database_%1_%2")
                         .arg(QString::number(reinterpret_cast<quintptr>(this), 16), data.name);
    data.type = kSqlDatabaseType;
    data.icon = QStringLiteral("qrc:/images/images/sql_database.png");
    for (const auto &[key, value] : settingDefaults()) {
        if (!data.customData.contains(key))
            data.SetCustomValue(key, value);
    }
    // The runner writes its state back through persistSettings into this peer's custom data.
    reportRunner = new SqlAiReportRunner(
        connectionName, [this](const QVariantMap &settings) { persistSettings(settings); }, this);
    // Single-shot and not restarted by later tables, so every table noted within a minute of the
    // first is refreshed by one timeout.
    heavyRefreshTimer = new QTimer(this);
    heavyRefreshTimer->setSingleShot(true);
    heavyRefreshTimer->setInterval(kHeavyRefreshMs);
    connect(heavyRefreshTimer, &QTimer::timeout, this, &SqlDatabaseClient::flushHeavyMetadataRefresh);
    // A direct connection runs the handler on the emitting thread before the emit returns.
    connect(this, &ProtocolBase::ProtocolDataChanged, this, &SqlDatabaseClient::onProtocolDataChanged,
            Qt::DirectConnection);
    // Single-shot retry after a statement gave up on another session's lock; while it runs,
    // scheduleFlush posts nothing, so the timer's flush is the next one.
    lockRetryTimer = new QTimer(this);
    lockRetryTimer->setSingleShot(true);
    lockRetryTimer->setInterval(kLockRetryMs);
    connect(lockRetryTimer, &QTimer::timeout, this, &SqlDatabaseClient::flushWriteQueue);
    serverProbe = new SqlServerProbe(this);
    connect(serverProbe, &SqlServerProbe::finished, this, &SqlDatabaseClient::serverProbed);
    // The session gets a function for the current secrets, so credentials changed later are still
    // redacted; each server word it hears reaches heardServer.
    session = std::make_unique<SqlSession>(connectionName, data.name, [this] { return secrets(); },
                                           [this](const SqlServerWitness::Word &word) { heardServer(word); });
    tables = std::make_unique<SqlTagTables>(*session);
    // The store's failure and notice lines pass through redaction of the current secrets before
    // logging; its third callback queues a heavy metadata refresh for the table it names.
    store = std::make_unique<SqlBatchStore>(
        *session, *tables,
        [this](const QString &message, const QString &code, const QString &details) {
            logEvent(message, code, PeerText::redacted(details, secrets()));
        },
        [this](const QString &message, const QString &code, const QString &details) {
            logNotice(message, code, PeerText::redacted(details, secrets()));
        },
        [this](const QString &table) { scheduleHeavyMetadataRefresh(table); });
}

QFuture<void> SqlDatabaseClient::Stop()
{
    // The watchdog and the report exports are both given kStopSettleMs before the base stop
    // begins.
    session->watchdog().stopRequested(kStopSettleMs);
    reportRunner->cutExports(kStopSettleMs);
    return ProtocolBase::Stop();
}

void SqlDatabaseClient::setSessionRenewSeam(std::function<void()> seam)
{
    session->setRenewSeam(std::move(seam));
}

void SqlDatabaseClient::setCommitSeam(std::function<void()> seam)
{
    store->setCommitSeam(std::move(seam));
}

qint64 SqlDatabaseClient::commitCount() const
{
    return store->commitCount();
}

qint64 SqlDatabaseClient::peerQueueLength() const
{
    // Counts values still queued, the batch being stored and the unknown stores waiting for the
    // next open.
    return qint64(writeQueue.size()) + storing + qint64(unsettled.size());
}

SqlDatabaseClient::~SqlDatabaseClient()
{
    // Disconnected first so no refresh timeout runs during teardown; the queue is then drained
    // while the session still exists, and the connection closed last.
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
    // New settings may fix a login the server refused, so the next attempt goes through the probe
    // again.
    serverRefusedLogin = false;
    // An attempt under way starts over with the new settings.
    if (serverProbe->running()) {
        // Cancelled first because ConnectToPeer returns at once while a probe is running.
        serverProbe->cancel();
        ConnectToPeer();
    }
    // With the database open the scheduler starts again on the new data; otherwise the runner only
    // keeps the data for a later start.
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
    // Clears a stop the watchdog noted earlier before a new attempt begins.
    session->watchdog().clearStop();
    databaseOpen = false;
    // Settings are read again from custom data at each attempt, so edits since the last one apply.
    const SqlConnectionSettings target = SqlConnectionSettings::fromSettings(data.customData);
    const QString driver = usableDriver(target);
    // usableDriver has already reported the failure, status and last error included.
    if (driver.isEmpty())
        return;
    // The driver's open blocks this thread until the server answers; one that took the
    // connection and says nothing is found out first, without blocking.
    if (!serverRefusedLogin && SqlServerProbe::applies(driver, target.host) && target.port > 0
        && target.port <= 0xffff) {
        // Skipped after the server refused a login, or when the port does not fit 1 to 65535; the
        // probe's bound is the timeout in whole seconds back in ms, as 2500 ms gives 2000 ms, and
        // serverProbed continues the open.
        serverProbe->start(driver, target.host, quint16(target.port), target.timeoutSeconds() * 1000);
        return;
    }
    // Reached when no probe applies: opens at once, blocking this thread until the server answers
    // or the timeout passes.
    openDatabase(target, driver);
}

QString SqlDatabaseClient::usableDriver(const SqlConnectionSettings &target)
{
    // Two failures are told apart: a type with no driver mapping, and a mapped driver this runtime
    // lacks, whose line also lists the drivers that are present.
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
    // No availability check here: ConnectToPeer checked the driver before it started the probe.
    const QString driver = sqlDriverForDbType(target.dbType, QSqlDatabase::drivers());
    // Any outcome but Silent goes on to the blocking open; a silent server fails without it, the
    // probe's details standing as a connection error.
    if (outcome != SqlServerProbe::Outcome::Silent) {
        openDatabase(target, driver);
        return;
    }
    failOpen(target, driver, QSqlError(details, QString(), QSqlError::ConnectionError));
}

void SqlDatabaseClient::openDatabase(const SqlConnectionSettings &target, const QString &driver)
{
    QSqlError error;
    const bool opened = session->open(target, driver, &error);
    // Remembered so the next ConnectToPeer skips the probe; a successful open clears it, and so
    // does a settings change.
    serverRefusedLogin = !opened && SqlServerProbe::refusedByServer(driver, error);
    if (!opened) {
        failOpen(target, driver, error);
        return;
    }
    // The last shown error is cleared only once an open succeeds.
    data.SetCustomValue(QStringLiteral("LastConnectionError"), QString());
    // The Busy guard holds the watchdog's busy mark while begin and the settle of unsettled stores
    // run on the new session.
    SqlSessionWatchdog::Busy busy(session->watchdog());
    session->begin();
    databaseOpen = true;
    // Unknown stores are checked before anything new is flushed, so values to be stored again go
    // ahead of newer ones in the queue.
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
    // The user sees the short sentence when one is given, else message and details joined; either
    // way the credentials, AI endpoint and email secrets are redacted first.
    data.SetCustomValue(QStringLiteral("LastConnectionError"),
                        PeerText::redacted(shown.isEmpty() ? messageWithDetails(message, details) : shown, hidden));
    // Status and the emitted signal mark the peer as in error whatever the cause.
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
    // Any pending refresh is dropped before the session closes, so no timeout runs against a
    // closed session.
    dropPendingHeavyRefresh();
    session->close();
}

void SqlDatabaseClient::DisconnectFromPeer()
{
    // Order matters: the probe stops, queued values are stored while the session is still open,
    // unknown stores are counted as unconfirmed, and only then is the session closed.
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


QStringList SqlDatabaseClient::secrets() const
{
    const SqlConnectionSettings target = SqlConnectionSettings::fromSettings(data.customData);
    // Database credentials, the AI endpoint and key, and the report email settings are all hidden
    // from logged details and shown errors.
    return PeerText::credentialSecrets(target.user, target.password)
           + LlmReportRequest::secretTexts(setting(QStringLiteral("AiApiUrl")).toString().trimmed(),
                                           setting(QStringLiteral("AiApiKey")).toString().trimmed())
           + ReportEmail::secretTexts(data.customData);
}

// ---- the write queue ---------------------------------------------------------------------

QFuture<bool> SqlDatabaseClient::Publish(QString holder, QString value, QString sender)
{
    // The tag name is copied because holder moves into the closure.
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
    // The slot is taken before the comparison: every admitted value saw fewer than the limit ahead
    // of it, so with a limit of 1000 and 1000 waiting, the next is undone and counted as dropped.
    if (queuedValues.fetch_add(1, std::memory_order_relaxed) >= maxQueuedValues.load(std::memory_order_relaxed)) {
        queuedValues.fetch_sub(1, std::memory_order_relaxed);
        // A refused value is not a refused link: the link stays, the value is counted.
        dropValues(DroppedValues::Reason::PeerQueueFull, 1, publish.holder);
        return;
    }
    // A routed value the base did not queue gives its slot back at once.
    if (!queueRouted(publish))
        queuedValues.fetch_sub(1, std::memory_order_relaxed);
    lookForLateValues();
}

void SqlDatabaseClient::lookForLateValues()
{
    // Only the thread that wins the compare-exchange looks, so across all threads at most one look
    // runs per kLateLookMs.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 next = nextLateLookMs.load(std::memory_order_relaxed);
    if (now >= next && nextLateLookMs.compare_exchange_strong(next, now + kLateLookMs))
        tellLateValues(false);
}

bool SqlDatabaseClient::handleRoutedPublish(const RoutedPublish &publish)
{
    // routedAdmitted tells WriteValue that this value's slot was taken in PublishRouted; if
    // WriteValue never cleared it, nothing was queued and the slot is returned here.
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
    // Same admission as PublishRouted; a refused value still finishes its future with true, so the
    // caller sees no failure, only the drop count.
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
    // Shared so the posted closure and the queued value can both hold it until it finishes.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    auto run = [this, promise, handle = std::move(handle)] {
        // WriteValue takes this promise when the base queues the value; if it is still set
        // afterwards, nothing was queued and the handle's result finishes it here.
        waitingPublish = promise;
        const bool result = handle();
        if (waitingPublish) {
            waitingPublish.reset();
            finishPublish(promise, result);
        }
    };
    // On the owner thread the publish runs at once; from another thread it is posted to this
    // object, and the calling thread looks for late values.
    if (QThread::currentThread() == thread()) {
        run();
    } else {
        QMetaObject::invokeMethod(this, std::move(run), Qt::QueuedConnection);
        lookForLateValues();
    }
    return future;
}

void SqlDatabaseClient::finishPublish(const std::shared_ptr<QPromise<bool>> &publish, bool result)
{
    // Every finish releases one admission slot, whether or not a promise is attached.
    queuedValues.fetch_sub(1, std::memory_order_relaxed);
    if (!publish)
        return;
    publish->addResult(result);
    publish->finish();
}

void SqlDatabaseClient::WriteValue(const QString &tag_name, const QString &value)
{
    // Takes the marks left by admitPublish or handleRoutedPublish; a value written with neither is
    // counted now, so its later finish releases a slot it really holds.
    const std::shared_ptr<QPromise<bool>> publish = std::exchange(waitingPublish, {});
    const bool admitted = std::exchange(routedAdmitted, false);
    if (!publish && !admitted)
        queuedValues.fetch_add(1, std::memory_order_relaxed);
    // Without an open, registered session the value is counted as dropped, the tag hears of the
    // loss, and its promise finishes with true.
    if (!databaseOpen || !session->registered()) {
        dropValues(DroppedValues::Reason::NotConnected, 1, tag_name);
        writeLost(tag_name, value);
        finishPublish(publish, true);
        return;
    }
    // A value equal to the latest one still queued for the same tag is skipped: writing 5 and then
    // 5 while the first waits stores one row.
    auto repeated = queuedTagValues.find(tag_name);
    if (repeated != queuedTagValues.end() && repeated->first == value) {
        finishPublish(publish, true);
        return;
    }

    QueuedValue queued;
    queued.tag = tag_name;
    queued.table = SqlNaming::tagLogTableName(tag_name);
    queued.value = value;
    queued.provenance = writing();
    // The sender key is split into protocol and tag columns of the row, and the arrival time
    // becomes its stamp text.
    const SqlNaming::SenderParts sender = SqlNaming::splitSenderKey(queued.provenance.sender);
    const QString type = SqlNaming::detectValueType(value);
    // numeric and x are set only for integer or float text that also converts to a double.
    queued.numeric = (type == u"integer" || type == u"float") && SqlNaming::valueToDouble(value, &queued.x);
    queued.row = SqlStoredRow{notNull(sender.protocol), notNull(sender.tag), utcText(queued.provenance.arrivedAtMs),
                              notNull(value), type};
    // PostgreSQL's text cannot hold NUL: it becomes U+FFFD, said once per table.
    if (session->driver() == u"QPSQL") {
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
    // The pair keeps the latest queued value and how many of the tag's values wait, so
    // forgetQueuedText removes it only when the last one leaves.
    if (repeated == queuedTagValues.end())
        queuedTagValues.insert(tag_name, {value, 1});
    else
        *repeated = {value, repeated->second + 1};
    writeQueue.push_back(std::move(queued));
    // The first value into an empty queue, with no batch being stored, sets the oldest-arrival
    // stamp that late-value logging reads.
    if (writeQueue.size() == 1 && storing == 0)
        noteStoreOldest();
    scheduleFlush();
}

void SqlDatabaseClient::scheduleFlush()
{
    // At most one flush is posted at a time, and none while the lock-retry timer runs.
    if (flushPosted || lockRetryTimer->isActive())
        return;
    flushPosted = true;
    QMetaObject::invokeMethod(this, &SqlDatabaseClient::flushWriteQueue, Qt::QueuedConnection);
}

// Runs after the publishes queued before it: everything that arrived while the last commit
// ran is in the queue by now and goes into one transaction.
void SqlDatabaseClient::flushWriteQueue()
{
    // Cleared first so values queued while this batch is stored post a fresh flush.
    flushPosted = false;
    if (writeQueue.empty())
        return;
    SqlSessionWatchdog::Busy busy(session->watchdog());
    std::vector<QueuedValue> batch;
    // A batch takes at most kMaxBatchValues from the front; what remains waits for the next flush.
    const size_t count = std::min(writeQueue.size(), size_t(kMaxBatchValues));
    batch.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(writeQueue.front()));
        writeQueue.pop_front();
    }
    // While the batch is stored its oldest arrival stands for it, since the queue front no longer
    // holds it.
    noteStoreOldest(batch.front().provenance.arrivedAtMs);
    // No statement is under way: no word of the server is to come.
    tellLateValues(true);
    const bool open = databaseOpen && session->registered();
    SqlTryNotes &notes = session->notes();
    // Reset for each flush; the store sets it when a statement gave up waiting for another
    // session's lock.
    notes.lockWaitExpired = false;
    if (!open) {
        // Values reaching a closed session are marked as lost to the peer, and none is sent to the
        // store.
        for (QueuedValue &queued : batch)
            queued.loss = DroppedValues::Reason::PeerLost;
    }
    // storing counts the batch for peerQueueLength and the stop count while it is on its way.
    storing = qint64(batch.size());
    stopCount().setOnTheWay(storing);
    const QList<bool> stored = open ? store->store(batch) : QList<bool>(qsizetype(batch.size()), false);
    const bool serverLost = open && store->serverLost();
    storing = 0;
    stopCount().setOnTheWay(0);
    // On every return below, the oldest-arrival stamp is taken again from what remains queued.
    const auto noted = qScopeGuard([this] { noteStoreOldest(); });
    if (serverLost) {
        // What the server did not take, in its order, and what came after it.
        std::deque<QueuedValue> unstored;
        // Values the server took finish as stored even though the connection broke afterwards.
        for (size_t i = 0; i < batch.size(); ++i) {
            if (stored.at(qsizetype(i)))
                finishQueued(batch[i], true);
            else
                unstored.push_back(std::move(batch[i]));
        }
        // Values queued after the batch follow the unstored ones, keeping arrival order for the
        // buffer.
        std::move(writeQueue.begin(), writeQueue.end(), std::back_inserter(unstored));
        writeQueue.clear();
        lockRetryTimer->stop();
        // A wait a stop cut is no loss of the server: the stop, queued behind this flush,
        // follows.
        if (draining || settling() || session->watchdog().wasCut() == SqlSessionWatchdog::Cut::Stop) {
            // Disconnecting or stopping anyway: what the server did not take is lost, what
            // it may have taken lost at most.
            qint64 unsure = 0;
            // Values flagged unsure may have been committed, so they count as unconfirmed; the
            // rest count as lost to the peer.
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
    if (notes.lockWaitExpired) {
        // Another session holds a lock: what was not stored waits, in its order, ahead of
        // what came since, and is tried again shortly.
        for (size_t i = batch.size(); i-- > 0;) {
            // Walking back while pushing to the front keeps batch order: unstored 1 and 3 of 1, 2,
            // 3 end up first as 1, 3, ahead of the older queue.
            if (!stored.at(qsizetype(i)))
                writeQueue.push_front(std::move(batch[i]));
        }
        // The notice is logged only when lockWaitTold passes, and a flush without a lock wait
        // resets it so the next wait is told again.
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
        // After a lock wait the unstored values were put back and are not finished; without one,
        // each value finishes as stored or dropped.
        if (stored.at(qsizetype(i)) || !notes.lockWaitExpired)
            finishQueued(batch[i], stored.at(qsizetype(i)));
    }
    // A settle ends when the queue is empty or a lock keeps it from emptying, so a stop does not
    // wait on another session.
    if (settling() && (writeQueue.empty() || notes.lockWaitExpired)) {
        settled();
        return;
    }
    // A lock wait retries after kLockRetryMs; otherwise values left past the batch size get
    // another posted flush.
    if (notes.lockWaitExpired)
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
    // While draining, a server loss during these flushes counts values as lost rather than
    // buffering them.
    draining = true;
    // Flushes synchronously until the queue is empty or a lock wait started the retry timer; that
    // timer is stopped afterwards since no retry will follow.
    while (!writeQueue.empty() && !lockRetryTimer->isActive())
        flushWriteQueue();
    draining = false;
    lockRetryTimer->stop();
    // Whatever is still queued, locked out or not, is released and counted as lost.
    dropValues(DroppedValues::Reason::PeerLost, discardWriteQueue());
}

qint64 SqlDatabaseClient::discardWriteQueue()
{
    const qint64 count = qint64(writeQueue.size());
    for (QueuedValue &queued : writeQueue)
        releaseQueued(queued);
    writeQueue.clear();
    noteStoreOldest();
    return count;
}

void SqlDatabaseClient::releaseQueued(QueuedValue &queued)
{
    // Releases one value: its duplicate count drops, the tag hears of the loss, and its promise
    // and admission slot finish.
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
    // Taken out first, so unsettled is empty whatever the check finds.
    std::vector<QueuedValue> values = std::exchange(unsettled, {});
    std::vector<QueuedValue *> pointers;
    for (QueuedValue &queued : values)
        pointers.push_back(&queued);
    bool kept = false;
    // One check covers the whole store, kept being the same for all its values; when the check
    // itself fails, every value is marked unconfirmed.
    if (!store->settleUnsure(pointers, unsettledSession, &kept)) {
        for (QueuedValue &queued : values)
            queued.loss = DroppedValues::Reason::Unconfirmed;
    }
    const QList<bool> stored(qsizetype(values.size()), kept);
    // In their order: the stored are taken, those that cannot be told counted; the others
    // come first in the queue again, waiting as any queued value.
    std::vector<QueuedValue *> again;
    for (size_t i = 0; i < values.size(); ++i) {
        QueuedValue &queued = values[i];
        // Not stored and not unconfirmed means the check found the store absent, so the value goes
        // back into the queue.
        if (!stored.at(qsizetype(i)) && queued.loss != DroppedValues::Reason::Unconfirmed) {
            again.push_back(&queued);
            continue;
        }
        // Unconfirmed values are counted and released; stored ones reach their tag as if the
        // commit had been seen.
        if (!stored.at(qsizetype(i)))
            dropValues(queued.loss, 1, queued.tag);
        if (stored.at(qsizetype(i)) && data.HasTag(queued.tag))
            reportStored(queued.value, data.TagAt(queued.tag), queued.provenance);
        else
            writeLost(queued.tag, queued.value);
    }
    // Reverse order with push_front puts them first in their own order; each takes back an
    // admission slot and a duplicate count, since loseServer released both when it set the value
    // aside.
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
    noteStoreOldest();
    if (!writeQueue.empty())
        scheduleFlush();
}

void SqlDatabaseClient::dropUnsettled()
{
    // Without a new session to check them, the unknown stores are counted as unconfirmed, not
    // lost.
    for (const QueuedValue &queued : std::exchange(unsettled, {})) {
        dropValues(DroppedValues::Reason::Unconfirmed, 1, queued.tag);
        writeLost(queued.tag, queued.value);
    }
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
        // Only unsure values with buffering on wait in unsettled: their promise and slot finish
        // now, and the session id is kept for the check at the next open.
        if (queued.unsure && buffering) {
            unsettledSession = session->id();
            forgetQueuedText(queued);
            finishPublish(std::exchange(queued.publish, {}), true);
            unsettled.push_back(std::move(queued));
            continue;
        }
        releaseQueued(queued);
        // Unsure values without buffering count as unconfirmed; certain values go back to the
        // buffer unless their tag has a script, and are otherwise counted as lost.
        if (queued.unsure)
            dropValues(DroppedValues::Reason::Unconfirmed, 1, queued.tag);
        else if (buffering && !(data.HasTag(queued.tag) && data.GetTag(queued.tag).scriptConfigured))
            kept.push_back(PendingPublish{queued.tag, queued.value, QVariantMap(), queued.provenance});
        else
            dropValues(DroppedValues::Reason::PeerLost, 1, queued.tag);
    }
    // Put ahead so these older values leave the buffer before anything buffered since.
    disconnectedBuffer().putAhead(std::move(kept));
    QSqlError &lostBy = session->notes().lostBy;
    // A silence cut replaces the driver's error with the session's cut error for both the log line
    // and the shown sentence.
    if (session->watchdog().wasCut() == SqlSessionWatchdog::Cut::Silence)
        lostBy = SqlSession::cutError();

    const SqlConnectionSettings target = SqlConnectionSettings::fromSettings(data.customData);
    const QStringList hidden = secrets();
    logEvent(QStringLiteral("SQL database connection lost"), lostBy.nativeErrorCode(),
             PeerText::redacted(sqlConnectionDiagnostics(target.dbType, session->driver(), target.host, target.port,
                                                         target.database, target.user, QString(), lostBy),
                                hidden));
    recordFailure(PeerText::redacted(
        sqlLostConnectionText(target.dbType, target.host, target.port, target.database, lostBy), hidden));
    // The report scheduler stops with the session, and the loss is reported after databaseOpen is
    // false.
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
    // true tells the caller a flush is posted and settled() will follow from it.
    scheduleFlush();
    return true;
}

qint64 SqlDatabaseClient::discardPeerQueue()
{
    // Stopped first so a pending lock retry does not run a flush after the discard.
    lockRetryTimer->stop();
    return discardWriteQueue();
}

void SqlDatabaseClient::finishQueued(QueuedValue &queued, bool stored)
{
    // Same duplicate-count bookkeeping as forgetQueuedText.
    auto repeated = queuedTagValues.find(queued.tag);
    if (repeated != queuedTagValues.end() && --repeated->second <= 0)
        queuedTagValues.erase(repeated);
    // The tag takes what was stored, announced as the echo of the write; what was not
    // stored is no longer on its way, and is counted (its failure has a line of its own).
    if (!stored)
        dropValues(queued.loss, 1, queued.tag);
    if (stored && data.HasTag(queued.tag))
        reportStored(queued.value, data.TagAt(queued.tag), queued.provenance);
    else
        writeLost(queued.tag, queued.value);
    // The promise finishes with true either way; a failure shows only in the drop count and its
    // own log line.
    finishPublish(queued.publish, true);
}

void SqlDatabaseClient::noteStoreOldest(qint64 batch_oldest_ms)
{
    // Zero or less means no batch: the queue front's arrival is used, or 0 when the queue is
    // empty, which tellLateValues reads as nothing waiting.
    qint64 oldest = batch_oldest_ms;
    if (oldest <= 0 && !writeQueue.empty())
        oldest = writeQueue.front().provenance.arrivedAtMs;
    storeOldestArrivalMs.store(oldest, std::memory_order_relaxed);
}

void SqlDatabaseClient::tellLateValues(bool word_or_not)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 oldest = storeOldestArrivalMs.load(std::memory_order_relaxed);
    // The older of the store's and the inbox's oldest arrival; 0 from either means it has none.
    if (const qint64 inbox = inboxOldestArrivalMs(); inbox > 0 && (oldest <= 0 || inbox < oldest))
        oldest = inbox;
    // A value that arrived 4999 ms ago is not late yet; at 5000 ms it is.
    if (oldest <= 0 || now - oldest < kLateValueMs)
        return;
    QString details = QStringLiteral("waiting=%1 limit=%2")
                          .arg(queuedValues.load(std::memory_order_relaxed))
                          .arg(maxQueuedValues.load(std::memory_order_relaxed));
    {
        std::lock_guard lock(lateMutex);
        // A word heard while the oldest waited says what the server does meanwhile; one
        // asked for may still come (the witness asks a third of the silence bound into a
        // statement, and waits for its answer up to its bound).
        const bool heard = lastWord && lastWordAtMs >= oldest;
        // Outside a flush and without a word heard, the line waits up to kQuestionBoundMs more so
        // a word asked of the server can still arrive.
        if (!heard && !word_or_not && now - oldest < kLateValueMs + SqlServerWitness::kQuestionBoundMs)
            return;
        if (!lateValuesTold.pass())
            return;
        if (heard)
            details += QStringLiteral(" server: ") + SqlServerWitness::describe(*lastWord);
    }
    // Can run on a routing thread through lookForLateValues, so the line is logged with the mutex
    // released.
    logFromAnyThread(true, QStringLiteral("SQL values wait longer than %1 s to be stored").arg(kLateValueMs / 1000),
                     QStringLiteral("waited_ms=%1").arg(now - oldest), details);
}

void SqlDatabaseClient::heardServer(const SqlServerWitness::Word &word)
{
    {
        std::lock_guard lock(lateMutex);
        // Stamped so tellLateValues only uses words heard after the oldest waiting value arrived.
        lastWord = word;
        lastWordAtMs = QDateTime::currentMSecsSinceEpoch();
    }
    tellLateValues(true);
    tellHeldDrops();
}

void SqlDatabaseClient::scheduleHeavyMetadataRefresh(const QString &table)
{
    // Blank names are ignored, and the set keeps each table once per window.
    if (table.trimmed().isEmpty())
        return;
    pendingHeavyRefreshTables.insert(table);
    // The timer is not restarted, so a steady stream of tables is refreshed each minute rather
    // than put off forever.
    if (!heavyRefreshTimer->isActive())
        heavyRefreshTimer->start();
}

void SqlDatabaseClient::flushHeavyMetadataRefresh()
{
    if (pendingHeavyRefreshTables.isEmpty())
        return;
    // Taken out before the open check, so a closed database drops the pending tables rather than
    // keeping them.
    const QSet<QString> due = std::exchange(pendingHeavyRefreshTables, {});
    if (!databaseOpen || !session->registered())
        return;
    QSqlError open_error;
    // The session is reopened once for all due tables; when that fails, each table is logged as
    // failed.
    const bool open = session->reopen(&open_error);
    for (const QString &table : due) {
        // Earlier failures are dropped before each table so the following log covers only that
        // table's refresh.
        session->notes().dropFailures();
        const bool refreshed = open && tables->refreshHeavyMetadata(table);
        store->logNotedFailures();
        if (!refreshed)
            logEvent(QStringLiteral("Failed to flush heavy SQL tag metadata refresh"), tableSubject(table));
    }
}
