/*
 * Caches the variable index, rebuilding it when invalidated or when the tag count changes.
 */
#include "TagVariables.h"

const JsonValueMapping::VariableIndex &TagVariables::of(const QMap<QString, TagData> &tags)
{
    if (!index || tagCount != tags.size()) {
        index = JsonValueMapping::variableIndex(tags);
        tagCount = tags.size();
    }
    return *index;
}
