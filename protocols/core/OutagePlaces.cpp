/*
 * Each buffered value marks its tag for the next session with the smallest origin; connected()
 * starts that session and drops older marks, so lookups see only the last outage.
 */
#include "OutagePlaces.h"

#include "TagPlaces.h"

void OutagePlaces::buffered(const QString &tag, quint64 origin)
{
    if (origin == 0)
        return;
    First &first = firsts[tag];
    // A mark for an older session is replaced, not merged.
    if (first.session != session + 1)
        first = First{session + 1, origin};
    else
        first.origin = qMin(first.origin, origin);
}

void OutagePlaces::connected()
{
    ++session;
    // The outage before the last one is over for good.
    for (auto it = firsts.begin(); it != firsts.end();) {
        if (it->second.session < session)
            it = firsts.erase(it);
        else
            ++it;
    }
}

quint64 OutagePlaces::placeOfValueOfOutage(const QString &tag) const
{
    const auto found = firsts.find(tag);
    if (found == firsts.end() || found->second.session != session)
        return 0;
    return TagPlaces::placeJustBefore(found->second.origin);
}
