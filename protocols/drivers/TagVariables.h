// Which tags of a connection each "Variable" names (JsonValueMapping::variableIndex): the
// member of an object received on a serial or raw TCP line, the topic of an MQTT message. Kept
// between received values and made again when the connection's tags change.
// Thread: owned by one connection and used on its thread only.
#pragma once

#include <optional>

#include "JsonValueMapping.h"

class TagVariables
{
public:
    // The index of tags; made anew when invalidate() was called or their number changed (a
    // tag made by a routed value).
    const JsonValueMapping::VariableIndex &of(const QMap<QString, TagData> &tags);
    // The tags' options may have changed.
    void invalidate() { index.reset(); }

private:
    std::optional<JsonValueMapping::VariableIndex> index;
    qsizetype tagCount = 0;
};
