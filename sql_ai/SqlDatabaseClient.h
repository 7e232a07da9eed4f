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
// counted as dropped. Values that waited longer than a few seconds since they arrived (in
// the inbox, the disconnected buffer or the queue) are logged, once a minute at most, with
// what the server said it does when its witness heard it (a commit held for a standby, a
// lock): also while the thread waits for the server, from the witness's thread or a thread
// that routes a value here, as are the values dropped meanwhile (tellHeldDrops).
//
// A statement waits at most SqlStatements::kLockWaitMs for another session's lock, and the
// first that waited that long ends the try; a batch kept out by a lock stays queued and is
// tried again shortly, the thread serving its other events meanwhile. So a stop never waits
// for another session: it stores what waits unless a lock keeps it out, and counts the rest
// as dropped.
//
// The session with the server, what it learnt of the database and the watchdog over it are
// SqlSession's; the tag tables and their statistics SqlTagTables'; the statements of a flush
// SqlBatchStore's. Everything the session learnt is forgotten when the database is opened or
// closed and when a value cannot be stored; a handle that the driver closed, or that no
// longer answers, is opened again.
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

#include <QHash>
#include <QPromise>
#include <QSet>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ProtocolBase.h"
#include "SqlQueuedValue.h"
#include "SqlServerProbe.h"
#include "SqlServerWitness.h"

class QSqlError;
struct SqlConnectionSettings;
class SqlAiReportRunner;
class SqlBatchStore;
class SqlSession;
class SqlTagTables;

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

    // Seam for tests: runs inside every renewal of the session's handle, while its connection
    // name is not registered. Object's thread only.
    void setSessionRenewSeam(std::function<void()> seam);
    // Seam for tests: runs right after every statement that commits values has answered.
    // Object's thread only.
    void setCommitSeam(std::function<void()> seam);

    // The AI report runner; object's thread only.
    SqlAiReportRunner *aiReportRunner() const { return reportRunner; }

    QFuture<bool> Publish(QString holder, QString value, QString sender) override;
    QFuture<bool> PublishWithScript(QString holder, QString value, QString sender,
                                    QVariantMap script_config) override;
    bool needsOwnThread() const override { return true; }
    // A statement under way that the server does not answer is cut kStopSettleMs after this,
    // so that the stop ends whatever the server does; so is a report's export under way.
    QFuture<void> Stop() override;

    // Values accepted and not yet stored or refused, at most queueLimit(); any thread.
    int queuedValueCount() const { return queuedValues.load(std::memory_order_relaxed); }
    int queueLimit() const { return maxQueuedValues.load(std::memory_order_relaxed); }
    // Tests make the queue small; any thread.
    void setQueueLimit(int limit) { maxQueuedValues.store(limit, std::memory_order_relaxed); }
    // Transactions that stored values (a batch, or a value on its own), since construction;
    // any thread.
    qint64 commitCount() const;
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
    using QueuedValue = SqlQueuedValue;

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
    void dropPendingHeavyRefresh();

    // At a connect: the values of a store that was not settled before the server was lost.
    void settleUnsettled();
    // Values of an unsettled store let go unsettled, counted as lost at most.
    void dropUnsettled();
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
    // Settles a value that left the queue: the tag takes it when it was stored; otherwise
    // it is counted as dropped for its loss. Its publish succeeds either way.
    void finishQueued(QueuedValue &queued, bool stored);
    // Any thread: logs that values wait longer than kLateValueMs, when the oldest of the
    // inbox and the store (storeOldestArrivalMs) does, at most once a minute. Unless
    // word_or_not, a line without a word of the server waits until the witness's word would
    // have come.
    void tellLateValues(bool word_or_not);
    // A thread that hands in a value (the thread may be held by its server): tellLateValues,
    // at most once in kLateLookMs.
    void lookForLateValues();
    // The witness heard the server (its thread): the word is kept for the lines, and what
    // waits or was dropped meanwhile is told.
    void heardServer(const SqlServerWitness::Word &word);
    // Object's thread: storeOldestArrivalMs from the write queue (and the batch under way).
    void noteStoreOldest(qint64 batch_oldest_ms = 0);
    void scheduleHeavyMetadataRefresh(const QString &table);

    // The password and "user:password", which a native driver's error text may quote with
    // the connection string, and those of the AI reports' settings (the language model's
    // key, the e-mail password); cut from every logged or shown error (PeerText::redacted).
    QStringList secrets() const override;

    QString connectionName;
    bool databaseOpen = false;
    QSet<QString> pendingHeavyRefreshTables;
    QTimer *heavyRefreshTimer = nullptr;
    SqlAiReportRunner *reportRunner = nullptr;
    // Asks the server for a word before the driver's open (see SqlServerProbe), unless the
    // server refused the last login (until a login succeeds or the settings change).
    SqlServerProbe *serverProbe = nullptr;
    bool serverRefusedLogin = false;

    std::unique_ptr<SqlSession> session;
    std::unique_ptr<SqlTagTables> tables;
    std::unique_ptr<SqlBatchStore> store;

    std::deque<QueuedValue> writeQueue;
    // The values of the store under way.
    qint64 storing = 0;
    // A store whose outcome was unknown when the server was lost, settled at the next
    // connect (at most one batch).
    std::vector<QueuedValue> unsettled;
    // The server's id of the session the unsettled store ran on.
    QVariant unsettledSession;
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
    // When the oldest value of the batch under way and the write queue arrived (0: none).
    std::atomic<qint64> storeOldestArrivalMs{0};
    // A thread that routes a value here looks for late values when this time has come.
    std::atomic<qint64> nextLateLookMs{0};
    // Guards the late values' throttle and the witness's last word.
    std::mutex lateMutex;
    // Values waiting long to be stored are told at most once a minute.
    RepeatedEventThrottle lateValuesTold{60000};
    std::optional<SqlServerWitness::Word> lastWord;
    qint64 lastWordAtMs = 0;

    std::atomic<int> queuedValues{0};
    std::atomic<int> maxQueuedValues{100000};
    // The queue is written before the database is closed: a lost server only loses values.
    bool draining = false;
    // When the flush of the batch under way met another session's lock (the session's
    // notes say so) the retry waits for the timer, and the lock is logged once per stretch.
    RepeatedEventThrottle lockWaitTold{RepeatedEventThrottle::kUntilReset};
    QTimer *lockRetryTimer = nullptr;
};
