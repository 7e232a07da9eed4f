/*
 * Reads a tag's custom option as an integer, giving 0 when it does not convert.
 */
#include "TagData.h"

int TagData::optionInt(const QString &key) const
{
    bool ok = false;
    const int value = customData.value(key).toInt(&ok);
    return ok ? value : 0;
}
