// The one implementation of ProtocolIf shared by every connection type. A driver derives
// from it and supplies WriteValue, DisconnectFromPeer and ConnectToPeer.
// Thread: the object, its script runner and everything a driver creates for its peer live
// on the connection's worker thread. The ProtocolIf operations may be called from any
// thread (they post to the object's thread when needed); everything else, the driver
// services included, runs on the object's thread only. No locks are taken.
//
// Driver contract:
//  - peer up:   reportConnected()  (status 1, "Connected", reconnection series ended)
//  - peer lost or closed, asked for or not: reportConnectionLost() (status 0, then
//    HandleConnectionLost, which announces "Disconnected" and reconnects unless the user
//    asked for the disconnect)
//  - a value read or received: UpdateTagValue(text, data.TagAt(tag))
#pragma once

#include <deque>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QMutex>
#include <QPromise>
#include <QProcess>
#include <functional>
#include <memory>

#include "ProtocolIf.h"
#include "ScriptEngine.h"

Q_DECLARE_LOGGING_CATEGORY(lcCore)

struct PendingPublish
{
    QString holder;
    QString value;
    QString sender;
    QVariantMap scriptConfig;
};

// Pauses of the reconnection series; tests shorten them.
struct ReconnectTiming
{
    int firstMs = 100;
    int offlineMs = 5000;
    int baseMs = 400;
    int stepMs = 200;
    int maxMs = 2000;
    int maxAttempts = 10;

    // Pause after the attempt made with n earlier attempts: min(base + step * n, max).
    int pauseAfterAttempt(int n) const;
};

class ProtocolBase : public ProtocolIf
{
    Q_OBJECT
public:
    ProtocolBase(const ProtocolData &data, QObject *parent);
    ~ProtocolBase() override;

    QFuture<void> SetProtocolData(ProtocolData data) override;
    QFuture<ProtocolData> GetProperties() override;
    QFuture<bool> Publish(QString holder, QString value, QString sender) override;
    QFuture<bool> PublishWithScript(QString holder, QString value, QString sender,
                                    QVariantMap script_config) override;
    QFuture<void> Connect() override;
    QFuture<void> Disconnect() override;
    QFuture<void> RemoveLinkFromTag(QString tag, QString link_name) override;
    QFuture<void> ChangeConnectionState() override;
    QFuture<TagRoute> GetTagRoute(QString tag) override;
    void PublishRouted(RoutedPublish publish) override;
    QFuture<void> MoveToThreadSlot(QThread *target) override;

    // Seams for tests and embedders; call on the object's thread before it is used.
    void setReconnectTiming(const ReconnectTiming &timing) { reconnectTiming = timing; }
    void setNetworkOnlineCheck(std::function<bool()> check) { networkOnlineCheck = std::move(check); }

    // True when the type's category is "Iot".
    bool protocolCategory() const;
    // Registration name of this connection's type ("" when none).
    QString typeName() const;

Q_SIGNALS:
    void ProtocolDataChanged();

protected:
    virtual void WriteValue(const QString &tag_name, const QString &value) = 0;
    virtual void DisconnectFromPeer() = 0;
    virtual void ConnectToPeer() = 0;
    // The reason the connection's settings cannot be used as they stand (see
    // NetworkSettingCheck), or empty. Asked before every connect the base makes; a reason
    // refuses the start (refuseStart) instead of ConnectToPeer.
    virtual QString invalidSettings() const { return QString(); }

    // Services for drivers (object's thread only).
    void UpdateTagValue(const QString &value, TagData &tag);
    // UpdateTagValue's two halves, for a driver that writes later than it is asked to (a
    // database client that stores on commit). takeEcho consumes what writeToPeer remembered of
    // the value written on a sender's behalf: that sender (empty when none) and the value's
    // place in the order values arose (0 when unknown). announceTagValue makes the value the
    // tag's and announces it (or hands it to the tag's script) with echo_of (a sender key, or
    // empty) as the link to skip; call it only when the value differs.
    struct Echo
    {
        QString sender;
        quint64 origin = 0;
    };
    // One routed publish on the object's thread: HandlePublish or HandlePublishWithScript by
    // its script configuration; false refuses it (the router then drops the link).
    virtual bool handleRoutedPublish(const RoutedPublish &publish);
    Echo takeEcho(const QString &tag, const QString &value);
    void announceTagValue(const QString &value, TagData &tag, const QString &echo_of, quint64 origin = 0);
    void HandleConnectionLost();
    void ResetReconnect();
    void reportConnected();
    void reportConnectionLost();
    // The connection does not start because of a setting (invalidSettings' text): status
    // Error, announced and logged (which also writes the warning output).
    void refuseStart(const QString &problem);
    // Keeps the cause of a failed start or a lost peer for the user (data.lastFailure);
    // reportConnected() clears it. Without it, an "Error" or a "Disconnected" the user did
    // not ask for takes the last event logged since the connect attempt began.
    void recordFailure(const QString &cause)
    {
        data.lastFailure = cause.trimmed();
        eventSinceAttempt.clear();
    }
    // ConnectToPeer unless invalidSettings refuses the start.
    void connectIfSettingsValid();
    // Logs an event of this connection (protocol = name, type = registration name) and
    // writes it to the warning output.
    void logEvent(const QString &message, const QString &code = QString(), const QString &details = QString()) const;
    // A setting, or fallback when the key is missing.
    QVariant setting(const QString &key, const QVariant &fallback = QVariant()) const;

    bool isTagWritable(const TagData &tag) const;
    bool bufferWhileDisconnected() const;
    int bufferWhileDisconnectedSize() const;
    void applyBufferSettings();
    void bufferPublish(QString holder, QString value, QString sender, QVariantMap script_config);
    void flushBuffer();

    void loadScriptConfigs();
    bool registerScriptConfig(const QVariantMap &config);
    ScriptRequest parseScriptConfig(const QVariantMap &config, const QString &name) const;

    // Runs work on the object's thread: at once when already there, else queued. The
    // future finishes with the work's result; if the object dies first it is cancelled.
    template <typename T, typename Work>
    QFuture<T> runOnObjectThread(Work work);

    ProtocolData data;
    ScriptEngine *scriptEngine = nullptr;
    bool userRequestedDisconnect = false;
    QStringList registeredScriptNames;
    QString lastSender;
    std::deque<PendingPublish> disconnectedBuffer;
    int reconnectAttempts = 0;
    bool reconnecting = false;

private Q_SLOTS:
    void ScriptFinished(const ScriptRequest &request, const QVariant &result, bool success);
    void ScriptError(const ScriptRequest &request, QProcess::ProcessError error);
    void HandleSetProtocolData(const ProtocolData &new_data);
    ProtocolData HandleGetProperties();
    bool HandlePublish(const QString &holder, const QString &value, const QString &sender);
    bool HandlePublishWithScript(const QString &holder, const QString &value, const QString &sender,
                                 const QVariantMap &script_config);
    void HandleConnect();
    void HandleDisconnect();
    void HandleRemoveLinkFromTag(const QString &tag, const QString &link_name);
    void HandleChangeConnectionState();

private:
    void TryReconnect(quint64 series);
    void scheduleReconnect(int delay_ms);
    bool isNetworkOnline() const;
    void handleStatusForReplay(const QString &name, const QString &value, bool user_requested);
    void handleScriptFailure(const ScriptRequest &request, const QString &code, const QString &details);

    void writeToPeer(const QString &tag, const QString &value, const QString &sender);
    void handleRoutedPublishes();
    // Whether a routed publish came back over a two-way link after a newer value of its
    // destination tag arose here: that newer value is on its way to the sender and wins
    // there, so writing this one would leave the two ends apart.
    bool overtakenOnTwoWayLink(const RoutedPublish &publish) const;
    // Logs and routes a value of a tag and announces it with ValueChanged.
    void announceValue(const QString &tag, const QString &value, const std::optional<QString> &ignore_link,
                       quint64 origin);

    // Routed publishes waiting for the object's thread; one queued event takes all that
    // arrived before it runs. Guarded by routedMutex (any thread hands in).
    QMutex routedMutex;
    std::vector<RoutedPublish> routedInbox;
    bool routedEventPosted = false;

    // Per tag, the values written to the peer on behalf of a sender and not yet reported
    // back, oldest first (at most kMaxPendingEchoes). When the peer reports one of them, it
    // is announced with that sender as ignore_link, so a two-way link does not send a
    // device's echo back to where it came from; the older ones are dropped (a peer reports
    // in order, and a polled one may skip values that were overwritten at once).
    struct PendingEcho
    {
        QString value;
        QString sender;
        quint64 origin = 0;
    };
    static constexpr size_t kMaxPendingEchoes = 1024;
    QHash<QString, std::deque<PendingEcho>> pendingEchoes;
    // Per tag, the place (see RoutedPublish::origin) of the newest value that arose here or
    // was written here; and the place of the routed publish being handled (0 otherwise).
    QHash<QString, quint64> tagOrigins;
    quint64 handledOrigin = 0;
    ReconnectTiming reconnectTiming;
    std::function<bool()> networkOnlineCheck;
    // The last event logged since the connect attempt began or the peer came up ("message:
    // details"); it becomes data.lastFailure when the attempt fails or the peer is lost.
    mutable QString eventSinceAttempt;
    // Identifies the running series; a user disconnect starts a new generation so the
    // pending timers of the old series do nothing.
    quint64 reconnectSeries = 0;
};

template <typename T, typename Work>
QFuture<T> ProtocolBase::runOnObjectThread(Work work)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    auto run = [promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<T>) {
            work();
        } else {
            promise->addResult(work());
        }
        promise->finish();
    };
    if (QThread::currentThread() == thread())
        run();
    else
        QMetaObject::invokeMethod(this, std::move(run), Qt::QueuedConnection);
    return future;
}
