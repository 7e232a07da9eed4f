// Modbus RTU master connection (type 3, "MODBUS_RTU_CLIENT"): polls and writes the tags of
// the servers on one serial line ("Port", "BaudRate", "DataBits", "Parity", "StopBits");
// each request goes to the server address in its tag's "Id".
// Thread: as every connection, it lives on its worker thread (see ModbusClient).
#pragma once

#include "ModbusClient.h"

class ModbusRtuClient : public ModbusClient
{
    Q_OBJECT
public:
    ModbusRtuClient(const ProtocolData &data, QObject *parent);

protected:
    QModbusClient *createDevice() override;
    bool sendsOneRequestAtATime() const override { return true; }
};
