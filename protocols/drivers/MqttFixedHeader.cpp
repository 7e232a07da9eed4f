/*
 * Reads an MQTT packet's fixed header and, for a PUBLISH, the parts of its variable header that
 * follow, straight from the bytes received so far, without consuming any of them. parse yields a
 * header whose state tells whether the bytes held all of it. Each other function takes that header
 * with the same bytes and gives a bound, or nothing, until the topic's two-byte length is among
 * them. Topic, payload and property offsets are all reckoned from headerBytes, the offset just
 * past the remaining length.
 */
#include "MqttFixedHeader.h"

#include <QByteArray>

MqttFixedHeader MqttFixedHeader::parse(const char *bytes, qint64 size)
{
    MqttFixedHeader header;
    // With no byte at all, the header stays Incomplete with zero lengths.
    if (size < 1)
        return header;
    const auto first = quint8(bytes[0]);
    header.type = first >> 4;
    header.flags = first & 0x0F;
    // QoS sits in flag bits 1 and 2, and a PUBLISH with both set is refused before any length byte
    // is read.
    if (header.isPublish() && header.qos() == 3) {
        header.state = State::Malformed;
        return header;
    }
    qint64 multiplier = 1;
    // The remaining length takes one to four bytes, seven bits each, least significant first.
    for (int i = 1; i <= 4; ++i) {
        // i is the index of the length byte; while it is not among the bytes, the header stays
        // Incomplete with a partial sum in remainingLength.
        if (i >= size)
            return header;
        const auto byte = quint8(bytes[i]);
        // Example: the bytes 0xC1 0x02 give 0x41 + 2 * 128 = 321, and the second byte has no
        // continuation bit, so headerBytes is 3.
        header.remainingLength += (byte & 0x7F) * multiplier;
        multiplier *= 128;
        if ((byte & 0x80) == 0) {
            header.headerBytes = i + 1;
            header.state = State::Complete;
            return header;
        }
    }
    // All four length bytes had the continuation bit set, so a fifth would be needed.
    header.state = State::Malformed;
    return header;
}

namespace {
// Bytes of a PUBLISH's variable header besides its topic: the topic's length and, above
// QoS 0, the packet identifier.
qint64 publishHeaderBytes(const MqttFixedHeader &header)
{
    return 2 + (header.qos() > 0 ? 2 : 0);
}
} // namespace

qint64 MqttFixedHeader::publishPayloadBytes(const MqttFixedHeader &header, const char *bytes, qint64 size)
{
    const qint64 at = header.headerBytes;
    // Until the topic's length is read, the remaining length bounds the payload from above.
    if (header.state != State::Complete || size < at + 2)
        return header.remainingLength;
    // The topic's length is big-endian: the bytes 0x00 0x05 give 5.
    const qint64 topic = (qint64(quint8(bytes[at])) << 8) | quint8(bytes[at + 1]);
    // Example: remaining length 20, QoS 1 and topic 5 give 20 - 4 - 5 = 11 bytes. A topic length
    // that goes past the packet clamps to 0.
    return qMax<qint64>(0, header.remainingLength - publishHeaderBytes(header) - topic);
}

MqttFixedHeader::Payload MqttFixedHeader::publishPayload(const MqttFixedHeader &header, const char *bytes,
                                                         qint64 size, qint64 limit)
{
    // A header that is not Complete gives no answer either way.
    if (header.state != State::Complete)
        return Payload::Unknown;
    if (size < header.headerBytes + 2) {
        // Without the topic's length, the payload may take all but the variable header's
        // fixed part (an empty topic).
        return header.remainingLength - publishHeaderBytes(header) > limit ? Payload::Unknown : Payload::Within;
    }
    // Once the topic's length is known the answer is settled: Within or TooLarge, never Unknown.
    return publishPayloadBytes(header, bytes, size) > limit ? Payload::TooLarge : Payload::Within;
}

qint64 MqttFixedHeader::propertiesLookBytes(const MqttFixedHeader &header, const char *bytes, qint64 size)
{
    const qint64 at = header.headerBytes;
    // Before the topic's length is there, only the bytes up to and including it are asked for.
    if (header.state != State::Complete || size < at + 2)
        return at + 2;
    // Example: headerBytes 2, QoS 1 and topic 5 give up to 2 + 4 + 5 + 4 = 15 bytes to look at, or
    // fewer when the packet ends sooner.
    const qint64 topic = (qint64(quint8(bytes[at])) << 8) | quint8(bytes[at + 1]);
    // The property length takes at most four bytes.
    return qMin(header.packetBytes(), at + publishHeaderBytes(header) + topic + 4);
}

std::optional<qint64> MqttFixedHeader::publishPropertyBytes(const MqttFixedHeader &header, const char *bytes,
                                                            qint64 size)
{
    const qint64 at = header.headerBytes;
    if (header.state != State::Complete || size < at + 2)
        return std::nullopt;
    const qint64 topic = (qint64(quint8(bytes[at])) << 8) | quint8(bytes[at + 1]);
    // start is the offset of the first property-length byte, after the fixed header, the topic
    // with its length, and any packet identifier.
    const qint64 start = at + publishHeaderBytes(header) + topic;
    qint64 length = 0;
    qint64 multiplier = 1;
    for (int i = 0; i < 4; ++i) {
        // A packet that ends before the length does is malformed (-1). This is checked before
        // whether the bytes have arrived.
        if (start + i >= header.packetBytes())
            return -1;
        if (start + i >= size)
            return std::nullopt;
        const auto byte = quint8(bytes[start + i]);
        length += (byte & 0x7F) * multiplier;
        multiplier *= 128;
        if ((byte & 0x80) == 0) {
            // taken counts the length bytes plus the properties they announce: a single byte 0x05
            // gives 6.
            const qint64 taken = i + 1 + length;
            return start + taken > header.packetBytes() ? -1 : taken;
        }
    }
    return -1;
}

std::optional<QByteArray> MqttFixedHeader::publishTopic(const MqttFixedHeader &header, const char *bytes,
                                                        qint64 size, qint64 most)
{
    const qint64 at = header.headerBytes;
    if (header.state != State::Complete || size < at + 2)
        return std::nullopt;
    const qint64 topic = (qint64(quint8(bytes[at])) << 8) | quint8(bytes[at + 1]);
    // A topic length past the packet gives an empty topic rather than nothing, so a caller never
    // waits for bytes that cannot come.
    if (2 + topic > header.remainingLength)
        return QByteArray();
    // Example: a topic of 40 bytes with most 16 gives its first 16 bytes and the ellipsis.
    const qint64 shown = qMin(topic, most);
    if (size < at + 2 + shown)
        return std::nullopt;
    QByteArray text(bytes + at + 2, shown);
    if (shown < topic)
        text += "\xE2\x80\xA6"; // "…" in UTF-8
    return text;
}
