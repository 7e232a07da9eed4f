// Whether a tag's address (its topic, register, node...) is one its connection type can
// send to its peer. A type whose peer ends the connection, or is asked again and again, for
// an address it cannot take registers a check here; the configuration import leaves out a
// tag that fails it, with a line naming the connection and the tag, and the driver itself
// never sends such an address (it keeps the tag and skips it).
// Thread: checks are registered during static initialisation, like the connection types,
// and only read afterwards, from any thread; the checks themselves are pure.
#pragma once

#include <QMap>
#include <QString>
#include <functional>

#include "ProtocolData.h"

class TagAddressCheck
{
public:
    // The reason the tag's address cannot be used, or empty.
    using Check = std::function<QString(const TagData &tag)>;

    // The first registration for a type wins.
    static void Register(ProtocolType type, Check check);
    // Empty for a usable tag and for a type without a check.
    static QString problem(ProtocolType type, const TagData &tag);

private:
    static QMap<ProtocolType, Check> &checks();
};
