#include "ModbusServer.h"

#include <QTcpSocket>

#include <QModbusServer>
#include <algorithm>

#include "ModbusCodec.h"

namespace {
const QString kRegisterType = QStringLiteral("RegisterType");
const QString kAddress = QStringLiteral("Address");

QModbusDataUnit emptyTable(QModbusDataUnit::RegisterType type, int size)
{
    // The list form: the counted constructor stops at 65535 entries.
    return QModbusDataUnit(type, 0, QList<quint16>(size, 0));
}
} // namespace

ModbusServer::ModbusServer(const ProtocolData &initial, QObject *parent, ProtocolType type, const QString &transport)
    : ProtocolBase(initial, parent, PeerEcho::AtOnce), transport_(transport)
{
    data.type = type;
    data.icon = QStringLiteral("qrc:/images/images/modbus.png");
    connect(this, &ProtocolBase::ProtocolDataChanged, this, &ModbusServer::indexTags);
    indexTags();
}

void ModbusServer::indexTags()
{
    entryTags_.clear();
    // The tag map is ordered by name, so every list comes out in name order.
    for (auto it = data.tags.cbegin(); it != data.tags.cend(); ++it) {
        const int address = it->optionInt(kAddress);
        if (address < 0 || address > 0xffff)
            continue;
        entryTags_[entryKey(it->optionInt(kRegisterType), address)].append(it.key());
    }
}

ModbusServer::~ModbusServer()
{
    deleteDevice();
}

QString ModbusServer::message(const char *pattern) const
{
    return QString::fromLatin1(pattern).arg(transport_);
}

void ModbusServer::deleteDevice()
{
    if (!device_)
        return;
    device_->disconnect(this);
    QModbusServer *doomed = device_;
    device_ = nullptr;
    // Qt's TCP server frees a master's receive buffer when that master's socket is destroyed
    // while the server still exists; sockets left to die with it (a master still connected, or
    // still being answered after the disconnect, at shutdown) would keep theirs forever.
    qDeleteAll(doomed->findChildren<QTcpSocket *>());
    delete doomed;
}

bool ModbusServer::SetupDevice()
{
    deleteDevice();
    device_ = createDevice();
    if (!device_) {
        logEvent(message("Failed to create Modbus %1 server object"));
        return false;
    }
    QModbusDataUnitMap tables;
    tables.insert(QModbusDataUnit::Coils,
                  emptyTable(QModbusDataUnit::Coils, ModbusCodec::tableSize(setting(QStringLiteral("Coils")))));
    tables.insert(QModbusDataUnit::DiscreteInputs,
                  emptyTable(QModbusDataUnit::DiscreteInputs,
                             ModbusCodec::tableSize(setting(QStringLiteral("Discretes")))));
    tables.insert(QModbusDataUnit::HoldingRegisters,
                  emptyTable(QModbusDataUnit::HoldingRegisters,
                             ModbusCodec::tableSize(setting(QStringLiteral("Holdings")))));
    tables.insert(QModbusDataUnit::InputRegisters,
                  emptyTable(QModbusDataUnit::InputRegisters,
                             ModbusCodec::tableSize(setting(QStringLiteral("Inputs")))));
    device_->setMap(tables);
    connect(device_, &QModbusServer::dataWritten, this, &ModbusServer::ServerReceivedData);
    connect(device_, &QModbusDevice::errorOccurred, this, &ModbusServer::HandleDeviceError);
    return true;
}

void ModbusServer::ConnectToPeer()
{
    if (!SetupDevice())
        return;
    if (device_->connectDevice()) {
        reportConnected();
        return;
    }
    // With an error set the device has reported it through HandleDeviceError already.
    if (device_->error() == QModbusDevice::NoError)
        logEvent(message("Failed to connect Modbus %1 server"));
}

void ModbusServer::DisconnectFromPeer()
{
    if (!device_)
        return;
    data.status = ConnectionState::Disconnected;
    if (device_->state() == QModbusDevice::ConnectedState) {
        device_->disconnectDevice();
        HandleConnectionLost();
    }
}

void ModbusServer::HandleDeviceError()
{
    if (!device_)
        return;
    const QModbusDevice::Error error = device_->error();
    logEvent(message("Modbus %1 server error"), QString::number(int(error)), device_->errorString());
    if (error == QModbusDevice::ConnectionError) {
        recordFailure(device_->errorString());
        data.status = ConnectionState::Disconnected;
        Q_EMIT ProtocolStatusChanged(data.name, QStringLiteral("Disconnected"), false);
    }
}

void ModbusServer::WriteValue(const QString &tag_name, const QString &value)
{
    if (!device_) {
        dropWrite(DroppedValues::Reason::NotConnected, tag_name);
        return;
    }
    if (!data.HasTag(tag_name)) {
        dropWrite(DroppedValues::Reason::NoTarget, tag_name);
        return;
    }
    const TagData tag = data.GetTag(tag_name);
    const int register_type = tag.optionInt(kRegisterType);
    const std::optional<quint16> checked = ModbusCodec::valueFromText(register_type, value);
    if (!checked) {
        // A master must never read a value the text does not stand for: the entry stays.
        dropValues(DroppedValues::Reason::InvalidValue, 1, tag_name);
        return;
    }
    // An address outside the table or a type with no table stores nothing.
    if (!device_->setData(QModbusDataUnit::RegisterType(register_type), quint16(tag.optionInt(kAddress)), *checked))
        dropWrite(DroppedValues::Reason::NoTarget, tag_name);
    // The server reports a write that changed its table at once (ServerReceivedData, inside
    // setData); one that changed nothing is never reported (PeerEcho::AtOnce).
}

QString ModbusServer::peerText(const TagData &tag, const QString &value) const
{
    return ModbusCodec::reportedText(tag.optionInt(kRegisterType), value);
}

void ModbusServer::ServerReceivedData(QModbusDataUnit::RegisterType table, int address, int size)
{
    if (size <= 0 || !device_)
        return;
    // Every tag on a written entry of that table takes the entry's value, in name order.
    QList<QPair<QString, QString>> updates;
    const int end = qMin(address + size, 0x10000);
    for (int entry = qMax(address, 0); entry < end; ++entry) {
        const auto tags = entryTags_.constFind(entryKey(int(table), entry));
        if (tags == entryTags_.cend())
            continue;
        quint16 value = 0;
        if (!device_->data(table, quint16(entry), &value))
            continue;
        const QString text = ModbusCodec::entryText(int(table), value);
        for (const QString &tag_name : *tags)
            updates.append({tag_name, text});
    }
    if (size > 1)
        std::sort(updates.begin(), updates.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[tag_name, text] : std::as_const(updates)) {
        if (data.HasTag(tag_name))
            UpdateTagValue(text, data.TagAt(tag_name));
    }
}
