/*
 * Builds and tests the "::"-joined keys naming link destinations, and compares links field by
 * field. Example: protocol "Plc" with tag "T1" gives linkName "Plc::T1".
 */
#include "LinkData.h"

QString LinkData::makeKey(const QString &first, const QString &second)
{
    return first + QStringLiteral("::") + second;
}

bool LinkData::containsSeparator(const QString &name)
{
    return name.contains(QLatin1String("::"));
}

void LinkData::key()
{
    linkName = makeKey(destinationProtocol, destinationTag);
}

bool LinkData::operator==(const LinkData &other) const
{
    return linkName == other.linkName && destinationProtocol == other.destinationProtocol
        && destinationTag == other.destinationTag && scriptConfig == other.scriptConfig;
}
