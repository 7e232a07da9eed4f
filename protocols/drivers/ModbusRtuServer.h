// Modbus RTU slave connection (type 4, "MODBUS_RTU_SERVER"): serves the four tables as
// server address 1 on one end of its own virtual null-modem pair; the setting "Port" holds
// the other end, which the user's master opens, published at a fixed path named after the
// connection (ModbusVirtualPortPair::fixedPortPath); "Port" names that path even while
// another running copy holds it, and the server then does not start.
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
    // Refuses the start (status "Error" with the cause) while the master's end is not
    // published at its fixed path: another running copy of the program holds the name, or
    // the pair could not be made.
    void ConnectToPeer() override;

private:
    void publishMasterPort();

    std::unique_ptr<ModbusVirtualPortPair> virtualPorts;
    // Why the master's end is not at its fixed path; empty once it is. A publishing failure
    // is logged once for each cause.
    QString portProblem;
};
