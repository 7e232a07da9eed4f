#include "PendingEchoes.h"

#include <chrono>

namespace {
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

PendingEchoes::PendingEchoes() : clock(&steadyMs) {}

void PendingEchoes::remember(const QString &tag, const QString &value, const QString &sender, quint64 origin)
{
    const auto [found, created] = tags.try_emplace(tag);
    TagWrites &writes = found->second;
    if (created)
        writes.heardMs = writes.spokeMs = clock();
    if (writes.order.size() >= kMaxPerTag) {
        ++writes.pushedOut;
        writes.pushedOutSender = writes.order.front().sender;
        writes.pushedOutOrigin = writes.order.front().origin;
        dropOldest(writes);
    }
    writes.order.push_back(Write{value, sender, origin, clock(), 0});
}

PendingEchoes::Echo PendingEchoes::take(const QString &tag, const QString &value)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return Echo();
    noteSpoken(found->second);
    Echo echo = takeWaiting(found, value);
    if (!echo.sender.isEmpty())
        return echo; // found may be gone
    TagWrites &writes = found->second;
    if (writes.pushedOut == 0)
        return echo;
    if (clock() - writes.heardMs > kEchoSilenceMs) {
        writes.pushedOut = 0;
        return echo;
    }
    --writes.pushedOut;
    return Echo{writes.pushedOutSender, writes.pushedOutOrigin, true};
}

void PendingEchoes::discard(const QString &tag, const QString &value)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return;
    noteSpoken(found->second);
    takeWaiting(found, value);
}

void PendingEchoes::noteSpoken(TagWrites &writes) const
{
    const qint64 now = clock();
    if (now - writes.spokeMs > kEchoSilenceMs)
        writes.heardMs = now;
    writes.spokeMs = now;
}

qsizetype PendingEchoes::waitingCount(const QString &tag) const
{
    const auto found = tags.find(tag);
    return found == tags.end() ? 0 : qsizetype(found->second.order.size());
}

PendingEchoes::Echo PendingEchoes::takeWaiting(Tags::iterator found, const QString &value)
{
    Echo echo;
    TagWrites &writes = found->second;
    quint64 sequence = writes.firstSequence;
    if (writes.order.front().value != value) {
        index(writes);
        const auto same = writes.byValue.constFind(value);
        if (same == writes.byValue.cend())
            return echo;
        sequence = same->first;
    }
    const Write &write = writes.at(sequence);
    echo.sender = write.sender;
    echo.origin = write.origin;
    const qint64 now = clock();
    echo.recent = now - write.writtenMs <= kEchoSilenceMs;
    while (writes.firstSequence <= sequence)
        dropOldest(writes);
    // Reported in order: what was pushed out came before and has passed.
    writes.pushedOut = 0;
    writes.heardMs = now;
    if (writes.order.empty())
        tags.erase(found);
    return echo;
}

void PendingEchoes::index(TagWrites &writes)
{
    const quint64 end = writes.firstSequence + writes.order.size();
    for (quint64 sequence = qMax(writes.indexedEnd, writes.firstSequence); sequence < end; ++sequence) {
        SameValue &same = writes.byValue[writes.at(sequence).value];
        if (same.count == 0)
            same.first = sequence;
        else
            writes.at(same.last).nextSameValue = sequence;
        same.last = sequence;
        ++same.count;
    }
    writes.indexedEnd = end;
}

void PendingEchoes::dropOldest(TagWrites &writes)
{
    const Write &oldest = writes.order.front();
    if (writes.firstSequence < writes.indexedEnd) {
        // The oldest write overall is the oldest of its text too.
        const auto same = writes.byValue.find(oldest.value);
        if (--same->count == 0)
            writes.byValue.erase(same);
        else
            same->first = oldest.nextSameValue;
    }
    writes.order.pop_front();
    ++writes.firstSequence;
}
