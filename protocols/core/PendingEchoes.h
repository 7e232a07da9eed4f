// The values a connection wrote to its peer on behalf of a sender and that the peer has not
// reported back yet, per tag, oldest first (at most kMaxPerTag per tag; a write beyond drops
// the oldest). When the peer reports one of them, take() hands back that write's sender and
// its place in the order values arose, and forgets it together with every older write of the
// tag: a peer reports in order, and a polled one may skip values that were overwritten at
// once. Every operation costs the same however many writes wait: each value is found through
// a hash, and a tag's writes of one text are chained oldest first.
// Thread: owned by one connection and used on its thread only.
#pragma once

#include <QHash>
#include <QString>
#include <deque>

class PendingEchoes
{
public:
    static constexpr size_t kMaxPerTag = 1024;

    struct Echo
    {
        QString sender; // empty: the value is not one written here
        quint64 origin = 0;
    };

    // A value written to the peer's tag on sender's behalf (sender not empty).
    void remember(const QString &tag, const QString &value, const QString &sender, quint64 origin);
    // The oldest waiting write of value on the tag, forgotten with all older ones; an empty
    // Echo when none waits.
    Echo take(const QString &tag, const QString &value);
    // Whether any write of the tag still waits.
    bool waiting(const QString &tag) const { return tags.contains(tag); }
    qsizetype waitingCount(const QString &tag) const;
    void forget(const QString &tag) { tags.remove(tag); }
    void clear() { tags.clear(); }

private:
    struct Write
    {
        QString value;
        QString sender;
        quint64 origin = 0;
        quint64 nextSameValue = 0; // sequence number of the next write of this text (0: none)
    };
    // The waiting writes of one text: how many, and the first and last by sequence number.
    struct SameValue
    {
        quint64 first = 0;
        quint64 last = 0;
        qsizetype count = 0;
    };
    struct TagWrites
    {
        std::deque<Write> order; // oldest first
        quint64 firstSequence = 1; // sequence number of order.front()
        QHash<QString, SameValue> byValue;
    };

    static void dropOldest(TagWrites &writes);

    QHash<QString, TagWrites> tags;
};
