// Modbus slave shared by the RTU and TCP server connection types: four register tables
// sized by "Coils", "Discretes", "Holdings" and "Inputs", values published into tags
// stored into the tables, and a master's writes coming back as tag values. A subclass
// only builds its Qt SerialBus server with its connection parameters and unit address.
// Thread: lives on the connection's worker thread. The server object is created there as
// a child of this object at every connect; every override and slot runs on that thread.
#pragma once

#include <QHash>
#include <QModbusDataUnit>
#include <QStringList>

#include "ProtocolBase.h"

class QModbusServer;

class ModbusServer : public ProtocolBase
{
    Q_OBJECT
public:
    ~ModbusServer() override;

protected:
    // transport: the word of the log messages, "RTU" or "TCP".
    ModbusServer(const ProtocolData &data, QObject *parent, ProtocolType type, const QString &transport);

    // A new, unconnected server with its connection parameters and unit address set from
    // the current settings, child of this object.
    virtual QModbusServer *createDevice() = 0;

    void WriteValue(const QString &tag_name, const QString &value) override;
    // An entry reports a written value as its number ("true" is read back as "1").
    QString peerText(const TagData &tag, const QString &value) const override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;

    // Deletes the server object, if any, without a report.
    void deleteDevice();

private Q_SLOTS:
    void ServerReceivedData(QModbusDataUnit::RegisterType table, int address, int size);
    void HandleDeviceError();

private:
    bool SetupDevice();
    // Rebuilds entryTags_ from the tags; run whenever the tag map may have changed.
    void indexTags();
    static quint32 entryKey(int table, int address) { return (quint32(table) << 16) | quint32(address & 0xffff); }
    QString message(const char *pattern) const;

    QString transport_;
    QModbusServer *device_ = nullptr;
    // Tag names by table and address (entryKey), each list in name order: a master's write
    // finds its tags without looking at the others.
    QHash<quint32, QStringList> entryTags_;
};
