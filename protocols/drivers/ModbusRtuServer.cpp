#include "ModbusRtuServer.h"

#include <QModbusRtuSerialServer>

#include "ModbusCodec.h"
#include "ModbusVirtualPortPair.h"

namespace {
const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("MODBUS_RTU_SERVER"), 4,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new ModbusRtuServer(d, p);
                                                      }),
                         true);
} // namespace

ModbusRtuServer::ModbusRtuServer(const ProtocolData &data, QObject *parent)
    : ModbusServer(data, parent, 4, QStringLiteral("RTU")), virtualPorts(std::make_unique<ModbusVirtualPortPair>())
{
    if (!virtualPorts->isValid())
        qCWarning(lcModbus).noquote() << "Failed to create virtual ports on Windows:" << virtualPorts->error();
    publishMasterPort();
    // "Port" is this object's and no one else's: data applied later cannot point it elsewhere.
    connect(this, &ProtocolBase::ProtocolDataChanged, this, &ModbusRtuServer::publishMasterPort);
}

ModbusRtuServer::~ModbusRtuServer()
{
    // The server lets go of its end before the pair goes away.
    deleteDevice();
    virtualPorts.reset();
}

void ModbusRtuServer::publishMasterPort()
{
    // The master's end follows the connection's name (also after a rename), so a master's
    // port setting keeps working across restarts and export and import.
    if (!virtualPorts->isValid()) {
        portProblem = QStringLiteral("Failed to create virtual ports: %1").arg(virtualPorts->error());
    } else if (virtualPorts->publishFor(data.name)) {
        portProblem.clear();
    } else if (portProblem != virtualPorts->error()) {
        portProblem = virtualPorts->error();
        logEvent(QStringLiteral("Virtual serial port not published"), QString(), portProblem);
    }
    // Where the master's end is, or would be once published: never the pair's private place,
    // which changes at every start and which no master could be pointed at for long.
    data.SetCustomValue(QStringLiteral("Port"),
                        virtualPorts->isValid() ? ModbusVirtualPortPair::fixedPortPath(data.name) : QString());
}

void ModbusRtuServer::ConnectToPeer()
{
    // Published again first: the copy of the program that held the name may have ended.
    publishMasterPort();
    // Served on a port no master finds, the server would look up while nothing could reach it.
    if (!portProblem.isEmpty()) {
        logEvent(QStringLiteral("Failed to connect Modbus RTU server"), QString(), portProblem);
        recordFailure(portProblem);
        data.status = ConnectionState::ConnectionError;
        Q_EMIT ProtocolStatusChanged(data.name, QStringLiteral("Error"), false);
        return;
    }
    ModbusServer::ConnectToPeer();
}

QModbusServer *ModbusRtuServer::createDevice()
{
    auto *device = new QModbusRtuSerialServer(this);
    device->setConnectionParameter(QModbusDevice::SerialBaudRateParameter, setting(QStringLiteral("BaudRate")).toString());
    device->setConnectionParameter(QModbusDevice::SerialPortNameParameter, virtualPorts->serverPort());
    device->setConnectionParameter(QModbusDevice::SerialDataBitsParameter, setting(QStringLiteral("DataBits")).toString());
    device->setConnectionParameter(QModbusDevice::SerialStopBitsParameter, setting(QStringLiteral("StopBits")).toString());
    device->setConnectionParameter(QModbusDevice::SerialParityParameter, setting(QStringLiteral("Parity")));
    device->setServerAddress(1);
    return device;
}
