#include "UaFirstValues.h"

#include "ValueOrder.h"

void UaFirstValues::asking(const QString &tag, quint64 asked)
{
    places[tag] = asked;
}

void UaFirstValues::written(const QString &tag, quint64 origin)
{
    const auto found = places.find(tag);
    if (found != places.end() && origin != 0 && origin < found->second)
        found->second = ValueOrder::placeJustBefore(origin);
}

std::optional<quint64> UaFirstValues::take(const QString &tag)
{
    const auto found = places.find(tag);
    if (found == places.end())
        return std::nullopt;
    const quint64 place = found->second;
    places.erase(found);
    return place;
}
