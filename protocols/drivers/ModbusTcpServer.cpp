/*
 * Registers the Modbus TCP slave as type 1 under "MODBUS_TCP_SERVER", builds its Qt TCP server
 * from "Ip", "Port" and "id", and checks the address and the port through NetworkSettingCheck,
 * both of them required.
 */
#include "ModbusTcpServer.h"

#include <QModbusTcpServer>

#include "NetworkSettingCheck.h"
namespace {
const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("MODBUS_TCP_SERVER"), 1,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new ModbusTcpServer(d, p);
                                                      }),
                         true);
} // namespace

ModbusTcpServer::ModbusTcpServer(const ProtocolData &data, QObject *parent)
    : ModbusServer(data, parent, 1, QStringLiteral("TCP"))
{
}

QModbusServer *ModbusTcpServer::createDevice()
{
    auto *device = new QModbusTcpServer(this);
    device->setConnectionParameter(QModbusDevice::NetworkPortParameter, setting(QStringLiteral("Port")).toString());
    device->setConnectionParameter(QModbusDevice::NetworkAddressParameter, setting(QStringLiteral("Ip")).toString());
    // QVariant::toInt gives 0 when "id" is missing or not a number, so the server address is then
    // 0.
    device->setServerAddress(setting(QStringLiteral("id")).toInt());
    return device;
}

QString ModbusTcpServer::invalidSettings() const
{
    // Unlike the TCP client, the port is checked even when no "Port" is stored.
    return NetworkSettingCheck::firstProblem({NetworkSettingCheck::address(data.customData, QStringLiteral("Ip"), {}),
                                              NetworkSettingCheck::port(data.customData, QStringLiteral("Port"), {})});
}
