/*
 * Registers the Modbus TCP master as type 2 under "MODBUS_TCP_CLIENT", builds its Qt TCP client
 * from the "Ip" and "Port" settings, and checks those settings through NetworkSettingCheck: the
 * address in every case, the port only when one is stored.
 */
#include "ModbusTcpClient.h"

#include <QModbusTcpClient>

#include "NetworkSettingCheck.h"
#include "ModbusCodec.h"

namespace {
const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("MODBUS_TCP_CLIENT"), 2,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new ModbusTcpClient(d, p);
                                                      }),
                         true);
} // namespace

ModbusTcpClient::ModbusTcpClient(const ProtocolData &data, QObject *parent)
    : ModbusClient(data, parent, 2, QStringLiteral("TCP"))
{
}

QModbusClient *ModbusTcpClient::createDevice()
{
    auto *device = new QModbusTcpClient(this);
    // tcpEndpoint reads "Ip" the way a user types an address, so a "host:port" there can carry the
    // port; the port set below is -1 when no port is found.
    const ModbusCodec::Endpoint endpoint = ModbusCodec::tcpEndpoint(setting(QStringLiteral("Ip")).toString(),
                                                                    setting(QStringLiteral("Port")).toString());
    device->setConnectionParameter(QModbusDevice::NetworkPortParameter, endpoint.port);
    device->setConnectionParameter(QModbusDevice::NetworkAddressParameter, endpoint.host);
    return device;
}

QString ModbusTcpClient::invalidSettings() const
{
    // A missing port is left to the device (it has none then and fails to connect).
    const QString port_key = QStringLiteral("Port");
    // The list always holds two results, address first; when "Port" is absent the second is a
    // fixed result instead of a port check.
    return NetworkSettingCheck::firstProblem(
        {NetworkSettingCheck::address(data.customData, QStringLiteral("Ip"), {}),
         data.customData.contains(port_key) ? NetworkSettingCheck::port(data.customData, port_key, {})
                                            : NetworkSettingCheck::Result{true, {}, 0, {}}});
}
