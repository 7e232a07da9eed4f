// The virtual null-modem cable of one Modbus RTU server: a joined pair of serial ports,
// reachable as "COM100" (opened by the server) and "COM101" (opened by the user's master)
// in a folder of their own under the user's runtime folder, so that no two servers share
// or remove each other's ports.
// Thread: created and destroyed on the same thread (the protocol manager's GUI thread);
// creation blocks it for at most timeout_ms, destruction for at most timeout_ms per port.
#pragma once

#include <QString>
#include <memory>

#include "SerialPortPair.h"

class QTemporaryDir;

class ModbusVirtualPortPair
{
public:
    explicit ModbusVirtualPortPair(int timeout_ms = 3000);
    ~ModbusVirtualPortPair();
    ModbusVirtualPortPair(const ModbusVirtualPortPair &) = delete;
    ModbusVirtualPortPair &operator=(const ModbusVirtualPortPair &) = delete;

    // True when both ports came up; otherwise error() says why and both names are empty.
    bool isValid() const { return !server_port_.isEmpty(); }
    QString error() const { return error_; }
    // Full path of the end the server opens ("COM100").
    QString serverPort() const { return server_port_; }
    // Full path of the end the user's master opens ("COM101").
    QString masterPort() const { return master_port_; }

private:
    int timeout_ms_;
    std::unique_ptr<QTemporaryDir> folder_;
    SerialPortPair pair_;
    QString server_port_;
    QString master_port_;
    QString error_;
};
