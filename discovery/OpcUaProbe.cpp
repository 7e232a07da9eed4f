#include "OpcUaProbe.h"

QString OpcUaProbe::protocolName() const
{
    return QStringLiteral("opc_ua");
}

QList<quint16> OpcUaProbe::defaultPorts() const
{
    return {4840};
}

QByteArray OpcUaProbe::request() const
{
    // "HELF", then little-endian 32-bit fields: size 32, version 0, receive and send
    // buffers 65535, no message size or chunk count limit, empty endpoint URL.
    static const char bytes[] = {'H', 'E', 'L', 'F', 0x20, 0, 0, 0, 0, 0, 0, 0, char(0xFF), char(0xFF), 0, 0,
                                 char(0xFF), char(0xFF), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return QByteArray(bytes, sizeof bytes);
}

ProbeResult OpcUaProbe::evaluate(const QByteArray &reply) const
{
    if (reply.startsWith("ACK") || reply.startsWith("ERR"))
        return outcome(true, 0.9, QStringLiteral("OPC UA handshake response"));
    return outcome(false, 0.35, QStringLiteral("Unexpected OPC UA response"));
}

QString OpcUaProbe::noReplyText() const
{
    return QStringLiteral("No OPC UA response");
}
