// The fixed header that starts every MQTT packet (packet type, flags and the remaining
// length), read from the first bytes of a packet as they sit in the socket, so that a
// client can see how large a packet is before its library reads any of it.
// Thread: pure functions on a value.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

struct MqttFixedHeader
{
    enum class State { Incomplete, Complete, Malformed };
    static constexpr quint8 kPublish = 3;

    State state = State::Incomplete;
    quint8 type = 0;  // high four bits of the first byte
    quint8 flags = 0; // low four bits of the first byte
    int headerBytes = 0;
    qint64 remainingLength = 0;

    qint64 packetBytes() const { return headerBytes + remainingLength; }
    bool isPublish() const { return type == kPublish; }
    int qos() const { return (flags >> 1) & 3; }

    // The header at the start of bytes; Incomplete until its last length byte is there.
    // Malformed when a fifth length byte would be needed, and for a PUBLISH with both QoS
    // bits set (no such QoS exists).
    static MqttFixedHeader parse(const char *bytes, qint64 size);
    // For a PUBLISH header parsed from bytes: the size of the message's payload once the
    // topic's length is among the bytes, else the remaining length (an upper bound).
    static qint64 publishPayloadBytes(const MqttFixedHeader &header, const char *bytes, qint64 size);
    enum class Payload { Within, TooLarge, Unknown };
    // For a PUBLISH header parsed from bytes: whether the message's payload takes at most
    // limit bytes. Unknown while the topic's length is not among the bytes and the packet
    // is large enough for its payload to exceed the limit with a short topic: its topic and
    // its payload share the remaining length, so only the topic's length tells.
    static Payload publishPayload(const MqttFixedHeader &header, const char *bytes, qint64 size, qint64 limit);
    // For a PUBLISH header of MQTT 5, whose variable header holds properties after the topic
    // and the packet identifier: how many bytes the properties take with their length, once
    // that length is among the bytes; nothing until then, and nothing (-1) when it is
    // malformed or goes past the packet. propertiesLookBytes: the bytes to look at for it.
    static std::optional<qint64> publishPropertyBytes(const MqttFixedHeader &header, const char *bytes, qint64 size);
    static qint64 propertiesLookBytes(const MqttFixedHeader &header, const char *bytes, qint64 size);
    // For a PUBLISH header: its topic, cut to its first most bytes and "…" when it is longer,
    // once those bytes are all among the bytes; nothing until then. Empty (no topic to wait
    // for) when the topic's length goes past the packet's.
    static std::optional<QByteArray> publishTopic(const MqttFixedHeader &header, const char *bytes, qint64 size,
                                                  qint64 most);
};
