/*
 * Keeps one address check per connection type in a map created on first use; a type with no check
 * reports no problem.
 */
#include "TagAddressCheck.h"

void TagAddressCheck::Register(ProtocolType type, Check check)
{
    if (!checks().contains(type))
        checks().insert(type, std::move(check));
}

QString TagAddressCheck::problem(ProtocolType type, const TagData &tag)
{
    const auto it = checks().constFind(type);
    return it == checks().cend() ? QString() : it.value()(tag);
}

QMap<ProtocolType, TagAddressCheck::Check> &TagAddressCheck::checks()
{
    static QMap<ProtocolType, Check> registered;
    return registered;
}
