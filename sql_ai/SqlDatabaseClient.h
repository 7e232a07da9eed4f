// Connection type "SQL_DATABASE": stores every value written to one of its tags as a row
// of that tag's own table, keeps running statistics per table in "tag_metadata", and
// passes each stored value on along the tag's links. It reads nothing into its tags.
// Thread: the object, its timer and its named Qt SQL connection live on the connection's
// worker thread, a thread of its own (needsOwnThread), since every commit waits for the
// server; the driver operations, the timer and every query run there only, so the Qt SQL
// connection is added, used and removed by that one thread. A connect attempt first asks the
// server for a word without blocking (SqlServerProbe): the driver's open, which blocks the
// thread up to the connect time-out, follows only once the server has answered, so a stop,
// a removal or an export during an attempt does not wait for a server that says nothing.
// The ProtocolIf operations may be called from any thread (see ProtocolBase); Publish and
// PublishWithScript count and, when the write queue is full, refuse values on the caller's
// thread (atomics; the refused values are counted in the connection's "Values dropped"
// summary). The constructor touches no database.
//
// Group commit: values wait in the write queue while a commit runs and are written together
// in the next transaction (one multi-row insert per table, one statistics update per table,
// one commit); a lone value is written at once. A value is passed on along its tag's links,
// and its publish reported, only after its transaction committed, in arrival order. A batch
// that fails is written again value by value, so a bad value fails alone with its own log
// entries. The queue holds at most queueLimit() values: further values are refused and
// counted as dropped; values that waited longer than a few seconds are logged.
//
// A statement waits at most SqlStatements::kLockWaitMs for another session's lock, and the
// first that waited that long ends the try; a batch kept out by a lock stays queued and is
// tried again shortly, the thread serving its other events meanwhile. So a stop never waits
// for another session: it stores what waits unless a lock keeps it out, and counts the rest
// as dropped.
//
// Per open session the object remembers what it learnt of the database (the schema, the
// tables it created or found, the statistics rows that exist, its prepared statements). All
// of it is forgotten when the database is opened or closed and when a value cannot be
// stored; a handle that the driver closed, or that no longer answers, is opened again.
//
// A statement that gets no answer is bounded (SqlSessionWatchdog): past the bound, or soon
// after a stop was asked for, its wait is cut and the server counts as lost. A store whose
// answer was lost at its commit is settled on the next session (SqlCommitCheck) before
// anything newer is stored: what is there is not stored again, what is not is stored, and a
// store that cannot be told is counted as lost at most. Each row carries the time its value
// arrived at the connection, also when it waited in the disconnected buffer.
//
// A value the server refuses fails alone. A server that is gone (it cannot be reached again
// at once, or the connection breaks again on the value's second try; SqlConnectionLoss
// tells a broken connection from a refusal) is a lost connection, as for any other type:
// the values that waited to be stored go back in front of the disconnected buffer, or are
// counted as lost, and the base announces "Disconnected" and reconnects.
//
// The scheduled AI reports: the object owns one SqlAiReportRunner (a child, so it lives on
// the same thread and uses the same named Qt SQL connection). Its scheduler starts after a
// successful open, stops in DisconnectFromPeer, receives new connection data from
// ProtocolDataChanged, and the runner writes its state back with persistSettings().
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QPromise>
#include <QSet>
#include <QSqlError>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>

#include "ProtocolBase.h"
#include "SqlCommitCheck.h"
#include "SqlServerProbe.h"
#include "SqlSessionWatchdog.h"
#include "SqlStoredRow.h"

class QSqlQuery;
struct SqlConnectionSettings;
class SqlAiReportRunner;

class SqlDatabaseClient : public ProtocolBase
{
    Q_OBJECT
public:
    SqlDatabaseClient(const ProtocolData &data, QObject *parent);
    ~SqlDatabaseClient() override;

    // Unique in the process: "sql_database_<object address in hex>_<name at construction>".
    QString sqlConnectionName() const { return connectionName; }

    // Stores settings into the connection's own data, each key inserted or replaced; emits
    // nothing. Object's thread only.
    void persistSettings(const QVariantMap &settings);

    // Pause between the first statistics update of a batch and the median and standard
    // deviation refresh; tests shorten it. Object's thread only.
    void setHeavyRefreshInterval(int ms) { heavyRefreshTimer->setInterval(ms); }

    // The AI report runner; object's thread only.
    SqlAiReportRunner *aiReportRunner() const { return reportRunner; }

    QFuture<bool> Publish(QString holder, QString value, QString sender) override;
    QFuture<bool> PublishWithScript(QString holder, QString value, QString sender,
                                    QVariantMap script_config) override;
    bool needsOwnThread() const override { return true; }
    // A statement under way that the server does not answer is cut kStopSettleMs after this,
    // so that the stop ends whatever the server does.
    QFuture<void> Stop() override;

    // Values accepted and not yet stored or refused, at most queueLimit(); any thread.
    int queuedValueCount() const { return queuedValues.load(std::memory_order_relaxed); }
    int queueLimit() const { return maxQueuedValues.load(std::memory_order_relaxed); }
    // Tests make the queue small; any thread.
    void setQueueLimit(int limit) { maxQueuedValues.store(limit, std::memory_order_relaxed); }
    // Transactions that stored values (a batch, or a value on its own), since construction;
    // any thread.
    qint64 commitCount() const { return commits.load(std::memory_order_relaxed); }
    // Most values written in one transaction.
    static constexpr int kMaxBatchValues = 1000;

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    // Routed values are admitted against the queue limit when they are handed in, like Publish.
    void PublishRouted(RoutedPublish publish) override;
    bool handleRoutedPublish(const RoutedPublish &publish) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    bool beginSettle() override;
    qint64 discardPeerQueue() override;
    // Values queued, being stored, or waiting for a store's outcome to be settled.
    qint64 peerQueueLength() const override;

private Q_SLOTS:
    void flushHeavyMetadataRefresh();
    void onProtocolDataChanged();
    void serverProbed(SqlServerProbe::Outcome outcome, const QString &details);

private:
    using StoredRow = SqlStoredRow;
    // A value waiting in the write queue, with the publish that brought it (none for a
    // value from a tag script or the disconnected buffer).
    struct QueuedValue
    {
        QString tag;
        QString table;
        QString senderKey;
        QString value;
        // Its place in the order values arose, kept if it goes back to the disconnected buffer.
        quint64 origin = 0;
        StoredRow row;
        bool numeric = false;
        double x = 0;
        std::shared_ptr<QPromise<bool>> publish;
        qint64 queuedAtMs = 0;
        // When it arrived at the connection (UTC, ms since the epoch).
        qint64 arrivedAtMs = 0;
        // The connection broke while its store's commit waited for the answer.
        bool unsure = false;
        // Why it was let go when it could not be stored: the database refused it, or it was
        // still waiting when the database was closed.
        DroppedValues::Reason loss = DroppedValues::Reason::PeerRefused;
    };
    // Statistics increment of the values of one table.
    struct Increment
    {
        qint64 count = 0;
        double sum = 0;
        double squares = 0;
        double maximum = 0;
        double minimum = 0;
        void add(double x);
    };
    struct NotedFailure
    {
        QString message;
        QString code;
        QString details;
    };
    enum class SessionState { Healthy, Reopened, Down };

    // shown: the text kept for the user in "LastConnectionError"; empty for "message. details".
    // Both lose the secrets.
    void failConnect(const QString &message, const QString &code, const QString &details,
                     const QString &shown = QString());
    // The driver for the target's type, or empty after failing the connect (no such type,
    // or the driver is missing).
    QString usableDriver(const SqlConnectionSettings &target);
    // The driver's open, which blocks until the server answers or the connect time-out ends.
    void openDatabase(const SqlConnectionSettings &target, const QString &driver);
    void failOpen(const SqlConnectionSettings &target, const QString &driver, const QSqlError &error);
    void closeConnection();
    // A new handle of the same settings in place of the current one, closed.
    void renewHandle();
    void dropPendingHeavyRefresh();

    // The open session: what it knows, reopening a closed handle, and after a failure either
    // finding it healthy or opening it again.
    void startSession();
    void forgetSession();
    bool openHandle(QSqlError *error);
    // Down: the handle could not be opened again (open_error says why), or the session was
    // cut for its silence, and the server is not asked again before the next connect.
    SessionState recoverSession(QSqlError *open_error);
    // The session's socket, to the watchdog, after every open; none before every close.
    void watchSession();
    // Settles the values of one store whose outcome is unknown on the open session (see
    // SqlCommitCheck): true when it could look, and then stored tells whether the store was
    // kept; one that cannot be told gets the loss Unconfirmed.
    bool settleUnsure(const std::vector<QueuedValue *> &values, const QVariant &store_session, bool *stored);
    // At a connect: the values of a store that was not settled before the server was lost.
    void settleUnsettled();
    // Values of an unsettled store let go unsettled, counted as lost at most.
    void dropUnsettled();
    std::shared_ptr<QSqlQuery> preparedStatement(const QString &sql, QSqlError *error);
    QString qualifiedTable(const QString &table) const;

    // The write queue: a publish is admitted (or refused when the queue is full) on the
    // caller's thread and handled on the object's; its promise is finished when its value
    // was stored or turned away.
    QFuture<bool> admitPublish(QString tag_name, std::function<bool()> handle);
    void finishPublish(const std::shared_ptr<QPromise<bool>> &publish, bool result);
    void scheduleFlush();
    void flushWriteQueue();
    void drainWriteQueue();
    // Lets go of every queued value (its publish finished); how many there were.
    qint64 discardWriteQueue();
    // A value leaves the queue unstored: no longer on its way, its publish finished.
    void releaseQueued(QueuedValue &queued);
    // Its text no longer waits in the queue (a repeated text makes a row again).
    void forgetQueuedText(const QueuedValue &queued);
    // The server was lost while values waited to be stored (unstored, in their order): they
    // go back in front of the disconnected buffer when the connection buffers, else they are
    // counted as lost; the loss is logged once, the database closed, and the connection lost
    // like any other (ProtocolBase::reportConnectionLost), which reconnects.
    void loseServer(std::deque<QueuedValue> unstored);
    // A failed statement: one that waited too long for another session's lock sets
    // lockWaitExpired; the first whose connection is gone (SqlConnectionLoss) is kept in lostBy.
    void noteStatementFailure(const QSqlError &error);
    // Settles a value that left the queue: the tag takes it when it was stored; otherwise
    // it is counted as dropped for its loss. Its publish succeeds either way.
    void finishQueued(QueuedValue &queued, bool stored);
    void reportLateValues(qint64 oldest_ms);
    // Stores the values of a batch; per value whether it was stored.
    QList<bool> storeBatch(std::vector<QueuedValue> &batch);
    // One transaction for the whole batch; false (nothing kept) when any statement failed.
    bool storeTogether(std::vector<QueuedValue> &batch, const QList<QList<int>> &groups, QList<bool> *stored);
    bool insertGroup(std::vector<QueuedValue> &batch, const QList<int> &group, bool counted, bool *updated);
    // One value on its own, tried again on a fresh session when the first try failed; when
    // it is not stored, its loss says why.
    bool storeSingle(QueuedValue &queued);

    // One try at storing a row, counted in the statistics as x when numeric; false when
    // nothing was stored.
    bool storeRow(const QString &table, const StoredRow &row, bool numeric, double x);
    bool storeCountedRow(const QString &table, const StoredRow &row, double x);
    static void bindRow(QSqlQuery *query, int first, const StoredRow &row);
    static void bindIncrement(QSqlQuery *query, int first, const QString &table, const Increment &increment);
    // MySQL and MariaDB reconnect by themselves and then run the next statement, a COMMIT
    // included, on a new session: a transaction is only known to be kept when the server
    // session after its commit is the one it began on. The session's id (0 for drivers that
    // do not reconnect by themselves; invalid when it cannot be read).
    QVariant serverSession();
    bool createTable(const QString &create_sql, const QString &table, QSqlError *error);
    bool ensureTagTable(const QString &table);
    bool ensureMetadataTable();
    bool metadataColumnNames(QStringList *names);
    bool readMetadataRow(const QString &table, bool *exists, QSqlError *error);
    bool ensureMetadataRow(const QString &table);
    bool updateMetadataIncrementally(const QString &table, double value);
    bool refreshHeavyMetadata(const QString &table);
    void scheduleHeavyMetadataRefresh(const QString &table);
    // The numeric values stored in a tag table; false when the read failed.
    bool readNumericValues(const QString &table, QList<double> *values, QSqlError *error);

    // Failures of the current try are noted and logged once the try is the last one.
    void noteFailure(const QString &message, const QString &code = QString(), const QString &details = QString());
    // The password and "user:password", which a native driver's error text may quote with
    // the connection string, and those of the AI reports' settings (the language model's
    // key, the e-mail password); cut from every logged or shown error (PeerText::redacted).
    QStringList secrets() const override;
    void noteSqlFailure(const QString &message, const QSqlError &error, const QString &subject);
    void logNotedFailures();

    QString connectionName;
    bool databaseOpen = false;
    QSet<QString> pendingHeavyRefreshTables;
    QTimer *heavyRefreshTimer = nullptr;
    SqlAiReportRunner *reportRunner = nullptr;
    // Asks the server for a word before the driver's open (see SqlServerProbe), unless the
    // server refused the last login (until a login succeeds or the settings change).
    SqlServerProbe *serverProbe = nullptr;
    bool serverRefusedLogin = false;

    QString driverName;
    QString tableSchema;
    bool metadataTableReady = false;
    QSet<QString> knownTables;
    QSet<QString> statisticsRows;
    QHash<QString, std::shared_ptr<QSqlQuery>> preparedStatements;
    QList<NotedFailure> notedFailures;

    std::deque<QueuedValue> writeQueue;
    // The values of the store under way.
    qint64 storing = 0;
    // A store whose outcome was unknown when the server was lost, settled at the next
    // connect (at most one batch).
    std::vector<QueuedValue> unsettled;
    // The server's id of the open session, and of the session the unsettled store ran on.
    QVariant sessionId;
    QVariant unsettledSession;
    std::unique_ptr<SqlSessionWatchdog> watchdog;
    SqlCommitCheck commitCheck;
    // A statement that commits on its own, or a COMMIT, is under way; the first failure of
    // such a statement by a lost connection makes the store's outcome unknown.
    bool committing = false;
    bool lostAtCommit = false;
    bool flushPosted = false;
    // The publish being handled on this thread, taken by WriteValue when it queues a value.
    std::shared_ptr<QPromise<bool>> waitingPublish;
    // A routed publish being handled was counted in queuedValues when it was admitted.
    bool routedAdmitted = false;
    // Per tag the last value text queued and how many of its values are queued: a repeated
    // text makes no second row while the first waits (the tag takes it only once stored).
    QHash<QString, QPair<QString, int>> queuedTagValues;
    // By table, once each.
    RepeatedEventThrottle nulReplacedTold{RepeatedEventThrottle::kUntilReset};
    QElapsedTimer clock;
    // Values waiting long to be stored are told at most once a minute.
    RepeatedEventThrottle lateValuesTold{60000};

    std::atomic<qint64> commits{0};
    std::atomic<int> queuedValues{0};
    std::atomic<int> maxQueuedValues{100000};
    // The flush of the batch under way met another session's lock; the retry waits for the
    // timer, and the lock is logged once per stretch of them.
    bool lockWaitExpired = false;
    // The store under way found the connection gone, by this error; when a value could not
    // be stored for it, the server is lost (storeSingle).
    QSqlError lostBy;
    bool serverLost = false;
    // The queue is written before the database is closed: a lost server only loses values.
    bool draining = false;
    RepeatedEventThrottle lockWaitTold{RepeatedEventThrottle::kUntilReset};
    QTimer *lockRetryTimer = nullptr;
};
