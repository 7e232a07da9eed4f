/*
 * Builds progress lines for an export waiting on the server, under a mutex shared with setTag.
 */
#include "ExportWaitLines.h"

void ExportWaitLines::setTag(const QString &tag_name, const QString &table_name)
{
    std::lock_guard lock(mutex);
    tag = tag_name;
    table = table_name;
}

QString ExportWaitLines::lineFor(const SqlServerWitness::Word &word, qint64 now_ms)
{
    std::lock_guard lock(mutex);
    // A line for the same tag and state is told at most once per kRepeatMs, and an empty string
    // means nothing to log. A change of tag or state is told at once.
    if (tag == toldTag && told == word.state && now_ms - toldAtMs < kRepeatMs)
        return QString();
    toldTag = tag;
    told = word.state;
    toldAtMs = now_ms;
    const QString where =
        tag.isEmpty() ? QStringLiteral("the export's start") : QStringLiteral("tag=%1 table=%2").arg(tag, table);
    return QStringLiteral("Waiting for the server at %1: the statement has run %2 s; %3.")
        .arg(where)
        .arg(word.runningMs / 1000)
        .arg(SqlServerWitness::describe(word));
}
