// The one implementation of ProtocolIf shared by every connection type. A driver derives
// from it and supplies WriteValue, DisconnectFromPeer and ConnectToPeer.
// Thread: the object, its script runner and everything a driver creates for its peer live
// on the connection's worker thread. The ProtocolIf operations may be called from any
// thread (they post to the object's thread when needed); everything else, the driver
// services included, runs on the object's thread only. No locks are taken.
//
// Driver contract:
//  - peer up:   reportConnected()  (status 1, "Connected", reconnection ended)
//  - peer lost or closed, asked for or not: reportConnectionLost() (status 0, then
//    HandleConnectionLost, which announces "Disconnected" and reconnects unless the user
//    asked for the disconnect; see ReconnectSchedule)
//  - a value read or received: UpdateTagValue(text, data.TagAt(tag))
#pragma once

#include <QLoggingCategory>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPromise>
#include <QProcess>
#include <QSet>
#include <functional>
#include <memory>
#include <unordered_map>

#include "DisconnectedBuffer.h"
#include "DroppedValues.h"
#include "FlowLimits.h"
#include "NameHash.h"
#include "ProtocolIf.h"
#include "ReconnectSchedule.h"
#include "RoutedInbox.h"
#include "ScriptEngine.h"
#include "StopCount.h"
#include "ValueOrder.h"

class QTimer;

Q_DECLARE_LOGGING_CATEGORY(lcCore)

class ProtocolBase : public ProtocolIf
{
    Q_OBJECT
public:
    // echo: how the driver's peer reports the values written to it (see ValueOrder).
    ProtocolBase(const ProtocolData &data, QObject *parent, PeerEcho echo);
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
    bool isCongested() const override;
    QFuture<void> Stop() override;
    void CountCutShortStop() override;
    QFuture<void> MoveToThreadSlot(QThread *target) override;

    // Seam for tests: call on the object's thread before the object is used.
    void setFlowLimits(const FlowLimits &limits);
    const FlowLimits &flowLimits() const { return limits; }
    // Values this connection dropped since construction; any thread.
    qint64 droppedValueCount() const { return droppedValues.total(); }
    // How much waits in the connection now, each to be held to its FlowLimits: routed values
    // in the inbox, what the driver holds toward its peer (values, or bytes for a socket)
    // and script runs. Object's thread; for tests and figures.
    struct QueueLengths
    {
        qint64 inbox = 0;
        qint64 peer = 0;
        qint64 scripts = 0;
    };
    QueueLengths queueLengths() const;

    // Seam for tests: runs on the object's thread at a stop, right after the stop has
    // marked itself begun, where the program's deadline may fall (CountCutShortStop). Set on
    // the object's thread before the stop.
    void setStopBegunHook(std::function<void()> hook) { stopBegunHook = std::move(hook); }

    // Seams for tests and embedders; call on the object's thread before it is used.
    void setReconnectTiming(const ReconnectTiming &timing) { reconnect.setTiming(timing); }
    void setNetworkOnlineCheck(std::function<bool()> check) { networkOnlineCheck = std::move(check); }
    // When the connection tries to come up again; object's thread, for tests and figures.
    const ReconnectSchedule &reconnectSchedule() const { return reconnect; }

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
    // The connection's secrets (passwords, tokens, keys, in the texts PeerText::redacted
    // takes), which no message of Qt or a library may show either: published before every
    // connect the base makes and when settings are applied. A driver that learns a new one
    // (a token) publishes it itself.
    virtual QStringList secrets() const { return {}; }
    void publishSecrets() const;

    // Services for drivers (object's thread only).
    // True when the value is one of the peer's own (another client's, no echo of a write) to a
    // peer that forwards in order, whatever the tag made of it (ReportVerdict::peersValue).
    bool UpdateTagValue(const QString &value, TagData &tag);
    // UpdateTagValue for a value the peer took at peer_time by the clock of its answers
    // (see ValueOrder::writeAnsweredAt).
    void UpdateTagValueAt(const QString &value, TagData &tag, qint64 peer_time);
    // UpdateTagValue for a reading asked after the peer answered every write of the tag: it
    // shows the newest write, or a value of the peer's own.
    void reportReadingAfterWrites(const QString &value, TagData &tag);
    // UpdateTagValue (UpdateTagValueAt with a peer_time) for a value that arose at the peer
    // while the connection was down, and that the peer delivers only now it is up again (a
    // broker's retained message, a node's value when its monitoring began): as a value of the
    // peer's own it takes its place before the values buffered for the tag meanwhile
    // (OutagePlaces), so that it overtakes none of them; one older than the tag's value is
    // counted as overtaken and left. arose_by: a place the driver knows it arose by (0:
    // none), the earlier of the two holds.
    bool reportValueOfOutage(const QString &value, TagData &tag, qint64 peer_time = 0, quint64 arose_by = 0);
    // UpdateTagValue for a peer that marks the connection's writes (ValueOrder::setMarked): the
    // echo of the write numbered echo_of (ValueOrder::writeCount() when it was written), or,
    // 0, another client's value.
    bool reportMarkedValue(const QString &value, TagData &tag, quint64 echo_of);
    // The peer's answer to the write of the value whose place was origin (writing().origin
    // when it was written): it keeps that place.
    void reportAnswer(const QString &value, TagData &tag, quint64 origin);
    // The value WriteValue is writing now: its place, the sender it was routed for and when
    // it arrived at the connection (for a value replayed from the buffer, when it was
    // buffered; for one that waited in the inbox, when it entered it). Empty outside WriteValue.
    const ValueProvenance &writing() const { return writing_; }
    // The text the peer will report for value written to tag (a driver whose peer words
    // values its own way says how); reports are compared with it.
    virtual QString peerText(const TagData &tag, const QString &value) const
    {
        Q_UNUSED(tag);
        return value;
    }
    // For a driver that stores its writes later than it is asked to (PeerEcho::Stores): the
    // write of value with provenance (writing() when it was written) was stored, and the tag
    // takes it as the store of that routed value, however late it was found stored (a commit
    // whose answer was lost, found after a reconnect): announced at its place with its sender
    // as the link to skip, not as a value of the peer's own. Or it never will be (writeLost).
    void reportStored(const QString &value, TagData &tag, const ValueProvenance &provenance);
    void writeLost(const QString &tag, const QString &value);
    // PublishRouted: the value waits in the inbox (true), or it is refused there and counted
    // (inbox_full, stopped; the publish is then left as it was). Any thread.
    bool queueRouted(RoutedPublish &publish);
    // One routed publish on the object's thread: HandlePublish or HandlePublishWithScript by
    // its script configuration; false refuses it (the router then drops the link).
    virtual bool handleRoutedPublish(const RoutedPublish &publish);
    void HandleConnectionLost();
    void ResetReconnect();
    void reportConnected();
    void reportConnectionLost();
    // From reportConnected, before the buffer's replay: the driver asks its peer for what the
    // new session needs. True: the peer delivers its copies of the tags' values (a broker's
    // retained messages) and the driver calls peerCopiesArrived once they have come; the
    // catch-up of the last session's end (ValueOrder::afterReconnect) waits for them.
    virtual bool sessionBegins() { return false; }
    void peerCopiesArrived();
    // A catch-up gave the tag another client's value of its peer (see ValueOrder::CatchUp).
    virtual void tookPeerValue(const TagData &tag) { Q_UNUSED(tag); }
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
    // logEvent for an event that is no error: logged at the level INFO, and written to the
    // informational output.
    void logNotice(const QString &message, const QString &code = QString(), const QString &details = QString()) const;
    // logEvent (fault) or logNotice from any thread, under the names the connection last
    // published for such lines (at its construction, a connect and new settings).
    void logFromAnyThread(bool fault, const QString &message, const QString &code, const QString &details) const;
    // When the routed value that has waited longest in the inbox arrived (its provenance's
    // stamp; 0: none waits); any thread.
    qint64 inboxOldestArrivalMs() const { return inbox.oldestArrivalMs(); }
    // A setting, or fallback when the key is missing.
    QVariant setting(const QString &key, const QVariant &fallback = QVariant()) const;

    // The order of values and the echoes of writes (see ValueOrder).
    ValueOrder &valueOrder() { return order; }
    const ValueOrder &valueOrder() const { return order; }
    // For a driver whose peer reports writes in order: the peer has passed every write up
    // to stamp (ValueOrder::writeCount() when asked), so their echoes that did not come will
    // not; the tags then catch up with their peer (ValueOrder::CatchUp).
    void writesPassed(quint64 stamp);
    // For such a driver: the peer answers no proof; what waits for its order is settled
    // without it (ValueOrder::proofsUnanswered).
    void proofsUnanswered();
    // Counts values dropped and has them logged in the connection's summary line; any thread.
    // Dropped on another thread while this one has not logged a summary that fell due (it is
    // held: a statement its server keeps waiting), they are logged there (tellHeldDrops).
    void dropValues(DroppedValues::Reason reason, qint64 count, const QString &tag = QString());
    // Any thread: logs the drops this connection's thread is late to log (see
    // DroppedValues::takeOverdue); a driver that hears of its peer while its thread is held
    // calls it too.
    void tellHeldDrops();
    // From WriteValue: the value cannot reach the peer. It is counted as dropped, and a tag
    // whose peer never reports writes (which took the value before the write) keeps the
    // value it had.
    void dropWrite(DroppedValues::Reason reason, const QString &tag);
    // The driver's own queue toward its peer is full: routed values wait in the inbox until
    // the driver calls peerQueueDrained(). Asked before every routed value is handled.
    virtual bool peerQueueFull() const { return false; }
    // What the driver holds toward its peer now, in the unit of its limit.
    virtual qint64 peerQueueLength() const { return 0; }
    void peerQueueDrained();
    // How long a stop waits at most for a peer to take what is on its way. A peer that
    // keeps up takes megabytes in a few milliseconds; one that does not is not waited for
    // (the program must end within two seconds of SIGTERM).
    static constexpr int kStopSettleMs = 500;
    // At a stop, first: a driver with something on its way to its peer answers true and
    // calls settled() once the peer took it; the base ends the wait itself after
    // kStopSettleMs. Nothing blocks the thread, so the stops of every connection of a
    // thread wait at the same time.
    virtual bool beginSettle() { return false; }
    // The wait is over (settled, or time is up): the driver ends what it did for it.
    virtual void endSettle() {}
    void settled();
    bool settling() const { return static_cast<bool>(settleDone); }
    // A stop is due (RoutedInbox::stopDue): a driver working through values it received stops
    // there and counts the rest as dropped (Stopped, or a reason of its own when some may be
    // no value), so that the stop waits for no queue.
    bool stopDue() const { return inbox.stopDue(); }
    // At a stop, then: how many values the driver still holds for its peer; it lets go of them.
    virtual qint64 discardPeerQueue() { return 0; }
    // What a stop owes the log if the program cannot wait for it (see StopCount): a driver
    // that hands values to its peer without knowing their fate keeps its figure there.
    StopCount &stopCount() { return stopCount_; }
    // Reading the peer should wait: the values read are not taken fast enough (they wait
    // for routing, a destination is congested, or the tag scripts are behind). When it
    // answers true the base calls resumeReading() once that is over, and says once per
    // connection to the peer that reading paused.
    bool holdReading();
    virtual void resumeReading() {}

    bool isTagWritable(const TagData &tag) const;
    bool bufferWhileDisconnected() const { return DisconnectedBuffer::enabled(data); }
    // What is kept while the peer cannot be reached (values on their way to the peer when it
    // was lost go back in front: putAhead); drops past its capacity are counted.
    DisconnectedBuffer &disconnectedBuffer() { return buffer; }
    // Replays the disconnected buffer, oldest first, as fast as the peer's queue takes it;
    // routed values wait behind what it still holds.
    void flushBuffer();

    void loadScriptConfigs();
    bool registerScriptConfig(const QVariantMap &config);

    // Runs work on the object's thread: at once when already there, else queued. The
    // future finishes with the work's result; if the object dies first it is cancelled.
    template <typename T, typename Work>
    QFuture<T> runOnObjectThread(Work work);

    ProtocolData data;
    ScriptEngine *scriptEngine = nullptr;
    bool userRequestedDisconnect = false;
    QStringList registeredScriptNames;

private Q_SLOTS:
    void ScriptFinished(const ScriptRequest &request, const QVariant &result, bool success);
    void ScriptError(const ScriptRequest &request, QProcess::ProcessError error);
    void HandleSetProtocolData(const ProtocolData &new_data);
    ProtocolData HandleGetProperties();
    // A value for the tag holder, with its sender, place and arrival (a place 0: a publish
    // made directly, which takes a new one).
    bool HandlePublish(const QString &holder, const QString &value, const ValueProvenance &provenance);
    bool HandlePublishWithScript(const QString &holder, const QString &value, const ValueProvenance &provenance,
                                 const QVariantMap &script_config);
    void HandleConnect();
    void HandleDisconnect();
    void HandleRemoveLinkFromTag(const QString &tag, const QString &link_name);
    void HandleChangeConnectionState();

private:
    // A connect the user asked for: the connection is to be up from now on.
    void connectWanted();
    bool isNetworkOnline() const;
    void handleStatusForReplay(const QString &name, const QString &value, bool user_requested);
    void handleScriptFailure(const ScriptRequest &request, const QString &code, const QString &details);

    // provenance: the value's (its place 0: a new one).
    void writeToPeer(const QString &tag, const QString &value, const ValueProvenance &provenance);
    void handleRoutedPublishes();
    // Leaves what the thread holds besides its inbox for a count at the stop's deadline.
    void noteHeldForStop();
    bool routedPublishesMustWait() const;
    bool scriptQueueFull() const;
    bool readingHeld();
    void checkReadingHeld();
    void logDroppedValues(bool force);
    // Whether a routed publish is overtaken (ValueOrder::overtaken) and may go unwritten: a
    // refused write is still reported, whatever its age.
    bool overtaken(const RoutedPublish &publish) const;
    // The peer reported a stale echo (see ValueOrder::Verdict) when no later write is on its
    // way: the peer is given the tag's value again so that both end on it.
    void keepNewerValue(TagData &tag);
    // What ValueOrder answers a tag needs to end on the peer's value, or the peer on the tag's.
    void catchUp(const std::vector<ValueOrder::CatchUp> &steps);
    // A value kept at a reconnect may have been an echo of the connection's own write
    // (CatchUp::doubtful): counted as doubtful, told in a line that names the tag and value.
    void tellDoubtfulKept(const QString &tag, const QString &value);
    // The session with the peer ended: what it held back and let go is counted.
    void endSession();
    // The catch-up of the last session's end waits for the peer's copies (sessionBegins).
    bool awaitingPeerCopies_ = false;
    // The newest stamp a stop's wait found passed (see writesPassed), for the session's end.
    quint64 passedWhileSettling_ = 0;
    // Makes the value the tag's and announces it (or hands it to the tag's script) at its
    // record's place (0: a new one), with its sender (a sender key, or empty) as the link to
    // skip.
    void announceTagValue(const QString &value, TagData &tag, const ValueProvenance &provenance);
    // Logs and routes a value of a tag and announces it with ValueChanged.
    void announceValue(const QString &tag, const QString &value, const std::optional<QString> &ignore_link,
                       quint64 origin);

    // Routed publishes waiting for the object's thread, at most limits.inboxValues; one queued
    // event (postRoutedPublishes) takes all that arrived before it runs.
    RoutedInbox inbox;
    void postRoutedPublishes();
    FlowLimits limits;
    DroppedValues droppedValues;
    StopCount stopCount_;
    std::function<void()> stopBegunHook;
    // Logs a "Values dropped" summary; any thread (a stop's count at the deadline).
    void logDropSummary(const DroppedValues::Summary &summary) const;
    QTimer *dropLogTimer = nullptr;
    // Destinations that were congested when a value was routed to them.
    QStringList congestedDestinations;
    // Every connection a link of this connection's tags leads to (made when first needed).
    std::optional<QSet<QString>> destinations;
    // Whether every destination is congested: only then is reading held. A destination that
    // keeps up is not made to wait for one that does not, which drops beyond its limits.
    bool allDestinationsCongested(const LinkRouter &links);
    // Replays buffered values while the peer's queue has room; false when some must wait.
    bool replayBuffer();
    QTimer *readingResumeTimer = nullptr;
    // A pause of reading is told once per connection to the peer.
    RepeatedEventThrottle readingHoldTold{RepeatedEventThrottle::kUntilReset};

    ValueOrder order;
    DisconnectedBuffer buffer;
    // Now and then, as values are written or reported, the writes whose echo can no longer
    // come are forgotten (ValueOrder::expire).
    QElapsedTimer echoExpiry;
    void expireEchoes();
    // A stop waits for the driver to settle: what then ends the stop, and the wait's number
    // (its time-out ends only its own wait).
    std::function<void()> settleDone;
    quint64 settleRound = 0;
    // The driver dropped the write writeToPeer is making (dropWrite).
    bool writeDropped = false;
    ValueProvenance writing_;
    // Hands the value to WriteValue, remembered (see ValueOrder::written) in the peer's words;
    // a place or an arrival the provenance lacks is taken now.
    void writeRemembered(const QString &tag, const QString &value, const ValueProvenance &provenance);
    // UpdateTagValue and its kin: what the value is decides what the tag does with it.
    // True as for UpdateTagValue.
    // arose: the place of a value of the peer's own when it is known (0: a new one).
    bool reportValue(const QString &value, TagData &tag, ValueOrder::Source source, quint64 answered = 0,
                     qint64 peer_time = 0, quint64 arose = 0);
    // What the verdict on a value the peer reported says the tag does.
    bool takeVerdict(const QString &value, TagData &tag, const ValueOrder::Verdict &verdict);
    std::function<bool()> networkOnlineCheck;
    ReconnectSchedule reconnect;
    // The last event logged since the connect attempt began or the peer came up ("message:
    // details"); it becomes data.lastFailure when the attempt fails or the peer is lost.
    mutable QString eventSinceAttempt;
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
