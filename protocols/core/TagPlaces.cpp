/*
 * Keeps one connection's per-tag places in a map keyed by tag name, and hands out new places from
 * a process-wide atomic counter. Looking up an unknown tag answers 0. written, hold and
 * heldUnreported create the tag's entry.
 */
#include "TagPlaces.h"

#include <atomic>

namespace {
std::atomic<quint64> valueOrigins{0};
} // namespace

quint64 TagPlaces::nextOrigin()
{
    // The counter steps by 2 from 0, so places run 2, 4, 6 and so on; each odd place is left free
    // for placeJustBefore, and 0 is never handed out.
    return valueOrigins.fetch_add(2, std::memory_order_relaxed) + 2;
}

bool TagPlaces::overtaken(const QString &tag, quint64 origin) const
{
    // Place 0 is unknown, and nothing overtakes it.
    if (origin == 0)
        return false;
    const auto found = tags_.find(tag);
    return found != tags_.end() && found->second.newest > origin;
}

bool TagPlaces::peerHasTagValue(const QString &tag) const
{
    const auto found = tags_.find(tag);
    return found == tags_.end() || (!found->second.unreported && found->second.newest <= found->second.held);
}

quint64 TagPlaces::held(const QString &tag) const
{
    const auto found = tags_.find(tag);
    return found == tags_.end() ? 0 : found->second.held;
}

quint64 TagPlaces::newest(const QString &tag) const
{
    const auto found = tags_.find(tag);
    return found == tags_.end() ? 0 : found->second.newest;
}

quint64 TagPlaces::written(const QString &tag, quint64 origin, bool *again)
{
    if (origin == 0)
        origin = nextOrigin();
    Places &places = tags_[tag];
    // newest only grows. again is true for an origin at or below held; for example, with held 6,
    // origins 4 and 6 both count.
    places.newest = qMax(places.newest, origin);
    if (again)
        *again = origin <= places.held;
    return origin;
}

void TagPlaces::hold(const QString &tag, quint64 origin)
{
    Places &places = tags_[tag];
    places.newest = qMax(places.newest, origin);
    places.held = origin;
    places.unreported = false;
}

void TagPlaces::heldAgain(const QString &tag, quint64 origin)
{
    const auto found = tags_.find(tag);
    // Only a newer place replaces held, and only while the peer is known to hold the tag's value.
    if (found != tags_.end() && origin > found->second.held && peerHasTagValue(tag))
        hold(tag, origin);
}

void TagPlaces::heldUnreported(const QString &tag)
{
    tags_[tag].unreported = true;
}
