#include "LinkData.h"

QString LinkData::makeKey(const QString &first, const QString &second)
{
    return first + QStringLiteral("::") + second;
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
