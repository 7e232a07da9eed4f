// The user messages that wait for their turn: a message that comes while the single message
// box shows (or, while the window is hidden, while a tray notification is on show) waits,
// and is shown once the box is answered. One rule decides what waits:
// - A message waits in the order it came and is taken oldest first.
// - A connection's failure waits at most once: while one of that connection waits, a later
//   failure of it belongs to the same outage and adds nothing. It is withdrawn when the
//   outage ends before its turn (the connection came up, or the user started, changed or
//   removed it): a connection that is back is not told as lost.
// - Any other message waits unless the same title and text already waits (it would tell
//   nothing new), or kMostOthers others wait already: then it is dropped and counted.
// - At most kMostFailures failures wait (one per connection, so only a configuration of more
//   connections than that meets the bound); past it a failure is dropped and counted too.
// Thread: the GUI thread's UserMessages uses it; no thread of its own.
#pragma once

#include <QList>
#include <QString>
#include <optional>

class WaitingMessages
{
public:
    struct Message
    {
        QString title;
        QString text;
        // The connection whose failure the message tells; empty for any other message.
        QString connection;

        bool operator==(const Message &other) const
        {
            return title == other.title && text == other.text && connection == other.connection;
        }
    };

    static constexpr int kMostOthers = 20;
    static constexpr int kMostFailures = 1000;

    enum class Added { Waits, AlreadyWaiting, Dropped };

    Added add(const Message &message);
    // The connection's failure no longer waits; true when one waited.
    bool withdraw(const QString &connection);
    // Every failure that waits is withdrawn; the other messages stay.
    void withdrawFailures();
    // The oldest message that waits, taken out; none when nothing waits.
    std::optional<Message> takeNext();

    bool isEmpty() const { return waiting.isEmpty(); }
    int size() const { return int(waiting.size()); }
    // Whether a failure of the connection waits.
    bool waits(const QString &connection) const;
    // Messages dropped at the bounds since construction.
    qint64 dropped() const { return droppedCount; }

private:
    QList<Message> waiting;
    int failures = 0;
    qint64 droppedCount = 0;
};
