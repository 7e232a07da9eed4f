#include "ModbusClient.h"

#include <QAbstractSocket>

#include <QModbusClient>
#include <QModbusReply>
#include <QTimer>

#include "ModbusCodec.h"

namespace {
const QString kRegisterType = QStringLiteral("RegisterType");
const QString kAddress = QStringLiteral("Address");
const QString kId = QStringLiteral("Id");

// One register of one unit: table, address and unit id.
quint64 registerKey(const TagData &tag)
{
    return (quint64(quint8(tag.optionInt(kId))) << 40) | (quint64(quint8(tag.optionInt(kRegisterType))) << 32)
           | quint64(quint32(tag.optionInt(kAddress)));
}

// Drops replies that are gone or done.
template <typename Hash>
void prune(Hash &hash)
{
    for (auto it = hash.begin(); it != hash.end();) {
        const QModbusReply *reply = it->reply.data();
        if (!reply || reply->isFinished())
            it = hash.erase(it);
        else
            ++it;
    }
}
} // namespace

ModbusClient::ModbusClient(const ProtocolData &initial, QObject *parent, ProtocolType type, const QString &transport)
    : ProtocolBase(initial, parent, PeerEcho::AsReading), transport_(transport), polling_timer_(new QTimer(this))
{
    data.type = type;
    data.icon = QStringLiteral("qrc:/images/images/modbus.png");
    if (!initial.customData.contains(QStringLiteral("Retries")))
        data.SetCustomValue(QStringLiteral("Retries"), 2);
    if (!initial.customData.contains(QStringLiteral("PollingTime")))
        data.SetCustomValue(QStringLiteral("PollingTime"), 1000);
    // Connected once: however often the peer comes back, one tick runs one cycle.
    polling_timer_->setSingleShot(true);
    connect(polling_timer_, &QTimer::timeout, this, &ModbusClient::PollingTimeout);
}

ModbusClient::~ModbusClient()
{
    if (device_) {
        device_->disconnect(this);
        if (device_->state() == QModbusDevice::ConnectedState)
            device_->disconnectDevice();
        ReleaseDevice();
    }
}

QString ModbusClient::message(const char *pattern) const
{
    return QString::fromLatin1(pattern).arg(transport_);
}

void ModbusClient::SetupDevice()
{
    QModbusClient *old = device_;
    device_ = createDevice();
    if (old) {
        old->disconnect(this);
        delete old;
    }
    device_->setTimeout(setting(QStringLiteral("Timeout")).toInt());
    device_->setNumberOfRetries(setting(QStringLiteral("Retries")).toInt());
    connect(device_, &QModbusDevice::stateChanged, this, &ModbusClient::StateChanged);
    connect(device_, &QModbusDevice::errorOccurred, this, &ModbusClient::HandleDeviceError);
}

void ModbusClient::ConnectToPeer()
{
    SetupDevice();
    if (device_->connectDevice())
        return;
    // With an error set the device has reported it already, and a device that failed to
    // open has fallen back to unconnected, which started the reconnection.
    if (device_->error() == QModbusDevice::NoError)
        logEvent(message("Failed to connect Modbus %1 client"));
}

void ModbusClient::DisconnectFromPeer()
{
    if (!device_)
        return;
    // The device is released at once, so its own "unconnected" report may never come
    // (a socket closes asynchronously): a connection that was up is reported lost here.
    const bool was_connected = data.status == ConnectionState::Connected;
    device_->disconnect(this);
    // Replies the disconnect aborts were asked for by this stop: they report nothing.
    dropReplies();
    if (device_->state() == QModbusDevice::ConnectedState)
        device_->disconnectDevice();
    ReleaseDevice();
    if (was_connected)
        reportConnectionLost();
}

void ModbusClient::ReleaseDevice()
{
    polling_timer_->stop();
    dropReplies();
    QModbusClient *doomed = device_;
    device_ = nullptr;
    delete doomed;
}

namespace {
template <typename Hash>
void forget(Hash &replies, QObject *receiver)
{
    for (const auto &entry : std::as_const(replies)) {
        if (entry.reply) {
            entry.reply->disconnect(receiver);
            entry.reply->deleteLater();
        }
    }
    replies.clear();
}
} // namespace

void ModbusClient::dropReplies()
{
    // Writes under way when the connection ended: the server may have applied those it got.
    // Counted first: over a serial line, a reading still under way held back the writes
    // asked after it, which were never sent.
    const AbandonedWrites writes = abandonWrites();
    dropValues(DroppedValues::Reason::Unconfirmed, writes.sent, writes.lastTag);
    dropValues(DroppedValues::Reason::PeerLost, writes.unsent, writes.lastTag);
    forget(read_replies_, this);
    // An answered reply may still sit in the device's table (a timed-out one does) and be
    // aborted again when the device closes: it reports nothing more.
    for (const QPointer<QModbusReply> &reply : std::as_const(answered_reads_)) {
        if (reply) {
            reply->disconnect(this);
            reply->deleteLater();
        }
    }
    answered_reads_.clear();
    // A new connection's readings are all asked for after every write of the old one.
    writes_sent_.clear();
    // A stop waiting for them goes on, but not from inside a signal of the device it
    // releases.
    if (settling())
        QMetaObject::invokeMethod(this, [this] { settled(); }, Qt::QueuedConnection);
}

ModbusClient::AbandonedWrites ModbusClient::abandonWrites()
{
    AbandonedWrites writes;
    quint64 newest = 0;
    for (const PendingReply &entry : std::as_const(write_replies_)) {
        ++(mayHaveBeenSent(entry.sent) ? writes.sent : writes.unsent);
        if (entry.sent > newest) {
            newest = entry.sent;
            writes.lastTag = entry.tag;
        }
    }
    forget(write_replies_, this);
    writes_unanswered_.clear();
    return writes;
}

bool ModbusClient::mayHaveBeenSent(quint64 sent) const
{
    if (!sendsOneRequestAtATime())
        return true;
    // The device sends the requests in the order they were asked, the next once the one
    // before was answered or given up.
    for (const auto *replies : {&read_replies_, &write_replies_}) {
        for (const PendingReply &entry : *replies) {
            if (entry.sent < sent && entry.reply && !entry.reply->isFinished())
                return false;
        }
    }
    return true;
}

bool ModbusClient::peerQueueFull() const
{
    return write_replies_.size() >= flowLimits().peerQueueValues;
}

qint64 ModbusClient::peerQueueLength() const
{
    return write_replies_.size();
}

bool ModbusClient::beginSettle()
{
    if (!device_ || write_replies_.isEmpty())
        return false;
    polling_timer_->stop();
    return true;
}

qint64 ModbusClient::discardPeerQueue()
{
    // Those never sent are the base's to count.
    const AbandonedWrites writes = abandonWrites();
    dropValues(DroppedValues::Reason::Unconfirmed, writes.sent, writes.lastTag);
    return writes.unsent;
}

void ModbusClient::StateChanged(QModbusDevice::State state)
{
    switch (state) {
    case QModbusDevice::ConnectedState:
        write_exceptions_told_.resetAll();
        failures_told_.resetAll();
        polling_ms_ = setting(QStringLiteral("PollingTime")).toInt();
        if (!polling_timer_->isActive())
            polling_timer_->start(polling_ms_);
        reportConnected();
        break;
    case QModbusDevice::UnconnectedState:
        polling_timer_->stop();
        dropReplies();
        lossAwaitingCause_ = qobject_cast<QModbusDevice *>(sender());
        reportConnectionLost();
        break;
    case QModbusDevice::ConnectingState:
    case QModbusDevice::ClosingState:
        break;
    }
}

void ModbusClient::HandleDeviceError()
{
    auto *device = qobject_cast<QModbusDevice *>(sender());
    if (!device)
        device = device_;
    if (!device)
        return;
    // A serial port that cannot be opened is named: the error text alone ("No such file or
    // directory") does not say which setting to look at.
    QString details = device->errorString();
    const QString port = device->connectionParameter(QModbusDevice::SerialPortNameParameter).toString();
    if (device->error() == QModbusDevice::ConnectionError && !port.isEmpty())
        details = QStringLiteral("%1: %2").arg(port, details);
    const QString text = message("Modbus %1 client error");
    logEvent(text, QString::number(int(device->error())), details);
    if (device == lossAwaitingCause_) {
        lossAwaitingCause_.clear();
        recordFailure(QStringLiteral("%1: %2").arg(text, details));
    }
}

void ModbusClient::PollingTimeout()
{
    if (!device_)
        return;
    prune(read_replies_);
    // One cycle at a time: a slow or silent server makes cycles wait instead of piling up.
    if (!read_replies_.isEmpty())
        return;
    // Nor are values read faster than they are taken on along the links: resumeReading()
    // starts the next cycle.
    if (holdReading())
        return;
    for (const QPointer<QModbusReply> &reply : std::as_const(answered_reads_))
        delete reply.data();
    answered_reads_.clear();
    cycle_started_.start();
    const QMap<QString, TagData> tags = data.tags;
    for (auto it = tags.cbegin(); it != tags.cend(); ++it) {
        const QModbusDataUnit unit(QModbusDataUnit::RegisterType(it->optionInt(kRegisterType)),
                                   it->optionInt(kAddress), 1);
        QModbusReply *reply = device_->sendReadRequest(unit, it->optionInt(kId));
        if (!reply)
            continue;
        if (reply->isFinished()) {
            reply->deleteLater();
            continue;
        }
        const quint64 key = registerKey(*it);
        read_replies_.insert(reply, PendingReply{reply, it.key(), ++requests_sent_, 0,
                                                 !writes_unanswered_.contains(key),
                                                 writes_sent_.value(key).text});
        connect(reply, &QModbusReply::finished, this, [this, reply] { ReadingFinished(reply); });
    }
    if (read_replies_.isEmpty()) {
        scheduleNextPoll();
        return;
    }
    // The cycle's requests leave now, in one write, instead of after another turn of the
    // event loop that waits for the socket to take them.
    if (QIODevice *channel = device_->device())
        if (auto *socket = qobject_cast<QAbstractSocket *>(channel))
            socket->flush();
}

void ModbusClient::scheduleNextPoll()
{
    const qint64 remaining = polling_ms_ - cycle_started_.elapsed();
    polling_timer_->start(int(qMax<qint64>(0, remaining)));
}

void ModbusClient::resumeReading()
{
    if (device_ && read_replies_.isEmpty() && !polling_timer_->isActive())
        polling_timer_->start(0);
}

void ModbusClient::ReadingFinished(QModbusReply *reply)
{
    const auto pending = read_replies_.constFind(reply);
    const bool of_this_cycle = pending != read_replies_.cend();
    const PendingReply reading = of_this_cycle ? *pending : PendingReply();
    if (of_this_cycle) {
        read_replies_.erase(pending);
        // The cycle's last read: the next cycle is due.
        if (read_replies_.isEmpty() && device_)
            scheduleNextPoll();
    }

    if (reply->error() != QModbusDevice::NoError) {
        // Every tag of the same failing server fails alike, poll after poll.
        const QString code = QString::number(int(reply->error()));
        if (failures_told_.pass(QStringLiteral("read ") + code))
            logEvent(message("Modbus %1 read error"), code, reply->errorString());
    } else if (data.HasTag(reading.tag)) {
        // The answer goes to the tag that asked, as long as it still asks the same question.
        const QModbusDataUnit unit = reply->result();
        const QString text = ModbusCodec::valueText(unit);
        TagData &tag = data.TagAt(reading.tag);
        if (tag.optionInt(kRegisterType) == int(unit.registerType()) && tag.optionInt(kAddress) == unit.startAddress()
            && tag.optionInt(kId) == reply->serverAddress() && !readingOverwritten(tag, reading, text)) {
            // The server takes requests in order: a reading asked after it answered every
            // write of the register shows the last of them, or a value another master wrote
            // since.
            if (reading.afterWrites)
                reportReadingAfterWrites(text, tag);
            else
                UpdateTagValue(text, tag);
        }
    }
    if (of_this_cycle)
        answered_reads_.append(reply);
    else
        reply->deleteLater();
}

bool ModbusClient::readingOverwritten(const TagData &tag, const PendingReply &reading, const QString &text)
{
    if (writes_sent_.isEmpty())
        return false;
    const auto write = writes_sent_.find(registerKey(tag));
    if (write == writes_sent_.end())
        return false;
    // The server takes the requests in the order they were sent: a reading asked for before
    // the write is older than the value written, and reporting it now would make it the
    // tag's newest value. The next cycle reads the register again. A value of the register's
    // own that the tag did not hold (not the echo of a write before the reading) is let go
    // for the write, and counted once however often it is read so.
    if (write->place > reading.sent) {
        if (text != tag.value && text != reading.lastWritten && text != write->letGo) {
            dropValues(DroppedValues::Reason::Overtaken, 1, tag.name);
            write->letGo = text;
        }
        return true;
    }
    writes_sent_.erase(write);
    return false;
}

void ModbusClient::WriteValue(const QString &tag_name, const QString &value)
{
    if (!device_) {
        dropWrite(DroppedValues::Reason::NotConnected, tag_name);
        return;
    }
    if (!data.HasTag(tag_name)) {
        if (failures_told_.pass(QStringLiteral("tag ") + tag_name))
            logEvent(QStringLiteral("Write aborted: tag not found"), QString(), QStringLiteral("tag=%1").arg(tag_name));
        dropWrite(DroppedValues::Reason::NoTarget, tag_name);
        return;
    }
    const TagData tag = data.GetTag(tag_name);
    const int register_type = tag.optionInt(kRegisterType);
    const std::optional<quint16> checked = ModbusCodec::valueFromText(register_type, value);
    if (!checked) {
        // Never send a value the text does not stand for: the register stays as it is.
        dropValues(DroppedValues::Reason::InvalidValue, 1, tag_name);
        return;
    }
    QModbusDataUnit unit(QModbusDataUnit::RegisterType(register_type), tag.optionInt(kAddress), 1);
    unit.setValue(0, *checked);

    // Each reply leaves the table when it finishes: no work here grows with the writes
    // under way.
    QModbusReply *reply = device_->sendWriteRequest(unit, tag.optionInt(kId));
    if (!reply) {
        dropValues(DroppedValues::Reason::PeerLost, 1, tag_name);
        return;
    }
    if (reply->isFinished()) {
        reply->deleteLater();
        return;
    }
    const quint64 sent = ++requests_sent_;
    SentWrite &written = writes_sent_[registerKey(tag)];
    written.place = sent;
    written.text = peerText(tag, value);
    ++writes_unanswered_[registerKey(tag)];
    write_replies_.insert(reply, PendingReply{reply, tag_name, sent, valueOrder().writeCount(), false, QString()});
    connect(reply, &QModbusReply::finished, this, [this, reply] { WritingFinished(reply); });
}

QString ModbusClient::peerText(const TagData &tag, const QString &value) const
{
    return ModbusCodec::reportedText(tag.optionInt(kRegisterType), value);
}

void ModbusClient::WritingFinished(QModbusReply *reply)
{
    // A reply reports once: the device keeps an answered one in its table until it is
    // deleted, and closing the connection before then would report it again, aborted.
    reply->disconnect(this);
    const auto pending = write_replies_.constFind(reply);
    if (pending == write_replies_.cend()) {
        reply->deleteLater();
        return;
    }
    const QString tag_name = pending->tag;
    if (data.HasTag(tag_name)) {
        const auto unanswered = writes_unanswered_.find(registerKey(data.GetTag(tag_name)));
        if (unanswered != writes_unanswered_.end() && --*unanswered <= 0)
            writes_unanswered_.erase(unanswered);
    }
    switch (reply->error()) {
    case QModbusDevice::NoError:
        valueOrder().writeAnswered(tag_name, pending->writeStamp);
        break;
    case QModbusDevice::ProtocolError: {
        // A server refusing every write answers each alike: the code is told once.
        const QString code = ModbusCodec::exceptionCode(reply->rawResult());
        if (write_exceptions_told_.pass(code))
            logEvent(message("Modbus %1 write error"), code, reply->errorString());
        dropValues(DroppedValues::Reason::PeerRefused, 1, tag_name);
        break;
    }
    default:
        // Not answered (a time-out, a connection that ended, an answer the device could not
        // read): a server that got it may have applied it.
        dropValues(mayHaveBeenSent(pending->sent) ? DroppedValues::Reason::Unconfirmed
                                                  : DroppedValues::Reason::PeerLost,
                   1, tag_name);
        break;
    }
    write_replies_.erase(pending);
    reply->deleteLater();
    if (!peerQueueFull())
        peerQueueDrained();
    // A stop waiting for the last answer goes on once this signal of the device has
    // returned: it releases the device, whose socket is still reading the answer.
    if (write_replies_.isEmpty() && settling())
        QMetaObject::invokeMethod(this, [this] { settled(); }, Qt::QueuedConnection);
}
