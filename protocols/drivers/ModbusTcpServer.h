// Modbus TCP slave connection (type 1, "MODBUS_TCP_SERVER"): serves the four tables on
// "Ip":"Port" as the unit in the setting "id".
// Thread: as every connection, it lives on its worker thread (see ModbusServer).
#pragma once

#include "ModbusServer.h"

class ModbusTcpServer : public ModbusServer
{
    Q_OBJECT
public:
    ModbusTcpServer(const ProtocolData &data, QObject *parent);

protected:
    QModbusServer *createDevice() override;
    QString invalidSettings() const override;
};
