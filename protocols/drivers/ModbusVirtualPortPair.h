// The virtual null-modem cable of one Modbus RTU server: a joined pair of serial ports,
// reachable as "COM100" (opened by the server) and "COM101" in a folder of their own under
// the user's runtime folder, so that no two servers share or remove each other's ports.
// The end for the user's master is also published at a fixed place named after the
// connection (fixedPortPath), which stays the same across restarts of the program and
// across export and import of the configuration, so a master pointed at it finds the
// server again. A lock file next to that link keeps two running copies of the program from
// taking the same name; a link left by a copy that ended without cleaning up is replaced.
// Thread: created and destroyed on the same thread (the protocol manager's GUI thread);
// creation blocks it for at most timeout_ms, destruction for at most timeout_ms per port.
// publishFor() only touches files and may be called from the thread the connection lives
// on, one call at a time.
#pragma once

#include <QString>
#include <memory>

#include "SerialPortPair.h"

class QLockFile;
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
    // The end the user's master opens: the fixed link once published, else the pair's own
    // "COM101"; empty without a pair.
    QString masterPort() const { return published_.isEmpty() ? master_port_ : published_; }

    // Publishes the master end at fixedPortPath(connection_name), moving it from the place of
    // an earlier name. False with error() when there is no pair or another running copy of
    // the program holds that name; the master end then stays at its private place.
    bool publishFor(const QString &connection_name);

    // Folder of the published ports: "ports" in the per-user runtime folder.
    static QString portsFolder();
    // Where the master end of the named connection's pair is published.
    static QString fixedPortPath(const QString &connection_name);

private:
    void unpublish();

    int timeout_ms_;
    std::unique_ptr<QTemporaryDir> folder_;
    SerialPortPair pair_;
    QString server_port_;
    QString master_port_;
    QString published_;
    std::unique_ptr<QLockFile> published_lock_;
    QString error_;
};
