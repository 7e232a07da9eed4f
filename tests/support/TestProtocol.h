// Connection type for tests only: records what the base class asks of a driver and lets
// a test play the peer. Registered under a code no real type uses.
// Thread: like every connection, it lives on its worker thread; the simulate* calls may
// be made from any thread (they run on the object's thread), the recorders are locked.
#pragma once

#include <QMutex>
#include <QPair>
#include <atomic>

#include "ProtocolBase.h"

class TestProtocol : public ProtocolBase
{
    Q_OBJECT
public:
    static constexpr ProtocolType kType = 200;
    static constexpr const char *kTypeName = "TEST_PROTOCOL";
    static void registerType();

    TestProtocol(const ProtocolData &data, QObject *parent);

    // What ConnectToPeer does: report "Connected" at once (default) or nothing, or with
    // failWithLoss a loss, as a driver whose attempt fails at once.
    std::atomic<bool> autoConnect{true};
    std::atomic<bool> failWithLoss{false};
    // A reason the settings refuse every start (empty: none).
    void setInvalidSettings(const QString &reason);
    // A peer that reports every written value back, as a device whose register was set.
    std::atomic<bool> echoWrites{false};

    QFuture<void> simulateConnected();
    QFuture<void> simulateLoss();
    // The peer was lost with these (tag, value) writes still on their way: they go back in
    // front of the disconnected buffer (DisconnectedBuffer::putAhead), then the loss is reported.
    QFuture<void> simulateLossWithUnsent(const QList<QPair<QString, QString>> &unsent);
    QFuture<void> simulateValue(const QString &tag, const QString &value);
    // A value that arose at the peer while the connection was down, delivered now it is up
    // (ProtocolBase::reportValueOfOutage), as a broker's retained message.
    QFuture<void> simulateValueOfOutage(const QString &tag, const QString &value);
    // Whether the connection tries to come up again (a step is armed).
    QFuture<bool> reconnectingNow();

    QList<QPair<QString, QString>> writes() const;
    // The provenance of each write (ProtocolBase::writing()), in the order of writes().
    QList<ValueProvenance> writeProvenances() const;
    int connectCalls() const { return connect_calls_; }
    int disconnectCalls() const { return disconnect_calls_; }
    // Seams of the base class, reachable for tests on the object's thread.
    using ProtocolBase::setNetworkOnlineCheck;
    using ProtocolBase::setReconnectTiming;

Q_SIGNALS:
    void written(const QString &tag, const QString &value);
    void connectRequested();
    void disconnectRequested();

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    QString invalidSettings() const override;
    // The setting "Pass", as a driver's password.
    QStringList secrets() const override;

private:
    mutable QMutex mutex_;
    QList<QPair<QString, QString>> writes_;
    QList<ValueProvenance> provenances_;
    std::atomic<int> connect_calls_{0};
    std::atomic<int> disconnect_calls_{0};
    QString invalid_settings_;
};
