/*
 * Registers the Modbus RTU master under "MODBUS_RTU_CLIENT" as connection type 3 and, at each
 * device build, hands the connection's serial settings to a fresh Qt RTU client owned by this
 * object.
 */
#include "ModbusRtuClient.h"

#include <QModbusRtuSerialClient>

namespace {
// The comma expression runs the registration while this constant is initialized and leaves it
// true; the factory gives each connection of the type a new object under the parent it is handed.
const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("MODBUS_RTU_CLIENT"), 3,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new ModbusRtuClient(d, p);
                                                      }),
                         true);
} // namespace

ModbusRtuClient::ModbusRtuClient(const ProtocolData &data, QObject *parent)
    : ModbusClient(data, parent, 3, QStringLiteral("RTU"))
{
}

QModbusClient *ModbusRtuClient::createDevice()
{
    auto *device = new QModbusRtuSerialClient(this);
    // The device turns the texts into numbers; the numbers are QSerialPort's enumerations.
    device->setConnectionParameter(QModbusDevice::SerialBaudRateParameter, setting(QStringLiteral("BaudRate")).toString());
    device->setConnectionParameter(QModbusDevice::SerialPortNameParameter, setting(QStringLiteral("Port")).toString());
    device->setConnectionParameter(QModbusDevice::SerialDataBitsParameter, setting(QStringLiteral("DataBits")).toString());
    device->setConnectionParameter(QModbusDevice::SerialStopBitsParameter, setting(QStringLiteral("StopBits")).toString());
    // Parity goes over as the stored setting itself, not converted to text like the other four
    // parameters.
    device->setConnectionParameter(QModbusDevice::SerialParityParameter, setting(QStringLiteral("Parity")));
    return device;
}
