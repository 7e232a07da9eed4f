#include "ProtocolBase.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>

#include "ConnectionSecrets.h"
#include "LinkRouter.h"
#include "LogManager.h"
#include "NetworkReachability.h"

Q_LOGGING_CATEGORY(lcCore, "quenderfall.core", QtInfoMsg)

namespace {
const QString kConnected = QStringLiteral("Connected");
const QString kDisconnected = QStringLiteral("Disconnected");
const QString kScriptConfigKey = QStringLiteral("ScriptConfig");
// How often a connection that holds its reading looks whether it may read again.
constexpr int kReadingResumeCheckMs = 2;

quint64 nextOrigin()
{
    return ValueOrder::nextOrigin();
}

// "PlantModbus (MODBUS_TCP_SERVER): Modbus TCP server error [4] Address in use"; an empty
// code or details is left out.
QString warningText(const QString &name, const QString &type, const QString &message, const QString &code,
                    const QString &details)
{
    QString text = QStringLiteral("%1 (%2): %3").arg(name, type, message);
    if (!code.isEmpty())
        text += QStringLiteral(" [%1]").arg(code);
    if (!details.isEmpty())
        text += u' ' + details;
    return text;
}
} // namespace

ProtocolBase::ProtocolBase(const ProtocolData &initial, QObject *parent, PeerEcho echo)
    : ProtocolIf(parent), data(initial), order(echo),
      buffer([this]() -> const ProtocolData & { return data; },
             [this](DroppedValues::Reason reason, qint64 count, const QString &holder) {
                 dropValues(reason, count, holder);
             }),
      networkOnlineCheck(&NetworkReachability::isOnline),
      reconnect(this, {[this] { return data.status == ConnectionState::Connected; },
                       // "Iot" connections spend no attempt while the machine is off the network.
                       [this] { return !protocolCategory() || isNetworkOnline(); },
                       [this] {
                           if (data.status != ConnectionState::Connected)
                               connectIfSettingsValid();
                       },
                       [this] { logEvent(QStringLiteral("Max reconnect attempts reached")); }})
{
    static const int registered = [] {
        qRegisterMetaType<ProtocolData>("ProtocolData");
        qRegisterMetaType<ScriptRequest>("ScriptRequest");
        qRegisterMetaType<std::optional<QString>>("std::optional<QString>");
        return 0;
    }();
    Q_UNUSED(registered);

    scriptEngine = new ScriptEngine(this);
    data.status = ConnectionState::Disconnected;
    data.modified = false;
    loadScriptConfigs();
    connect(scriptEngine, &ScriptEngine::ScriptFinished, this, &ProtocolBase::ScriptFinished, Qt::DirectConnection);
    connect(scriptEngine, &ScriptEngine::ScriptError, this, &ProtocolBase::ScriptError, Qt::DirectConnection);
    // Made before anyone else can connect, so the replay runs first inside the emission.
    connect(this, &ProtocolIf::ProtocolStatusChanged, this, &ProtocolBase::handleStatusForReplay,
            Qt::DirectConnection);
    DisconnectedBuffer::applyDefaults(data);
    if (!data.customData.contains(QStringLiteral("Timeout")))
        data.SetCustomValue(QStringLiteral("Timeout"), 60000);

    // A drop line may come from another thread (tellHeldDrops) before any stop or connect.
    stopCount_.setOwner(data.name, typeName());
    dropLogTimer = new QTimer(this);
    dropLogTimer->setSingleShot(true);
    connect(dropLogTimer, &QTimer::timeout, this, [this] { logDroppedValues(false); });
    readingResumeTimer = new QTimer(this);
    readingResumeTimer->setInterval(kReadingResumeCheckMs);
    connect(readingResumeTimer, &QTimer::timeout, this, &ProtocolBase::checkReadingHeld);
    echoExpiry.start();
}

void ProtocolBase::expireEchoes()
{
    if (order.peerEcho() != PeerEcho::AsReading || !echoExpiry.hasExpired(PendingEchoes::kEchoSilenceMs))
        return;
    echoExpiry.restart();
    order.expire();
}

void ProtocolBase::setFlowLimits(const FlowLimits &new_limits)
{
    limits = new_limits;
    inbox.setLimits(limits.inboxValues, limits.inboxHoldMark, limits.stopGraceMs);
}

ProtocolBase::~ProtocolBase()
{
    ConnectionSecrets::forget(this);
}

// ---- operations ---------------------------------------------------------------------

QFuture<void> ProtocolBase::SetProtocolData(ProtocolData new_data)
{
    return runOnObjectThread<void>([this, new_data = std::move(new_data)] { HandleSetProtocolData(new_data); });
}

QFuture<ProtocolData> ProtocolBase::GetProperties()
{
    return runOnObjectThread<ProtocolData>([this] { return HandleGetProperties(); });
}

QFuture<bool> ProtocolBase::Publish(QString holder, QString value, QString sender)
{
    return runOnObjectThread<bool>(
        [this, holder = std::move(holder), value = std::move(value),
         provenance = ValueProvenance::arrivingNow(std::move(sender))] { return HandlePublish(holder, value, provenance); });
}

QFuture<bool> ProtocolBase::PublishWithScript(QString holder, QString value, QString sender, QVariantMap script_config)
{
    return runOnObjectThread<bool>([this, holder = std::move(holder), value = std::move(value),
                                    provenance = ValueProvenance::arrivingNow(std::move(sender)),
                                    config = std::move(script_config)] {
        return HandlePublishWithScript(holder, value, provenance, config);
    });
}

QFuture<void> ProtocolBase::Connect()
{
    return runOnObjectThread<void>([this] { HandleConnect(); });
}

QFuture<void> ProtocolBase::Disconnect()
{
    return runOnObjectThread<void>([this] { HandleDisconnect(); });
}

QFuture<void> ProtocolBase::RemoveLinkFromTag(QString tag, QString link_name)
{
    return runOnObjectThread<void>([this, tag = std::move(tag), link_name = std::move(link_name)] {
        HandleRemoveLinkFromTag(tag, link_name);
    });
}

QFuture<void> ProtocolBase::ChangeConnectionState()
{
    return runOnObjectThread<void>([this] { HandleChangeConnectionState(); });
}

QFuture<TagRoute> ProtocolBase::GetTagRoute(QString tag)
{
    return runOnObjectThread<TagRoute>([this, tag = std::move(tag)] {
        TagRoute route;
        route.type = data.type;
        auto it = data.tags.constFind(tag);
        if (it != data.tags.cend()) {
            route.hasTag = true;
            route.links = it->links;
        }
        return route;
    });
}

void ProtocolBase::PublishRouted(RoutedPublish publish)
{
    queueRouted(publish);
}

bool ProtocolBase::queueRouted(RoutedPublish &publish)
{
    switch (inbox.put(publish)) {
    case RoutedInbox::Put::Queued:
        return true;
    case RoutedInbox::Put::Post:
        postRoutedPublishes();
        return true;
    case RoutedInbox::Put::Full:
        dropValues(DroppedValues::Reason::InboxFull, 1, publish.holder);
        return false;
    case RoutedInbox::Put::Stopped:
        dropValues(DroppedValues::Reason::Stopped, 1, publish.holder);
        return false;
    }
    return false;
}

void ProtocolBase::postRoutedPublishes()
{
    QMetaObject::invokeMethod(this, [this] { handleRoutedPublishes(); }, Qt::QueuedConnection);
}

ProtocolBase::QueueLengths ProtocolBase::queueLengths() const
{
    return QueueLengths{inbox.size(), peerQueueLength(), scriptEngine->queuedCount()};
}

bool ProtocolBase::isCongested() const
{
    return inbox.congested();
}

void ProtocolBase::peerQueueDrained()
{
    noteHeldForStop();
    if (inbox.peerDrained(!buffer.empty()))
        postRoutedPublishes();
}

bool ProtocolBase::scriptQueueFull() const
{
    return scriptEngine->queuedCount() >= limits.scriptRuns;
}

bool ProtocolBase::routedPublishesMustWait() const
{
    return data.status == ConnectionState::Connected && (scriptQueueFull() || peerQueueFull());
}

// Takes the values the inbox held when this ran, one at a time, as long as the peer's queue
// has room; beyond, they stay in the inbox (bounded) until peerQueueDrained(). Taking them
// one by one costs the same per value however long the inbox is.
void ProtocolBase::handleRoutedPublishes()
{
    const auto note = qScopeGuard([this] { noteHeldForStop(); });
    // What the disconnected buffer kept goes first.
    size_t budget = inbox.handlingBegins(replayBuffer());
    QList<RoutedPublish> refused;
    bool must_wait = false;
    for (; budget > 0; --budget) {
        std::optional<RoutedPublish> publish = inbox.take([this] { return routedPublishesMustWait(); }, &must_wait);
        if (!publish)
            break;
        if (overtaken(*publish)) {
            // Not written, and so counted: the tag's newer value wins wherever it goes.
            dropValues(DroppedValues::Reason::Overtaken, 1, publish->holder);
            continue;
        }
        if (!handleRoutedPublish(*publish)) {
            dropValues(DroppedValues::Reason::ReadOnly, 1, publish->holder);
            refused.append(std::move(*publish));
        }
    }
    if (!must_wait && inbox.handlingEnds())
        postRoutedPublishes();
    reportRefused(std::move(refused));
}

void ProtocolBase::noteHeldForStop()
{
    // The peer's queue grows and the buffer and script runs change only as routed values are
    // handled; the queue shrinks as the peer takes or answers (peerQueueDrained).
    stopCount_.setHeld(peerQueueLength(), qint64(buffer.size()) + scriptEngine->queuedCount());
}

QFuture<void> ProtocolBase::Stop()
{
    // Finishes once the driver has settled (see beginSettle), or is cancelled with the
    // object.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> stopped = promise->future();
    inbox.stopAsked(); // heard at once by a thread busy with a queue
    runOnObjectThread<void>([this, promise] {
        if (inbox.stopped()) {
            // Stopped already: only what was dropped since (values routed here by
            // connections stopped later) is logged.
            logDroppedValues(true);
            promise->finish();
            return;
        }
        stopCount_.setOwner(data.name, typeName());
        // What the driver holds for its peer now, should the program not wait for its count.
        stopCount_.atLeastOnTheWay(peerQueueLength());
        // Nothing is tried while the driver settles, nor after.
        reconnect.stopped();
        // Runs still queued or running are given up, so none of them writes after the stop.
        const qint64 scripts = scriptEngine->cancelAll();
        // What waits is counted before the stop is marked begun, in one step with it: a count
        // at the program's deadline (CountCutShortStop, which claims under the inbox's lock)
        // comes either before, and counts what the thread held itself, or after, and finds
        // these counts made.
        inbox.stop([&](qint64 routed) {
            if (!stopCount_.sealed()) {
                droppedValues.add(DroppedValues::Reason::Stopped, routed, QString());
                droppedValues.add(DroppedValues::Reason::Stopped, qint64(buffer.size()), QString());
                droppedValues.add(DroppedValues::Reason::Stopped, scripts, QString());
            }
            stopCount_.stopBegan();
        });
        buffer.clear();
        if (stopBegunHook)
            stopBegunHook();
        settleDone = [this, promise] {
            // Counted at the program's deadline already (sealed): counts now are ignored.
            dropValues(DroppedValues::Reason::Stopped, discardPeerQueue());
            if (stopCount_.claim(false))
                logDroppedValues(true);
            HandleDisconnect();
            promise->finish();
        };
        if (!beginSettle()) {
            settled();
            return;
        }
        QTimer::singleShot(kStopSettleMs, this, [this, round = settleRound] {
            if (round == settleRound)
                settled();
        });
    });
    return stopped;
}

void ProtocolBase::settled()
{
    if (!settleDone)
        return;
    ++settleRound;
    const std::function<void()> done = std::exchange(settleDone, nullptr);
    endSettle();
    done();
}

void ProtocolBase::CountCutShortStop()
{
    // The values still in the inbox if the stop has not reached the connection's thread yet
    // (taken out, so that none is written after this count); those the driver has on their
    // way, lost at most. A stop that reached the thread counted what the thread held; else
    // that is counted from the figures the thread left, lost at most too.
    const RoutedInbox::CutShort cut = inbox.cutShort([this] { return stopCount_.claim(true); });
    if (!cut.claimed)
        return;
    droppedValues.add(DroppedValues::Reason::Stopped, cut.taken, QString());
    droppedValues.add(DroppedValues::Reason::Unconfirmed,
                      cut.stopReached ? stopCount_.onTheWay() : stopCount_.heldAtMost(), QString());
    if (const std::optional<DroppedValues::Summary> summary = droppedValues.take(true))
        logDropSummary(*summary);
}

void ProtocolBase::logDropSummary(const DroppedValues::Summary &summary) const
{
    logFromAnyThread(summary.fault, QStringLiteral("Values dropped"), QStringLiteral("VALUES_DROPPED"),
                     summary.details);
}

void ProtocolBase::logFromAnyThread(bool fault, const QString &message, const QString &code,
                                    const QString &details) const
{
    const QString name = stopCount_.ownerName();
    const QString type = stopCount_.ownerType();
    if (fault) {
        LogManager::instance().logError(name, type, message, code, details);
        qCWarning(lcCore).noquote() << warningText(name, type, message, code, details);
    } else {
        LogManager::instance().logNotice(name, type, message, code, details);
        qCInfo(lcCore).noquote() << warningText(name, type, message, code, details);
    }
}

void ProtocolBase::dropValues(DroppedValues::Reason reason, qint64 count, const QString &tag)
{
    if (stopCount_.sealed())
        return;
    if (droppedValues.add(reason, count, tag))
        QMetaObject::invokeMethod(this, [this] { logDroppedValues(false); }, Qt::QueuedConnection);
    else if (QThread::currentThread() != thread())
        tellHeldDrops();
}

void ProtocolBase::tellHeldDrops()
{
    if (const std::optional<DroppedValues::Summary> summary = droppedValues.takeOverdue())
        logDropSummary(*summary);
}

// One line per connection at most once a second, with the exact numbers since the last.
void ProtocolBase::logDroppedValues(bool force)
{
    qint64 wait_ms = 0;
    const std::optional<DroppedValues::Summary> summary = droppedValues.take(force, &wait_ms);
    if (summary) {
        dropLogTimer->stop();
        if (summary->fault)
            logEvent(QStringLiteral("Values dropped"), QStringLiteral("VALUES_DROPPED"), summary->details);
        else
            logNotice(QStringLiteral("Values dropped"), QStringLiteral("VALUES_DROPPED"), summary->details);
    } else if (wait_ms > 0 && !dropLogTimer->isActive()) {
        dropLogTimer->start(int(wait_ms));
    }
}

bool ProtocolBase::readingHeld()
{
    if (scriptQueueFull())
        return true;
    const LinkRouter *links = router();
    if (!links) {
        congestedDestinations.clear();
        return false;
    }
    congestedDestinations.removeIf([links](const QString &name) { return !links->isCongested(name); });
    return !congestedDestinations.isEmpty() && allDestinationsCongested(*links);
}

bool ProtocolBase::allDestinationsCongested(const LinkRouter &links)
{
    if (!destinations) {
        destinations.emplace();
        for (const TagData &tag : std::as_const(data.tags)) {
            for (const LinkData &link : tag.links)
                destinations->insert(link.destinationProtocol);
        }
    }
    return std::all_of(destinations->cbegin(), destinations->cend(),
                       [&links](const QString &name) { return links.isCongested(name); });
}

bool ProtocolBase::holdReading()
{
    if (!readingHeld())
        return false;
    if (readingHoldTold.pass()) {
        logNotice(QStringLiteral("Reading paused while values are routed"), QString(),
                 QStringLiteral("Received values wait for routing, a script or a destination; the peer is read "
                                "as they are taken"));
    }
    if (!readingResumeTimer->isActive())
        readingResumeTimer->start();
    return true;
}

void ProtocolBase::checkReadingHeld()
{
    if (readingHeld())
        return;
    readingResumeTimer->stop();
    resumeReading();
}

bool ProtocolBase::handleRoutedPublish(const RoutedPublish &publish)
{
    return publish.scriptConfig.isEmpty()
               ? HandlePublish(publish.holder, publish.value, publish.provenance)
               : HandlePublishWithScript(publish.holder, publish.value, publish.provenance, publish.scriptConfig);
}

bool ProtocolBase::overtaken(const RoutedPublish &publish) const
{
    if (data.status != ConnectionState::Connected || !order.overtaken(publish.holder, publish.provenance.origin))
        return false;
    const auto tag = data.tags.constFind(publish.holder);
    return tag != data.tags.cend() && isTagWritable(*tag);
}

void ProtocolBase::announceValue(const QString &tag, const QString &value, const std::optional<QString> &ignore_link,
                                 quint64 origin)
{
    const LinkRouter *links = router();
    Q_EMIT ValueChanged(data.name, tag, value, ignore_link);
    if (links) {
        const auto it = data.tags.constFind(tag);
        const LinkRouter::Routed routed = links->route(this, data.name, data.type, tag,
                                                       it == data.tags.cend() ? nullptr : &it->links, value,
                                                       ignore_link, origin);
        dropValues(DroppedValues::Reason::NoDestination, routed.unavailable, tag);
        for (const QString &name : routed.congested) {
            if (!congestedDestinations.contains(name))
                congestedDestinations.append(name);
        }
    }
}

QFuture<void> ProtocolBase::MoveToThreadSlot(QThread *target)
{
    // Qt 6.4 hands the running timers of a moved object to the new thread in a queued call
    // whose argument only that call frees: an object deleted before the call runs there (a
    // removed connection is deleted at once) leaks it. So the timers of the object's tree
    // are stopped here and started again, with the time they had left, on the new thread.
    struct Paused
    {
        QPointer<QTimer> timer;
        int remainingMs = 0;
    };
    std::vector<Paused> paused;
    const QList<QTimer *> timers = findChildren<QTimer *>();
    for (QTimer *timer : timers) {
        if (!timer->isActive())
            continue;
        paused.push_back(Paused{timer, qMax(0, timer->remainingTime())});
        timer->stop();
    }
    QPromise<void> promise;
    promise.start();
    moveToThread(target);
    if (!paused.empty()) {
        QMetaObject::invokeMethod(
            this,
            [paused = std::move(paused)] {
                for (const Paused &entry : paused) {
                    if (!entry.timer || entry.timer->isActive())
                        continue;
                    // A single shot keeps its moment; a repeating timer keeps its interval.
                    if (entry.timer->isSingleShot())
                        entry.timer->start(entry.remainingMs);
                    else
                        entry.timer->start();
                }
            },
            Qt::QueuedConnection);
    }
    promise.finish();
    return promise.future();
}

bool ProtocolBase::protocolCategory() const
{
    return ProtocolIf::ProtocolCategory(data.type).compare(QStringLiteral("Iot"), Qt::CaseInsensitive) == 0;
}

QString ProtocolBase::typeName() const
{
    return ProtocolIf::ProtocolTypeToString(data.type);
}

// ---- slots behind the operations -----------------------------------------------------

void ProtocolBase::HandleSetProtocolData(const ProtocolData &new_data)
{
    if (!new_data.modified)
        return;
    if (data.status == ConnectionState::Connected) {
        userRequestedDisconnect = true;
        DisconnectFromPeer();
    }
    buffer.reconfigured();
    order.clear();
    awaitingPeerCopies_ = false;
    destinations.reset();
    data = new_data;
    stopCount_.setOwner(data.name, typeName());
    DisconnectedBuffer::applyDefaults(data);
    loadScriptConfigs();
    Q_EMIT ProtocolDataChanged();
    publishSecrets();
    data.modified = false;
    if (data.status == ConnectionState::Connected) {
        data.status = ConnectionState::Disconnected;
        connectWanted();
    }
}

ProtocolData ProtocolBase::HandleGetProperties()
{
    return data;
}

void ProtocolBase::HandleConnect()
{
    inbox.reopen();
    stopCount_.reset();
    stopCount_.setOwner(data.name, typeName());
    if (data.status != ConnectionState::Connected)
        connectWanted();
}

void ProtocolBase::connectWanted()
{
    reconnect.started();
    connectIfSettingsValid();
}

void ProtocolBase::HandleDisconnect()
{
    userRequestedDisconnect = true;
    // A disconnect the user asked for ends the reconnection.
    reconnect.stopped();
    DisconnectFromPeer();
}

void ProtocolBase::HandleRemoveLinkFromTag(const QString &tag, const QString &link_name)
{
    auto it = data.tags.find(tag);
    if (it != data.tags.end() && !it->links.isEmpty())
        it->links.remove(link_name);
    destinations.reset();
}

void ProtocolBase::HandleChangeConnectionState()
{
    if (data.status == ConnectionState::Connected)
        HandleDisconnect();
    else
        connectWanted();
}

// ---- publishing and tag updates -------------------------------------------------------

bool ProtocolBase::UpdateTagValue(const QString &value, TagData &tag)
{
    return reportValue(value, tag, ValueOrder::Source::Report);
}

void ProtocolBase::UpdateTagValueAt(const QString &value, TagData &tag, qint64 peer_time)
{
    reportValue(value, tag, ValueOrder::Source::Report, 0, peer_time);
}

void ProtocolBase::reportReadingAfterWrites(const QString &value, TagData &tag)
{
    reportValue(value, tag, ValueOrder::Source::AfterWrites);
}

void ProtocolBase::reportAnswer(const QString &value, TagData &tag, quint64 origin)
{
    reportValue(value, tag, ValueOrder::Source::Answer, origin);
}

bool ProtocolBase::reportValueOfOutage(const QString &value, TagData &tag, qint64 peer_time, quint64 arose_by)
{
    quint64 arose = buffer.outagePlaces().placeOfValueOfOutage(tag.name);
    if (arose_by != 0 && (arose == 0 || arose_by < arose))
        arose = arose_by;
    expireEchoes();
    return takeVerdict(value, tag, order.reportOfOutage(tag.name, tag.value, value, arose, peer_time));
}

bool ProtocolBase::reportMarkedValue(const QString &value, TagData &tag, quint64 echo_of)
{
    return takeVerdict(value, tag, order.reportMarked(tag.name, tag.value, value, echo_of));
}

bool ProtocolBase::reportValue(const QString &value, TagData &tag, ValueOrder::Source source, quint64 answered,
                               qint64 peer_time, quint64 arose)
{
    expireEchoes();
    return takeVerdict(value, tag, order.report(tag.name, tag.value, value, source, answered, peer_time, arose));
}

bool ProtocolBase::takeVerdict(const QString &value, TagData &tag, const ValueOrder::Verdict &verdict)
{
    if (verdict.letGo > 0)
        dropValues(DroppedValues::Reason::Doubtful, verdict.letGo, tag.name);
    if (verdict.overtaken > 0)
        dropValues(DroppedValues::Reason::Overtaken, verdict.overtaken, tag.name);
    switch (verdict.kind) {
    case ValueOrder::Verdict::Unchanged:
        break;
    case ValueOrder::Verdict::Stale:
        if (verdict.rewrite)
            keepNewerValue(tag);
        break;
    case ValueOrder::Verdict::New:
        // An echo keeps its write's place and sender; a value of the peer's own takes its own.
        announceTagValue(value, tag, verdict.provenance);
        break;
    }
    if (!verdict.steps.empty())
        catchUp(verdict.steps);
    return verdict.peersValue;
}

void ProtocolBase::reportStored(const QString &value, TagData &tag, const ValueProvenance &provenance)
{
    // Whatever is left of its echo: a store found after a reconnect outlived its session.
    order.takeEcho(tag.name, value);
    if (value != tag.value)
        announceTagValue(value, tag, provenance);
}

void ProtocolBase::writeLost(const QString &tag, const QString &value)
{
    order.takeEcho(tag, value);
}

void ProtocolBase::writesPassed(quint64 stamp)
{
    // A stop's wait discards what the peer sends: the echoes missing are no news then, and
    // what the order forgets of a large backlog is left to the next session's start, so that
    // the stop is not held up by it.
    if (settling()) {
        passedWhileSettling_ = qMax(passedWhileSettling_, stamp);
        return;
    }
    catchUp(order.forgetWrittenUpTo(stamp, [this](const QString &tag) { return data.tags.value(tag).value; }));
}

void ProtocolBase::proofsUnanswered()
{
    catchUp(order.proofsUnanswered([this](const QString &tag) { return data.tags.value(tag).value; }));
}

void ProtocolBase::catchUp(const std::vector<ValueOrder::CatchUp> &steps)
{
    for (const ValueOrder::CatchUp &step : steps) {
        const auto it = data.tags.find(step.tag);
        if (it == data.tags.end())
            continue;
        switch (step.kind) {
        case ValueOrder::CatchUp::Take:
            if (step.doubtful)
                tellDoubtfulKept(step.tag, step.value);
            announceTagValue(step.value, *it, step.provenance);
            if (step.provenance.sender.isEmpty())
                tookPeerValue(*it);
            break;
        case ValueOrder::CatchUp::Skip:
            dropValues(DroppedValues::Reason::Overtaken, step.count, step.tag);
            break;
        case ValueOrder::CatchUp::Resend:
            if (data.status == ConnectionState::Connected && isTagWritable(*it))
                writeRemembered(step.tag, step.value, step.provenance);
            break;
        case ValueOrder::CatchUp::Rewrite:
            keepNewerValue(*it);
            break;
        }
    }
}

void ProtocolBase::tellDoubtfulKept(const QString &tag, const QString &value)
{
    dropValues(DroppedValues::Reason::Doubtful, 1, tag);
    const QString message = QStringLiteral("Value kept after a reconnect may be an echo of this connection");
    const QString details =
        QStringLiteral("tag=%1 value=%2 (the peer dropped echoes before the connection was lost; if it was the echo "
                       "of an older write of this connection, that older value is handed on)")
            .arg(tag, value);
    // No error of the connection's, but a warning to the person watching.
    LogManager::instance().logNotice(data.name, typeName(), message, QString(), details);
    qCWarning(lcCore).noquote() << warningText(data.name, typeName(), message, QString(), details);
}

void ProtocolBase::keepNewerValue(TagData &tag)
{
    if (data.status != ConnectionState::Connected || !isTagWritable(tag))
        return;
    // Remembered like any write, with the value's own place: the peer may report it after a
    // value its client sent meanwhile, and it is then the stale one, not the newest.
    writeRemembered(tag.name, tag.value,
                    ValueProvenance{order.heldOrigin(tag.name), LinkData::makeKey(data.name, tag.name), 0});
}

void ProtocolBase::writeRemembered(const QString &tag, const QString &value, const ValueProvenance &provenance)
{
    const auto it = data.tags.constFind(tag);
    writing_ = provenance.completed();
    order.written(tag, it == data.tags.cend() ? value : peerText(*it, value), writing_);
    if (const qsizetype skipped = order.takeSkipped())
        dropValues(DroppedValues::Reason::Overtaken, skipped, tag);
    WriteValue(tag, value);
    writing_ = ValueProvenance();
    order.writeReturned(tag);
}

void ProtocolBase::announceTagValue(const QString &value, TagData &tag, const ValueProvenance &provenance)
{
    tag.value = value;
    tag.timestamp = LogManager::localNow();
    const QString &echo_of = provenance.sender;
    const quint64 origin = provenance.origin != 0 ? provenance.origin : nextOrigin();
    order.held(tag.name, origin);
    if (tag.scriptConfigured) {
        QString script = tag.customData.value(kScriptConfigKey).toMap().value(QStringLiteral("ScriptName")).toString();
        if (script.isEmpty())
            script = tag.name;
        if (scriptQueueFull())
            dropValues(DroppedValues::Reason::ScriptQueueFull, 1, tag.name);
        else
            scriptEngine->queueRegisteredScript(script, tag.name, value, ValueProvenance{origin, echo_of, 0}, true);
        return;
    }
    announceValue(tag.name, value, echo_of.isEmpty() ? std::nullopt : std::optional<QString>(echo_of), origin);
}

bool ProtocolBase::HandlePublish(const QString &holder, const QString &value, const ValueProvenance &provenance)
{
    if (data.status != ConnectionState::Connected) {
        buffer.keep(holder, value, provenance, QVariantMap());
        return true;
    }
    // A tag the connection lacks is writable, and made (as before).
    TagData &tag = data.TagAt(holder);
    if (!isTagWritable(tag))
        return false;
    if (!order.writeNeeded(holder, tag.value, value)) {
        // What arose later than an older value still to come must not lose to it.
        order.heldAgain(holder, provenance.origin);
        return true;
    }
    if (tag.scriptConfigured) {
        if (scriptQueueFull())
            dropValues(DroppedValues::Reason::ScriptQueueFull, 1, holder);
        else
            scriptEngine->queueRegisteredScript(LinkData::makeKey(data.name, holder), holder, value, provenance, false);
    } else {
        writeToPeer(holder, value, provenance);
    }
    return true;
}

bool ProtocolBase::HandlePublishWithScript(const QString &holder, const QString &value,
                                           const ValueProvenance &provenance, const QVariantMap &script_config)
{
    if (script_config.isEmpty())
        return HandlePublish(holder, value, provenance);
    if (data.status != ConnectionState::Connected) {
        buffer.keep(holder, value, provenance, script_config);
        return true;
    }
    const TagData tag = data.GetTag(holder);
    if (!isTagWritable(tag))
        return false;
    if (!order.writeNeeded(holder, tag.value, value))
        return true;

    const QString &sender = provenance.sender;
    const QString run_name = sender.isEmpty() ? LinkData::makeKey(data.name, holder)
                                              : LinkData::makeKey(LinkData::makeKey(sender, data.name), holder);
    ScriptRequest request = ScriptRequest::fromConfig(script_config, run_name);
    request.provenance = provenance;
    request.fromPeer = false;
    if (scriptQueueFull()) {
        dropValues(DroppedValues::Reason::ScriptQueueFull, 1, holder);
        return true;
    }
    if (!scriptEngine->queueScript(request, holder, value)) {
        qCWarning(lcCore) << "Link script was not queued; publishing raw value instead:"
                          << "script_name:" << run_name << "protocol:" << data.name << "tag:" << holder;
        writeToPeer(holder, value, provenance);
    }
    return true;
}

void ProtocolBase::writeToPeer(const QString &tag, const QString &value, const ValueProvenance &provenance)
{
    expireEchoes();
    // What the tag held, when it takes the value before the driver writes it.
    std::optional<std::pair<QString, QDateTime>> held;
    if (order.peerHoldsWrites()) {
        // The peer holds the value now and will not report it: the tag holds it too, so
        // that a value the peer sends later is compared with what it really had.
        const auto it = data.tags.find(tag);
        if (it != data.tags.end()) {
            held.emplace(it->value, it->timestamp);
            it->value = value;
            it->timestamp = LogManager::localNow();
        }
    }
    writeDropped = false;
    writeRemembered(tag, value, provenance);
    if (!std::exchange(writeDropped, false))
        return;
    // The write went nowhere: the peer will not report it, nor does it hold it.
    const auto it = data.tags.find(tag);
    if (it == data.tags.end())
        return;
    order.takeEcho(tag, peerText(*it, value));
    if (held && it->value == value) {
        it->value = held->first;
        it->timestamp = held->second;
    }
}

void ProtocolBase::dropWrite(DroppedValues::Reason reason, const QString &tag)
{
    dropValues(reason, 1, tag);
    writeDropped = true;
}

bool ProtocolBase::isTagWritable(const TagData &tag) const
{
    if (data.type < 1 || data.type > 4)
        return true;
    const int register_type = tag.optionInt(QStringLiteral("RegisterType"));
    return register_type != 1 && register_type != 3;
}

void ProtocolBase::flushBuffer()
{
    if (data.status != ConnectionState::Connected || replayBuffer())
        return;
    inbox.waitForPeer();
}

bool ProtocolBase::replayBuffer()
{
    const auto connected = [this] { return data.status == ConnectionState::Connected; };
    return buffer.replay(connected, [this] { return routedPublishesMustWait(); }, [this](const PendingPublish &entry) {
        // Written at the place it took when it was routed, not a new one: the values routed
        // after it (waiting in the inbox now) are newer, and it overtakes none of them.
        const bool accepted = entry.scriptConfig.isEmpty()
                                  ? HandlePublish(entry.holder, entry.value, entry.provenance)
                                  : HandlePublishWithScript(entry.holder, entry.value, entry.provenance,
                                                            entry.scriptConfig);
        // Not reported: the link stays.
        if (!accepted)
            dropValues(DroppedValues::Reason::ReadOnly, 1, entry.holder);
    });
}

void ProtocolBase::handleStatusForReplay(const QString &, const QString &value, bool user_requested)
{
    if (value.compare(kConnected, Qt::CaseInsensitive) == 0) {
        eventSinceAttempt.clear();
        flushBuffer();
        return;
    }
    // Runs first inside every emission, so the cause is in place before anyone asks.
    const bool failed = value == QLatin1String("Error") || (value == kDisconnected && !user_requested);
    if (failed && !eventSinceAttempt.isEmpty())
        data.lastFailure = eventSinceAttempt;
    // Drivers that tell a failed start or a failure of their own device by the status alone.
    if (failed)
        reconnect.down();
}

// ---- driver services -----------------------------------------------------------------

void ProtocolBase::reportConnected()
{
    // A new session: what the peer would have reported in the old one will not come.
    endSession();
    buffer.outagePlaces().connected();
    readingHoldTold.resetAll();
    // Asked of the driver before the buffer's replay writes anything in the new session.
    awaitingPeerCopies_ = sessionBegins();
    data.status = ConnectionState::Connected;
    data.lastFailure.clear();
    Q_EMIT ProtocolStatusChanged(data.name, kConnected, false);
    ResetReconnect();
    // After the replay of the buffer, which may have written newer values, and once the
    // peer's copies of the tags' values have come.
    if (!awaitingPeerCopies_)
        catchUp(order.afterReconnect());
}

void ProtocolBase::peerCopiesArrived()
{
    // A stop's wait discards what the peer sends: nothing is caught up then.
    if (!std::exchange(awaitingPeerCopies_, false) || settling())
        return;
    catchUp(order.afterReconnect());
}

void ProtocolBase::endSession()
{
    // The writes a stop's wait found passed are not left to be sent once more.
    if (const quint64 passed = std::exchange(passedWhileSettling_, 0))
        order.forgetWrittenUpTo(passed, [this](const QString &tag) { return data.tags.value(tag).value; });
    dropValues(DroppedValues::Reason::Overtaken, order.sessionEnded());
}

void ProtocolBase::refuseStart(const QString &problem)
{
    const QString message = QStringLiteral("Connection not started: invalid setting");
    // Tried again, it would fail again: the user's next connect tries once the settings are mended.
    reconnect.stopped();
    logEvent(message, QString(), problem);
    recordFailure(problem);
    data.status = ConnectionState::ConnectionError;
    Q_EMIT ProtocolStatusChanged(data.name, QStringLiteral("Error"), false);
}

void ProtocolBase::publishSecrets() const
{
    ConnectionSecrets::set(this, secrets());
}

void ProtocolBase::connectIfSettingsValid()
{
    eventSinceAttempt.clear();
    publishSecrets();
    const QString problem = invalidSettings();
    if (problem.isEmpty())
        ConnectToPeer();
    else
        refuseStart(problem);
}

void ProtocolBase::reportConnectionLost()
{
    endSession();
    data.status = ConnectionState::Disconnected;
    HandleConnectionLost();
}

void ProtocolBase::logEvent(const QString &message, const QString &code, const QString &details) const
{
    LogManager::instance().logError(data.name, typeName(), message, code, details);
    eventSinceAttempt = details.trimmed().isEmpty() ? message : QStringLiteral("%1: %2").arg(message, details.trimmed());
    // The log file alone is not enough: a person watching the terminal (a second copy
    // whose server port is taken, a headless run) must see the failure too.
    qCWarning(lcCore).noquote() << warningText(data.name, typeName(), message, code, details);
}

void ProtocolBase::logNotice(const QString &message, const QString &code, const QString &details) const
{
    LogManager::instance().logNotice(data.name, typeName(), message, code, details);
    qCInfo(lcCore).noquote() << warningText(data.name, typeName(), message, code, details);
}

QVariant ProtocolBase::setting(const QString &key, const QVariant &fallback) const
{
    auto it = data.customData.constFind(key);
    return it == data.customData.cend() ? fallback : it.value();
}

// ---- reconnection --------------------------------------------------------------------

void ProtocolBase::HandleConnectionLost()
{
    // Values that waited for the peer's queue are now handled as values for a connection
    // that is down (buffered or counted).
    peerQueueDrained();
    const bool user_requested = userRequestedDisconnect;
    // An attempt of the steady pace that failed leaves the connection as the user sees it.
    if (user_requested || reconnect.lossIsNews())
        Q_EMIT ProtocolStatusChanged(data.name, kDisconnected, user_requested);
    if (user_requested)
        userRequestedDisconnect = false;
    else
        reconnect.lost();
}

void ProtocolBase::ResetReconnect()
{
    reconnect.connected();
    // A connection that came up was wanted: a stale request flag must not turn the next
    // real loss into a "user requested" one.
    userRequestedDisconnect = false;
}

bool ProtocolBase::isNetworkOnline() const
{
    return networkOnlineCheck ? networkOnlineCheck() : true;
}

// ---- tag and link scripts ------------------------------------------------------------

void ProtocolBase::loadScriptConfigs()
{
    registeredScriptNames.clear();
    for (auto it = data.tags.begin(); it != data.tags.end(); ++it)
        it->scriptConfigured = registerScriptConfig(it->customData.value(kScriptConfigKey).toMap());
}

bool ProtocolBase::registerScriptConfig(const QVariantMap &config)
{
    if (config.isEmpty())
        return false;
    const QString name = config.value(QStringLiteral("ScriptName")).toString();
    const QString command = config.value(QStringLiteral("ScriptCommand")).toString();
    if (name.isEmpty()) {
        qCWarning(lcCore) << "Script config ignored because ScriptName is empty:"
                          << "protocol:" << data.name << "keys:" << config.keys();
        return false;
    }
    if (command.isEmpty()) {
        qCWarning(lcCore) << "Script config ignored because ScriptCommand is empty:"
                          << "protocol:" << data.name << "script_name:" << name;
        return false;
    }
    if (registeredScriptNames.contains(name)) {
        qCWarning(lcCore) << "Script config ignored because the script name is already registered:"
                          << "protocol:" << data.name << "script_name:" << name;
        return false;
    }
    scriptEngine->registerScript(ScriptRequest::fromConfig(config, name));
    registeredScriptNames.append(name);
    return true;
}

void ProtocolBase::ScriptFinished(const ScriptRequest &request, const QVariant &result, bool success)
{
    // A run ended: the script queue has room for a routed value that waits.
    peerQueueDrained();
    if (!success) {
        handleScriptFailure(request, QString(), QStringLiteral("script reported failure"));
        return;
    }
    const QString text = result.toString();
    const QString &sender = request.provenance.sender;
    const std::optional<QString> ignore_link = sender.isEmpty() ? std::nullopt : std::optional<QString>(sender);
    if (request.name != data.name) {
        TagData &tag = data.TagAt(request.variable);
        tag.value = text;
        tag.timestamp = LogManager::localNow();
        // The result keeps the place of the value it was made from: values routed here
        // since are newer, and are not overtaken by it.
        ValueProvenance provenance = request.provenance;
        if (provenance.origin == 0)
            provenance.origin = nextOrigin();
        // A value read from the peer is not written back to it.
        if (!request.fromPeer)
            writeToPeer(request.variable, text, provenance);
        order.held(request.variable, provenance.origin);
        announceValue(request.variable, text, ignore_link, provenance.origin);
        return;
    }
    if (request.returnType == qint32(ScriptReturnType::Json)) {
        const QJsonObject object = QJsonDocument::fromJson(result.toByteArray()).object();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const QString member = it.value().isString() ? it.value().toString() : QString();
            data.TagAt(it.key()).value = member;
            order.heldUnreported(it.key());
            if (!request.fromPeer)
                writeToPeer(it.key(), member, request.provenance);
        }
        return;
    }
    if (request.name.contains(QStringLiteral("::")))
        return;
    data.TagAt(request.variable).value = text;
    const quint64 origin = nextOrigin();
    order.held(request.variable, origin);
    announceValue(request.variable, text, ignore_link, origin);
}

void ProtocolBase::ScriptError(const ScriptRequest &request, QProcess::ProcessError error)
{
    peerQueueDrained();
    handleScriptFailure(request, QString::number(int(error)), QString());
}

void ProtocolBase::handleScriptFailure(const ScriptRequest &request, const QString &code, const QString &details)
{
    // A value of the peer goes no further than its tag.
    if (request.fromPeer)
        dropValues(DroppedValues::Reason::ScriptFailed, 1, request.variable);
    if (request.name != data.name && !request.fromPeer) {
        QString tag = request.variable;
        if (tag.isEmpty()) {
            tag = request.name;
            tag.remove(data.name + QStringLiteral("::"));
        }
        writeToPeer(tag, request.value.toString(), request.provenance);
    }
    logEvent(QStringLiteral("Script execution error"), code, details);
}
