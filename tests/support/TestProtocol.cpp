/*
 * A scripted protocol for tests, registered under kTypeName with a factory. Its simulate methods
 * run reports on the object's thread through runOnObjectThread and hand back the future. The peer
 * overrides record each write with its provenance and count connect and disconnect calls, reacting
 * as autoConnect, failWithLoss and echoWrites say. Lists read from other threads are guarded by
 * mutex_.
 */
#include "TestProtocol.h"

void TestProtocol::registerType()
{
    ProtocolIf::RegisterProtocol(QString::fromLatin1(kTypeName), kType,
                                 [](const ProtocolData &data, QObject *parent) -> ProtocolIf * {
                                     return new TestProtocol(data, parent);
                                 });
}

TestProtocol::TestProtocol(const ProtocolData &data, QObject *parent)
    : ProtocolBase(data, parent, PeerEcho::AsReading)
{
}

QFuture<void> TestProtocol::simulateConnected()
{
    return runOnObjectThread<void>([this] { reportConnected(); });
}

QFuture<void> TestProtocol::simulateLoss()
{
    return runOnObjectThread<void>([this] { reportConnectionLost(); });
}

QFuture<void> TestProtocol::simulateLossWithUnsent(const QList<QPair<QString, QString>> &unsent)
{
    return runOnObjectThread<void>([this, unsent] {
        // Each unsent pair becomes a pending publish with no extra properties and a fresh origin
        // from ValueOrder::nextOrigin(), in the order given.
        std::deque<PendingPublish> entries;
        for (const auto &[tag, value] : unsent)
            entries.push_back(PendingPublish{tag, value, QVariantMap(),
                                             ValueProvenance{ValueOrder::nextOrigin(), QStringLiteral("A::x"), 0}});
        // Put ahead in the buffer before the loss is reported, so the entries are already waiting
        // when the loss is handled.
        disconnectedBuffer().putAhead(std::move(entries));
        reportConnectionLost();
    });
}

QFuture<void> TestProtocol::simulateValue(const QString &tag, const QString &value)
{
    return runOnObjectThread<void>([this, tag, value] { UpdateTagValue(value, data.TagAt(tag)); });
}

QFuture<void> TestProtocol::simulateValueOfOutage(const QString &tag, const QString &value)
{
    return runOnObjectThread<void>([this, tag, value] { reportValueOfOutage(value, data.TagAt(tag)); });
}

QFuture<bool> TestProtocol::reconnectingNow()
{
    return runOnObjectThread<bool>([this] { return reconnectSchedule().trying(); });
}

QList<QPair<QString, QString>> TestProtocol::writes() const
{
    QMutexLocker lock(&mutex_);
    return writes_;
}

QList<ValueProvenance> TestProtocol::writeProvenances() const
{
    QMutexLocker lock(&mutex_);
    return provenances_;
}

void TestProtocol::WriteValue(const QString &tag_name, const QString &value)
{
    {
        QMutexLocker lock(&mutex_);
        // writes_ and provenances_ grow together, so index i of one belongs to index i of the
        // other.
        writes_.append({tag_name, value});
        provenances_.append(writing());
    }
    // Emitted after the lock is released, so a directly connected slot can call writes() without
    // locking mutex_ a second time.
    Q_EMIT written(tag_name, value);
    // With echoWrites each write comes back as a new value of its tag.
    if (echoWrites)
        UpdateTagValue(value, data.TagAt(tag_name));
}

void TestProtocol::DisconnectFromPeer()
{
    ++disconnect_calls_;
    Q_EMIT disconnectRequested();
    // Only a connected protocol reports a loss; otherwise the call is only counted.
    if (data.status == ConnectionState::Connected)
        reportConnectionLost();
}

void TestProtocol::ConnectToPeer()
{
    ++connect_calls_;
    Q_EMIT connectRequested();
    // autoConnect wins over failWithLoss; with neither set, the request stays unanswered.
    if (autoConnect)
        reportConnected();
    else if (failWithLoss)
        reportConnectionLost();
}

void TestProtocol::setInvalidSettings(const QString &reason)
{
    QMutexLocker lock(&mutex_);
    invalid_settings_ = reason;
}

QStringList TestProtocol::secrets() const
{
    const QString password = setting(QStringLiteral("Pass")).toString();
    // The Pass setting is the only secret, and there is none when it is empty.
    return password.isEmpty() ? QStringList() : QStringList{password};
}

QString TestProtocol::invalidSettings() const
{
    QMutexLocker lock(&mutex_);
    return invalid_settings_;
}
