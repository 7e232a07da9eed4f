#include "MqttProbe.h"

namespace {
const QByteArray kClientId = QByteArrayLiteral("quenderfall-probe");
}

QString MqttProbe::protocolName() const
{
    return QStringLiteral("mqtt");
}

QList<quint16> MqttProbe::defaultPorts() const
{
    return {1883, 1884, 9001};
}

QByteArray MqttProbe::request() const
{
    QByteArray packet;
    packet.append(char(0x10));                      // CONNECT
    packet.append(char(12 + kClientId.size()));     // remaining length, one byte
    packet.append("\x00\x04MQTT", 6);               // protocol name
    packet.append(char(0x04));                      // level 4: MQTT 3.1.1
    packet.append(char(0x02));                      // clean session only
    packet.append("\x00\x0A", 2);                   // keep-alive 10 s
    packet.append(char(kClientId.size() >> 8));
    packet.append(char(kClientId.size() & 0xFF));
    packet.append(kClientId);
    return packet;
}

ProbeResult MqttProbe::evaluate(const QByteArray &reply) const
{
    // A CONNACK of any return code shows a broker, also one that refuses the probe.
    if (reply.size() >= 4 && quint8(reply.at(0)) == 0x20)
        return outcome(true, 0.95, QStringLiteral("Valid MQTT CONNACK response"));
    return outcome(false, 0.35, QStringLiteral("Unexpected MQTT response"));
}

QString MqttProbe::noReplyText() const
{
    return QStringLiteral("No MQTT response");
}
