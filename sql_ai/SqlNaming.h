// Names and words of the SQL storage: the table name of a tag, identifier quoting for a
// named Qt SQL connection, and the type word of a stored value.
// Thread: pure functions, callable from any thread; quoteSqlIdentifier reads the named
// connection's driver and must run on the thread that owns that connection.
#pragma once

#include <QSqlDriver>
#include <QString>

namespace SqlNaming {

// Table name of a tag: the trimmed name ("tag_log" when empty). A name made only of
// letters, digits, "_", "-" and blanks is kept as it is; any other character is replaced
// by "_" and "_" plus the first 8 hex digits of the SHA-1 of the trimmed name is appended,
// so such names cannot reach the SQL text and still get a table of their own; the name
// "tag_metadata" (any letter case) gets the digest too, as that is the statistics table. Names longer
// than 63 characters become their first 54 characters, "_" and those 8 hex digits.
QString tagLogTableName(const QString &tag_name);

// The identifier quoted for the named connection's driver; when the driver gives nothing the
// identifier is wrapped in double quotes with inner double quotes doubled; with no such
// connection it is returned unchanged. Only names from tagLogTableName or fixed names are
// passed here: the drivers' own escaping does not double every delimiter.
QString quoteSqlIdentifier(const QString &connection_name, const QString &identifier,
                           QSqlDriver::IdentifierType kind);

// "integer", "float", "boolean", "json_array", "json_object" or "string".
QString detectValueType(const QString &value);

// The value as a double: Qt's conversion, then the C locale's, then the system locale's.
bool valueToDouble(const QString &value, double *out);

// A sender key ("connection::tag") split at its first "::"; both empty for an empty key.
struct SenderParts
{
    QString protocol;
    QString tag;
};
SenderParts splitSenderKey(const QString &sender_key);

} // namespace SqlNaming
