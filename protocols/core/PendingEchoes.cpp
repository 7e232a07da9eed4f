#include "PendingEchoes.h"

void PendingEchoes::remember(const QString &tag, const QString &value, const QString &sender, quint64 origin)
{
    TagWrites &writes = tags[tag];
    if (writes.order.size() >= kMaxPerTag)
        dropOldest(writes);
    const quint64 sequence = writes.firstSequence + writes.order.size();
    SameValue &same = writes.byValue[value];
    if (same.count == 0)
        same.first = sequence;
    else
        writes.order[same.last - writes.firstSequence].nextSameValue = sequence;
    same.last = sequence;
    ++same.count;
    writes.order.push_back(Write{value, sender, origin, 0});
}

PendingEchoes::Echo PendingEchoes::take(const QString &tag, const QString &value)
{
    Echo echo;
    const auto found = tags.find(tag);
    if (found == tags.end())
        return echo;
    TagWrites &writes = found.value();
    const auto same = writes.byValue.constFind(value);
    if (same == writes.byValue.cend())
        return echo;
    const quint64 sequence = same->first;
    const Write &write = writes.order[sequence - writes.firstSequence];
    echo.sender = write.sender;
    echo.origin = write.origin;
    while (writes.firstSequence <= sequence)
        dropOldest(writes);
    if (writes.order.empty())
        tags.erase(found);
    return echo;
}

qsizetype PendingEchoes::waitingCount(const QString &tag) const
{
    const auto found = tags.constFind(tag);
    return found == tags.cend() ? 0 : qsizetype(found->order.size());
}

void PendingEchoes::dropOldest(TagWrites &writes)
{
    const Write &oldest = writes.order.front();
    // The oldest write overall is the oldest of its text too.
    const auto same = writes.byValue.find(oldest.value);
    if (--same->count == 0)
        writes.byValue.erase(same);
    else
        same->first = oldest.nextSameValue;
    writes.order.pop_front();
    ++writes.firstSequence;
}
