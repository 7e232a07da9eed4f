// Modbus RTU slave connection (type 4, "MODBUS_RTU_SERVER"): serves the four tables as
// server address 1 on one end of its own virtual null-modem pair; the setting "Port" holds
// the other end, which the user's master opens, published at a fixed path named after the
// connection (ModbusVirtualPortPair::fixedPortPath).
// Thread: constructed and destroyed on the owner's thread (the protocol manager's GUI
// thread), which both block while the port pair comes and goes (3000 ms at most to create,
// 3000 ms per port to remove); everything else runs on its worker thread (see ModbusServer).
#pragma once

#include <memory>

#include "ModbusServer.h"

class ModbusVirtualPortPair;

class ModbusRtuServer : public ModbusServer
{
    Q_OBJECT
public:
    ModbusRtuServer(const ProtocolData &data, QObject *parent);
    ~ModbusRtuServer() override;

protected:
    QModbusServer *createDevice() override;

private:
    void publishMasterPort();

    std::unique_ptr<ModbusVirtualPortPair> virtualPorts;
    // The last publishing failure logged, so that each is logged once.
    QString publishFailure;
};
