// Reads a broker's byte stream without keeping it, from a packet's start: every packet is
// passed over whole, and the message ids of the UNSUBACK packets among them (the answers to
// a client's proofs, see MqttPublishProofs) are handed back. Lets a client that no longer
// takes what the broker sends (a stop's wait) still learn how far the broker got.
// Thread: a value, used on one thread.
#pragma once

#include <QByteArray>
#include <QList>

class MqttAnswerScanner
{
public:
    static constexpr quint8 kUnsuback = 11;

    // The ids of the UNSUBACKs whose ids are in bytes, appended to answers. False once the
    // stream has shown a malformed header: nothing after it can be told apart.
    bool feed(const char *bytes, qint64 size, QList<int> *answers);
    // The stream goes on count bytes into a packet whose header was read elsewhere: they are
    // passed over first.
    void passOver(qint64 count) { skip_ += count; }

private:
    QByteArray head_; // the current packet's first bytes, until its header (and id) are in
    qint64 skip_ = 0; // bytes of the current packet still to pass over
    bool malformed_ = false;
};
