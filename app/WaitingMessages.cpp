/*
 * Keeps the queue of messages that wait, counting failures (messages with a connection) apart from
 * the others so each kind meets its own bound. add appends or refuses, withdraw and
 * withdrawFailures take failures out before their turn, and takeNext pops the oldest. Each path
 * that adds or removes a failure moves failures with it, so waiting.size() - failures is always
 * the count of others.
 */
#include "WaitingMessages.h"

#include <algorithm>

WaitingMessages::Added WaitingMessages::add(const Message &message)
{
    if (!message.connection.isEmpty()) {
        // A failure is matched by connection alone, whatever its title and text.
        if (waits(message.connection))
            return Added::AlreadyWaiting;
        if (failures >= kMostFailures) {
            ++droppedCount;
            return Added::Dropped;
        }
        ++failures;
        waiting.append(message);
        return Added::Waits;
    }
    // Others compare on all three fields, and their connection is empty, so only an equal title
    // and text count as the same.
    if (waiting.contains(message))
        return Added::AlreadyWaiting;
    // Example: 25 waiting with 5 failures leaves 20 others, so a new other is dropped.
    if (waiting.size() - failures >= kMostOthers) {
        ++droppedCount;
        return Added::Dropped;
    }
    waiting.append(message);
    return Added::Waits;
}

bool WaitingMessages::withdraw(const QString &connection)
{
    if (connection.isEmpty())
        return false;
    const auto found = std::find_if(waiting.begin(), waiting.end(),
                                    [&connection](const Message &message) { return message.connection == connection; });
    if (found == waiting.end())
        return false;
    waiting.erase(found);
    --failures;
    return true;
}

void WaitingMessages::withdrawFailures()
{
    waiting.removeIf([](const Message &message) { return !message.connection.isEmpty(); });
    failures = 0;
}

std::optional<WaitingMessages::Message> WaitingMessages::takeNext()
{
    if (waiting.isEmpty())
        return std::nullopt;
    Message next = waiting.takeFirst();
    if (!next.connection.isEmpty())
        --failures;
    return next;
}

bool WaitingMessages::waits(const QString &connection) const
{
    return !connection.isEmpty()
        && std::any_of(waiting.cbegin(), waiting.cend(),
                       [&connection](const Message &message) { return message.connection == connection; });
}
