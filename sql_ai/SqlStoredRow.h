// One row of a tag value table as the SQL connection writes it: who sent the value, when it
// arrived, the value text and its type word. Plain value type; any thread.
#pragma once

#include <QString>

struct SqlStoredRow
{
    QString senderProtocol;
    QString senderTag;
    // When the value arrived at the connection, UTC, ISO 8601 with milliseconds.
    QString timestamp;
    QString value;
    QString type;
};
