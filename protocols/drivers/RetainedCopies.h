// What an MQTT client knows of the copy its broker keeps of each topic (a retained message),
// so that the copy the broker delivers again when the client subscribes anew (a reconnect)
// is not taken for a new value. The broker marks a message retained only when it delivers
// its stored copy at a subscription; a message forwarded live never carries the mark (MQTT
// 3.1.1, which the client speaks), so the copy may be the text of a live message of another
// client too: a device that publishes its state retained, then other values live. The
// client's own publishes are not retained: the broker keeps its older copy while the tag's
// value moves on with them, and that copy, delivered again, would bring back an older value.
// The rule: a retained message whose text is that of the copy last delivered, or of a live
// message of another client that came since the copy was last delivered (whatever the tags
// made of it: taken, their text already, or overtaken by a newer value), is the copy the
// client took already, or one live messages came after: not a new value (not the topic's
// newest state). A retained message with another text changed
// while the client was away, and is one. At a topic's first delivery the copy is the tag's
// starting state.
// Bounded: one entry per topic a tag uses (the caller records no other topic), forgotten when
// the connection's settings change; of the live texts since the last delivery, the
// kLiveTexts newest distinct ones are kept, as 64-bit hashes. A copy with the text of an
// older one (a device that sent more other values live since its retained state) is taken
// for a new value.
// Thread: owned by one client and used on its thread only.
#pragma once

#include <QHash>
#include <QString>
#include <vector>

class RetainedCopies
{
public:
    static constexpr size_t kLiveTexts = 16;

    // The broker delivered its copy of topic with text at a subscription: whether it is a
    // value the tags are to take. The copy is remembered either way.
    bool retainedIsNew(const QString &topic, const QString &text);
    // A live message of topic with text came as a value of another client (not an echo of
    // the client's own publishes), whatever the tags made of it.
    void tookLive(const QString &topic, const QString &text);
    // The settings changed: the topics may be others.
    void clear() { copies.clear(); }
    qsizetype topics() const { return copies.size(); }

private:
    struct Copy
    {
        QString retained;
        bool hasRetained = false;
        // Hashes of the live texts taken since the copy was last delivered, oldest first.
        std::vector<quint64> live;
    };
    QHash<QString, Copy> copies;
};
