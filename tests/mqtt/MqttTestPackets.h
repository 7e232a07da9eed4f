// MQTT 3.1.1 packets as a test's own broker sends them: any first byte and body, and messages
// at any QoS.
// Thread: pure functions.
#pragma once

#include <QByteArray>

namespace MqttTestPackets {
inline QByteArray packet(quint8 first, const QByteArray &body)
{
    QByteArray length;
    qsizetype rest = body.size();
    do {
        length += char((rest % 128) | (rest >= 128 ? 0x80 : 0));
        rest /= 128;
    } while (rest > 0);
    return char(first) + length + body;
}

inline QByteArray publish(int qos, const QByteArray &topic, const QByteArray &payload)
{
    QByteArray body = QByteArray(1, char(topic.size() >> 8)) + char(topic.size() & 0xFF) + topic;
    if (qos > 0)
        body += QByteArray("\x00\x01", 2); // packet id
    return packet(quint8(0x30 | (qos << 1)), body + payload);
}
} // namespace MqttTestPackets
