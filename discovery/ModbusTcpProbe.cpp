#include "ModbusTcpProbe.h"

QString ModbusTcpProbe::protocolName() const
{
    return QStringLiteral("modbus_tcp");
}

QList<quint16> ModbusTcpProbe::defaultPorts() const
{
    return {502, 1502};
}

QByteArray ModbusTcpProbe::request() const
{
    // Transaction 1, protocol 0, 6 bytes follow: unit 1, read holding registers from 0, count 1.
    static const char bytes[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    return QByteArray(bytes, sizeof bytes);
}

ProbeResult ModbusTcpProbe::evaluate(const QByteArray &reply) const
{
    // Only the length and the echoed transaction identifier count: exception replies and
    // replies for another unit still show a Modbus TCP server.
    if (reply.size() >= 9 && reply.at(0) == 0x00 && reply.at(1) == 0x01)
        return outcome(true, 0.95, QStringLiteral("Valid Modbus TCP response"));
    return outcome(false, 0.35, QStringLiteral("Unexpected Modbus response"));
}

QString ModbusTcpProbe::noReplyText() const
{
    return QStringLiteral("No Modbus response");
}
