#include "ValueOrder.h"

#include <atomic>

namespace {
std::atomic<quint64> valueOrigins{0};

PendingEchoes::Reporting reportingOf(PeerEcho echo)
{
    return echo == PeerEcho::InOrder ? PendingEchoes::Reporting::InOrder : PendingEchoes::Reporting::AsReading;
}
} // namespace

ValueOrder::ValueOrder(PeerEcho echo) : echo_(echo), echoes(reportingOf(echo)) {}

quint64 ValueOrder::nextOrigin()
{
    return valueOrigins.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool ValueOrder::overtaken(const QString &tag, quint64 origin) const
{
    if (origin == 0)
        return false;
    const auto found = origins.find(tag);
    return found != origins.end() && found->second.newest > origin;
}

bool ValueOrder::peerHasTagValue(const QString &tag) const
{
    const auto found = origins.find(tag);
    return found == origins.end() || found->second.newest <= found->second.held;
}

quint64 ValueOrder::heldOrigin(const QString &tag) const
{
    const auto found = origins.find(tag);
    return found == origins.end() ? 0 : found->second.held;
}

quint64 ValueOrder::written(const QString &tag, const QString &value, const QString &sender, quint64 origin)
{
    if (origin == 0)
        origin = nextOrigin();
    Origins &entry = origins[tag];
    entry.newest = qMax(entry.newest, origin);
    switch (echo_) {
    case PeerEcho::Never:
        // The peer holds the value now, and will not say so.
        entry.held = origin;
        break;
    case PeerEcho::Answers:
        break;
    case PeerEcho::InOrder:
    case PeerEcho::AsReading:
        if (sender.isEmpty())
            echoes.forget(tag);
        else
            echoes.remember(tag, value, sender, origin);
        break;
    }
    return origin;
}

void ValueOrder::held(const QString &tag, quint64 origin)
{
    Origins &entry = origins[tag];
    entry.newest = qMax(entry.newest, origin);
    entry.held = origin;
}

ValueOrder::Report ValueOrder::takeEcho(const QString &tag, const QString &value)
{
    if (echo_ == PeerEcho::Never || echo_ == PeerEcho::Answers)
        return Report();
    PendingEchoes::Echo echo = echoes.take(tag, value);
    return Report{std::move(echo.sender), echo.origin, false};
}

ValueOrder::Report ValueOrder::reported(const QString &tag, const QString &value)
{
    if (echo_ == PeerEcho::Never || echo_ == PeerEcho::Answers)
        return Report();
    PendingEchoes::Echo echo = echoes.take(tag, value);
    Report report{std::move(echo.sender), echo.origin, false};
    report.stale = echo.recent && echo.origin < heldOrigin(tag);
    return report;
}

void ValueOrder::reportedHeld(const QString &tag, const QString &value)
{
    if (echoes.waiting(tag))
        echoes.discard(tag, value);
}

void ValueOrder::sessionEnded()
{
    if (echo_ == PeerEcho::InOrder)
        echoes.clear();
}

void ValueOrder::clear()
{
    echoes.clear();
    origins.clear();
}
