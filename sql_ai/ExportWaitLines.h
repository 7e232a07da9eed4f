// The lines a dataset export logs about what it waits for, from what the server says of its
// statement (SqlServerWitness): a line when the tag under way changes or what the server
// says of it does, and one a minute while it stays. "Waiting for the server at tag=A
// table=A: the statement has run 40 s; the server works on it (Timeout: PgSleep)."
// Thread: any; the tag is set by the export's thread, the words come from the witness's.
#pragma once

#include <QString>
#include <mutex>
#include <optional>

#include "SqlServerWitness.h"

class ExportWaitLines
{
public:
    static constexpr qint64 kRepeatMs = 60000;

    // The tag whose statements run from now on (empty: none yet).
    void setTag(const QString &tag, const QString &table);
    // The line to log for a word heard at now_ms (a steady clock), or empty for none.
    QString lineFor(const SqlServerWitness::Word &word, qint64 now_ms);

private:
    std::mutex mutex;
    QString tag;
    QString table;
    QString toldTag;
    std::optional<SqlServerWitness::State> told;
    qint64 toldAtMs = 0;
};
