/*
 * Holds, per tag, the place its first value after asking will take. asking sets that place just
 * after the tag's newest place, written lowers it to just before an older written origin, answered
 * keeps the server's earliest answer stamp, and take uses up the entry once.
 */
#include "UaFirstValues.h"

#include "ValueOrder.h"

void UaFirstValues::asking(const QString &tag, quint64 newest)
{
    places[tag] = Awaited{ValueOrder::placeJustAfter(newest), 0};
}

void UaFirstValues::written(const QString &tag, quint64 origin)
{
    const auto found = places.find(tag);
    // An origin of 0 is ignored, and only an older origin moves the place, so written can only
    // lower it.
    if (found != places.end() && origin != 0 && origin < found->second.place)
        found->second.place = ValueOrder::placeJustBefore(origin);
}

void UaFirstValues::answered(const QString &tag, qint64 server_time)
{
    const auto found = places.find(tag);
    if (found != places.end() && server_time != 0
        && (found->second.firstAnswer == 0 || server_time < found->second.firstAnswer))
        found->second.firstAnswer = server_time;
}

std::optional<quint64> UaFirstValues::take(const QString &tag, qint64 server_time)
{
    const auto found = places.find(tag);
    if (found == places.end())
        return std::nullopt;
    const Awaited awaited = found->second;
    places.erase(found);
    // The entry is erased before this test, so a value sampled after an answered write also ends
    // the wait.
    if (awaited.firstAnswer != 0 && server_time != 0 && server_time >= awaited.firstAnswer)
        return std::nullopt;
    return awaited.place;
}
