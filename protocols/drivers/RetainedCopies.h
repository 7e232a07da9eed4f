// What an MQTT client knows of the copy its broker keeps of each topic (a retained message),
// so that the copy the broker delivers again when the client subscribes anew (a reconnect)
// is not taken for a new value. The broker marks a message retained only when it delivers
// its stored copy at a subscription; a message forwarded live never carries the mark, so
// the copy may also be the text of a live message of another client (a device that
// publishes its state retained). The client's own publishes are not retained: the broker
// keeps its older copy while the tag's value moves on with them, and that copy, delivered
// again, would bring back an older value.
// Per topic, the texts the copy may have: the last retained message delivered, and the last
// live message of another client that a tag took. A retained message with one of these
// texts is the copy the client took already: it is not a new value. A retained message with
// another text changed while the client was away, and is one. At a topic's first delivery
// the copy is the tag's starting state.
// Bounded: one entry per topic a tag uses (the caller records no other topic); forgotten
// when the connection's settings change.
// Thread: owned by one client and used on its thread only.
#pragma once

#include <QHash>
#include <QString>

class RetainedCopies
{
public:
    // The broker delivered its copy of topic with text at a subscription: whether it is a
    // value the tags are to take. The copy is remembered either way.
    bool retainedIsNew(const QString &topic, const QString &text);
    // A tag took text from a live message of topic as a value of another client.
    void tookLive(const QString &topic, const QString &text);
    // The settings changed: the topics may be others.
    void clear() { copies.clear(); }
    qsizetype topics() const { return copies.size(); }

private:
    struct Copy
    {
        QString retained;
        QString live;
        bool hasRetained = false;
        bool hasLive = false;
    };
    QHash<QString, Copy> copies;
};
