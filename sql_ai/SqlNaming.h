// Names and words of the SQL storage: the table name of a tag, identifier quoting for a
// named Qt SQL connection or a driver, and the type word of a stored value. The SQL
// connection and every reader of its tables name and quote tables through these functions.
// Thread: pure functions, callable from any thread; quoteSqlIdentifier and currentSchema use
// the named connection and must run on the thread that owns that connection.
#pragma once

#include <QSqlDriver>
#include <QString>

namespace SqlNaming {

// Table name of a tag: the trimmed name ("tag_log" when empty), every character kept;
// callers quote it. Only what a server refuses is changed, and then "_" and the first 8 hex
// digits of the SHA-1 of the trimmed name are appended so the name stays distinct: NUL and
// characters beyond the basic plane become "_" (one per character), and "tag_metadata" (any
// letter case), the statistics table, gets the digest too. Servers take at most 63 bytes: a
// name whose UTF-8 form is longer becomes as many whole characters as fit in 54 bytes, "_"
// and those 8 hex digits.
QString tagLogTableName(const QString &tag_name);

// A generated table name for the SQL text of a driver: quoted for it and, when schema is not
// empty, qualified with it ("schema"."table" for "QPSQL", `schema`.`table` for "QMYSQL" and
// "QMARIADB"). Other drivers get the name in double quotes and no schema. Delimiters inside
// either part are doubled.
QString qualifiedTableName(const QString &driver_name, const QString &schema, const QString &table);

// The schema in which the named connection creates unqualified tables: PostgreSQL's current
// schema, MySQL's and MariaDB's current database; empty for other drivers, when there is
// none, or when the query fails.
QString currentSchema(const QString &connection_name);

// The identifier quoted for the named connection's driver; when the driver gives nothing the
// identifier is wrapped in double quotes with inner double quotes doubled; with no such
// connection it is returned unchanged. Only names from tagLogTableName or fixed names are
// passed here: the drivers' own escaping does not double every delimiter.
QString quoteSqlIdentifier(const QString &connection_name, const QString &identifier,
                           QSqlDriver::IdentifierType kind);

// "integer", "float", "boolean", "json_array", "json_object" or "string". Only finite
// numbers are "float": "nan", "inf" and numbers beyond the double range are "string".
QString detectValueType(const QString &value);

// The value as a finite double: Qt's conversion, then the C locale's, then the system
// locale's; false for a text none of them reads as a finite number.
bool valueToDouble(const QString &value, double *out);

// A sender key ("connection::tag") split at its first "::"; both empty for an empty key.
struct SenderParts
{
    QString protocol;
    QString tag;
};
SenderParts splitSenderKey(const QString &sender_key);

} // namespace SqlNaming
