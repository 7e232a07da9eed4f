// Modbus TCP master connection (type 2, "MODBUS_TCP_CLIENT"): polls and writes the tags of
// one Modbus TCP server at "Ip":"Port"; each request goes to the unit in its tag's "Id".
// Thread: as every connection, it lives on its worker thread (see ModbusClient).
#pragma once

#include "ModbusClient.h"

class ModbusTcpClient : public ModbusClient
{
    Q_OBJECT
public:
    ModbusTcpClient(const ProtocolData &data, QObject *parent);

protected:
    QString invalidSettings() const override;
    QModbusClient *createDevice() override;
};
