// The report items of an SQL connection's AI report ("AiReportItems": maps with "tag",
// "enabled" and "observation") and the tags a report covers.
// Thread: functions without state, callable from any thread.
#pragma once

#include <QStringList>
#include <QVariantMap>

namespace ReportItems {

// An item counts as enabled only when it says so: a missing "enabled" is false, for the
// selection, the tag context and every reader of stored items alike.
bool isEnabled(const QVariantMap &item);

// The trimmed "tag" of every enabled item of "AiReportItems"; only when there is none, every
// non-blank entry of "AiReportTags". Sorted case-sensitively, without duplicates.
QStringList selectedTags(const QVariantMap &settings);

} // namespace ReportItems
