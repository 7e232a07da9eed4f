/*
 * Splits the stream into packets one byte at a time until a fixed header parses, reading an
 * UNSUBACK's two id bytes too, then skips the rest of the packet; head_ and skip_ carry a packet
 * split across feed calls.
 */
#include "MqttAnswerScanner.h"

#include "MqttFixedHeader.h"

bool MqttAnswerScanner::feed(const char *bytes, qint64 size, QList<int> *answers)
{
    qint64 at = 0;
    // Once malformed, later calls read nothing and return false.
    while (!malformed_ && at < size) {
        if (skip_ > 0) {
            const qint64 passed = qMin(skip_, size - at);
            skip_ -= passed;
            at += passed;
            continue;
        }
        head_.append(bytes[at++]);
        const MqttFixedHeader header = MqttFixedHeader::parse(head_.constData(), head_.size());
        if (header.state == MqttFixedHeader::State::Malformed) {
            malformed_ = true;
            break;
        }
        if (header.state == MqttFixedHeader::State::Incomplete)
            continue;
        // An UNSUBACK's id is the first two bytes after its header.
        const bool answer = header.type == kUnsuback && header.remainingLength >= 2;
        // The id's bytes may come with a later feed.
        if (answer && head_.size() < header.headerBytes + 2)
            continue;
        if (answer)
            answers->append((int(quint8(head_.at(header.headerBytes))) << 8) | quint8(head_.at(header.headerBytes + 1)));
        // The packet's bytes not yet taken into head_.
        skip_ = header.packetBytes() - head_.size();
        head_.clear();
    }
    return !malformed_;
}
