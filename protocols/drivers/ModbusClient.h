// Modbus master shared by the RTU and TCP client connection types: the device's life
// cycle, its state and error reports, the polling of every tag once per "PollingTime" and
// the writing of single coils and registers. A subclass only builds its Qt SerialBus
// client from the settings.
// A write the server answered with an error is lost; one sent and left unanswered (a
// time-out, a connection that ended, a stop) may still have been applied: it counts as lost
// at most (unconfirmed). A write the device never sent counts as lost.
// Thread: lives on the connection's worker thread. The device, the polling timer and the
// replies are created there as children of this object; every override and slot runs on
// that thread (the base class calls the overrides there, the signals arrive directly).
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QModbusDevice>
#include <QPointer>

#include "ProtocolBase.h"

class QModbusClient;
class QModbusReply;
class QTimer;

class ModbusClient : public ProtocolBase
{
    Q_OBJECT
public:
    ~ModbusClient() override;

protected:
    // transport: the word of the log messages, "RTU" or "TCP".
    ModbusClient(const ProtocolData &data, QObject *parent, ProtocolType type, const QString &transport);

    // A new, unconnected client configured from the current settings, child of this object.
    virtual QModbusClient *createDevice() = 0;
    // Whether the device sends its requests one at a time, in the order they were asked (a
    // serial line), instead of each at once (a TCP socket).
    virtual bool sendsOneRequestAtATime() const { return false; }

    void WriteValue(const QString &tag_name, const QString &value) override;
    // A register reports a written value as its number ("true" is read back as "1").
    QString peerText(const TagData &tag, const QString &value) const override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    // Writes awaiting their reply are bounded: routed values wait in the inbox beyond.
    bool peerQueueFull() const override;
    qint64 peerQueueLength() const override;
    // Waits for the replies to the writes under way (a server that answers applied them),
    // within kStopSettleMs; polling stops meanwhile.
    bool beginSettle() override;
    qint64 discardPeerQueue() override;
    void resumeReading() override;

private Q_SLOTS:
    void HandleDeviceError();
    void StateChanged(QModbusDevice::State state);
    void PollingTimeout();

private:
    // A reply still expected, with the tag whose request it answers and the request's place
    // among the requests sent to the device.
    struct PendingReply
    {
        QPointer<QModbusReply> reply;
        QString tag;
        quint64 sent = 0;
        // A write: its stamp among the connection's writes (ValueOrder::writeCount). A
        // reading: asked after the server answered every write of the register.
        quint64 writeStamp = 0;
        bool afterWrites = false;
        // A reading: the text of the last write of the register sent before it was asked, if
        // no reading asked later has answered yet.
        QString lastWritten;
    };

    // The reply's own answer: each reply's finished signal is connected with the reply
    // bound, so no lookup of the sender is needed.
    void ReadingFinished(QModbusReply *reply);
    void WritingFinished(QModbusReply *reply);
    void SetupDevice();
    // Stops polling, drops the replies unevaluated and deletes the device. The device's
    // signals must be disconnected before, so that it reports nothing while it goes.
    void ReleaseDevice();
    void dropReplies();
    // The outstanding writes, forgotten unevaluated: those the server may have received and
    // those it cannot have, with the tag of the newest.
    struct AbandonedWrites
    {
        qint64 sent = 0;
        qint64 unsent = 0;
        QString lastTag;
    };
    AbandonedWrites abandonWrites();
    // Whether the request asked for at place sent may have reached the server: on a line that
    // carries one request at a time, only the oldest request under way has.
    bool mayHaveBeenSent(quint64 sent) const;
    // Arms the polling timer for the next cycle: one "PollingTime" after the start of the
    // cycle that has just ended, or at once when that has passed.
    void scheduleNextPoll();
    // Whether the reading describes the register as it was before a write sent after it was
    // asked for (a value of the register's own, text, that the tag did not hold is then
    // counted as overtaken); the first reading asked for after every write forgets the writes.
    bool readingOverwritten(const TagData &tag, const PendingReply &reading, const QString &text);
    QString message(const char *pattern) const;

    QString transport_;
    QModbusClient *device_ = nullptr;
    // Keyed by the reply; the guarded pointer tells when the device deleted it.
    QHash<QModbusReply *, PendingReply> read_replies_;
    QHash<QModbusReply *, PendingReply> write_replies_;
    // Read replies answered in the running cycle; the next cycle deletes them before it asks
    // again (a reply cannot delete itself inside its own signal, and a deferred deletion per
    // value would cost the thread an extra wake-up).
    QList<QPointer<QModbusReply>> answered_reads_;
    // Places of the requests sent to the device, in the order the server takes them.
    quint64 requests_sent_ = 0;
    // Per register (see registerKey), the place and text of the last write sent to it that no
    // reading asked for later has answered yet, and the last value text a reading asked for
    // before it was let go with: at most one entry per register of a tag.
    struct SentWrite
    {
        quint64 place = 0;
        QString text;
        QString letGo;
    };
    QHash<quint64, SentWrite> writes_sent_;
    // Per register, the writes sent to it and not answered yet.
    QHash<quint64, int> writes_unanswered_;
    // Single shot: it is armed when a cycle ends (all its reads answered, failed or timed
    // out), so it never fires while a read is outstanding.
    QTimer *polling_timer_ = nullptr;
    // The device that has just reported itself unconnected. Qt's TCP client reports a
    // socket's failure in that order: the state, then the error that caused it, which is
    // then the cause of the loss the user is told (HandleDeviceError).
    QPointer<QModbusDevice> lossAwaitingCause_;
    int polling_ms_ = 0;
    QElapsedTimer cycle_started_;
    // Exception codes the server answered writes with: a write error is logged once per code
    // and connection, and every such write is counted as dropped.
    RepeatedEventThrottle write_exceptions_told_{RepeatedEventThrottle::kUntilReset};
    // Failures that repeat with every poll or value (a read error by its code, a write to a
    // missing tag by the tag) are told at most once a second each.
    RepeatedEventThrottle failures_told_;
};
