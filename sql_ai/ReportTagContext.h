// The tag context that a report sends to the language model: for each selected tag its value
// table, the user's report item (enabled, observation), its options, last value and links.
// Thread: pure function without state; the report runner calls it on its connection's thread
// with its own copy of the connection data.
#pragma once

#include "ProtocolData.h"

#include <QDateTime>
#include <QJsonObject>
#include <QStringList>

namespace ReportTagContext {

// "protocol", "generatedAtUtc" (now, UTC with milliseconds), "selectedTags" and one "tags"
// object per selected tag, in the given order.
QJsonObject buildTagContext(const ProtocolData &data, const QStringList &selected_tags, const QDateTime &now);

} // namespace ReportTagContext
