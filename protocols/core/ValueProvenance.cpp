/*
 * Builds provenance records: arrival is stamped with the current UTC epoch milliseconds, and a new
 * process-wide place is drawn only where origin is still zero.
 */
#include "ValueProvenance.h"

#include <QDateTime>

#include "TagPlaces.h"

ValueProvenance ValueProvenance::arrivingNow(QString sender, quint64 origin)
{
    return ValueProvenance{origin, std::move(sender), QDateTime::currentMSecsSinceEpoch()};
}

ValueProvenance ValueProvenance::completed() const
{
    ValueProvenance complete = *this;
    if (complete.origin == 0)
        complete.origin = TagPlaces::nextOrigin();
    if (complete.arrivedAtMs == 0)
        complete.arrivedAtMs = QDateTime::currentMSecsSinceEpoch();
    return complete;
}
