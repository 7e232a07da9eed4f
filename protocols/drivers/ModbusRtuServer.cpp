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
    if (virtualPorts->isValid() && !virtualPorts->publishFor(data.name) && publishFailure != virtualPorts->error()) {
        publishFailure = virtualPorts->error();
        logEvent(QStringLiteral("Virtual serial port not published"), QString(), publishFailure);
    }
    data.SetCustomValue(QStringLiteral("Port"), virtualPorts->masterPort());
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
