/*
 * Derives table names for tags that stay within the servers' identifier limits, quotes identifiers
 * for a driver or a named connection, reads a connection's current schema and classifies stored
 * value text. tagLogTableName uses the anonymous helpers to replace refused characters, measure
 * UTF-8 length and shorten a name behind a digest. quoteSqlIdentifier prefers the driver's
 * escapeIdentifier and falls back to doubling double quotes. currentSchema and quoteSqlIdentifier
 * look their connection up by name without opening it, so a closed connection gives an empty
 * schema rather than a new login.
 */
#include "SqlNaming.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLocale>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <cmath>

namespace SqlNaming {

namespace {

// The shortened form is 54 bytes of prefix, "_" and 8 hex digits: 54 + 1 + 8 = 63, exactly the
// limit.
constexpr qsizetype kMaxTableNameBytes = 63;
constexpr qsizetype kLongNamePrefixBytes = 54;

// Characters no server takes in an identifier: NUL (PostgreSQL) and characters beyond the
// basic plane, whose UTF-16 halves are surrogates (MariaDB and MySQL).
bool isRefusedNameCharacter(QChar c)
{
    return c.isNull() || c.isSurrogate();
}

// The 8 hex digits are ASCII, so the digest always adds 8 bytes to the UTF-8 length.
QString nameDigest(const QString &name)
{
    return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
}

// UTF-8 length of a character of the basic plane (tagLogTableName replaces the others).
qsizetype utf8Bytes(QChar c)
{
    // For example, 'a' counts 1 byte, 'é' (U+00E9) counts 2 and '€' (U+20AC) counts 3.
    return c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 ? 2 : 3;
}

qsizetype utf8Length(const QString &name)
{
    qsizetype bytes = 0;
    for (QChar c : name)
        bytes += utf8Bytes(c);
    return bytes;
}

// Keeps whole characters only: with 53 ASCII characters and then 'é', a limit of 54 stops at 55
// bytes and keeps 53 characters.
QString utf8Prefix(const QString &name, qsizetype max_bytes)
{
    qsizetype bytes = 0;
    qsizetype count = 0;
    for (QChar c : name) {
        bytes += utf8Bytes(c);
        if (bytes > max_bytes)
            break;
        ++count;
    }
    return name.left(count);
}

QString quotedIdentifier(QString identifier, QChar delimiter)
{
    // For example, a"b with '"' becomes "a""b".
    identifier.replace(delimiter, QString(2, delimiter));
    return delimiter + identifier + delimiter;
}

} // namespace

QString tagLogTableName(const QString &tag_name)
{
    // The digest is taken of the trimmed name, so " pump " and "pump" map to the same table.
    const QString trimmed = tag_name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("tag_log");
    // The statistics table's name is reserved: a tag of that name gets a table of its own.
    bool replaced = trimmed.compare(QLatin1String("tag_metadata"), Qt::CaseInsensitive) == 0;
    QString name;
    name.reserve(trimmed.size());
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        const QChar c = trimmed.at(i);
        if (!isRefusedNameCharacter(c)) {
            name += c;
            continue;
        }
        // One "_" for a whole surrogate pair.
        if (c.isHighSurrogate() && i + 1 < trimmed.size() && trimmed.at(i + 1).isLowSurrogate())
            ++i;
        name += u'_';
        replaced = true;
    }
    // A name that was changed and is still too long falls through to the shortened form below.
    if (replaced) {
        const QString candidate = name + u'_' + nameDigest(trimmed);
        if (utf8Length(candidate) <= kMaxTableNameBytes)
            return candidate;
    } else if (utf8Length(name) <= kMaxTableNameBytes) {
        return name;
    }
    // For example, a 70-character ASCII name becomes its first 54 characters, "_" and 8 digits, 63
    // bytes; two names that share those 54 bytes still differ by digest.
    return utf8Prefix(name, kLongNamePrefixBytes) + u'_' + nameDigest(trimmed);
}

QString qualifiedTableName(const QString &driver_name, const QString &schema, const QString &table)
{
    // Only PostgreSQL and MySQL/MariaDB get a schema; any other driver returns early with double
    // quotes.
    QChar delimiter = u'"';
    if (driver_name == u"QMYSQL" || driver_name == u"QMARIADB")
        delimiter = u'`';
    else if (driver_name != u"QPSQL")
        return quotedIdentifier(table, delimiter);
    const QString quoted = quotedIdentifier(table, delimiter);
    return schema.isEmpty() ? quoted : quotedIdentifier(schema, delimiter) + u'.' + quoted;
}

QString currentSchema(const QString &connection_name)
{
    if (!QSqlDatabase::contains(connection_name))
        return QString();
    // The false argument leaves the connection as it is, so a closed one returns empty below.
    const QSqlDatabase db = QSqlDatabase::database(connection_name, false);
    QString sql;
    if (db.driverName() == u"QPSQL")
        sql = QStringLiteral("SELECT current_schema()");
    else if (db.driverName() == u"QMYSQL" || db.driverName() == u"QMARIADB")
        sql = QStringLiteral("SELECT DATABASE()");
    if (sql.isEmpty() || !db.isOpen())
        return QString();
    QSqlQuery query(db);
    if (!query.exec(sql) || !query.next())
        return QString();
    return query.value(0).toString();
}

QString quoteSqlIdentifier(const QString &connection_name, const QString &identifier,
                           QSqlDriver::IdentifierType kind)
{
    if (!QSqlDatabase::contains(connection_name))
        return identifier;
    const QSqlDatabase db = QSqlDatabase::database(connection_name, false);
    // An empty result from escapeIdentifier falls through to the double-quote form.
    if (const QSqlDriver *driver = db.driver()) {
        const QString escaped = driver->escapeIdentifier(identifier, kind);
        if (!escaped.isEmpty())
            return escaped;
    }
    QString doubled = identifier;
    doubled.replace(u'"', QStringLiteral("\"\""));
    return u'"' + doubled + u'"';
}

QString detectValueType(const QString &value)
{
    bool ok = false;
    // Integers are tried first, so "42" is "integer", while "1e3" fails here and becomes "float".
    value.toLongLong(&ok, 10);
    if (ok)
        return QStringLiteral("integer");
    const double x = value.toDouble(&ok);
    if (ok && std::isfinite(x))
        return QStringLiteral("float");
    const QString lower = value.toLower();
    // Compared in lower case, so "TRUE" and "False" are both "boolean".
    if (lower == u"true" || lower == u"false")
        return QStringLiteral("boolean");
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(value.toUtf8(), &error);
    // Anything that is not valid JSON, such as "hello", is "string".
    if (error.error != QJsonParseError::NoError || doc.isNull())
        return QStringLiteral("string");
    return doc.isArray() ? QStringLiteral("json_array") : QStringLiteral("json_object");
}

bool valueToDouble(const QString &value, double *out)
{
    bool ok = false;
    double x = value.toDouble(&ok);
    if (!ok || !std::isfinite(x))
        x = QLocale::c().toDouble(value, &ok);
    if (!ok || !std::isfinite(x))
        x = QLocale::system().toDouble(value, &ok);
    if (!ok || !std::isfinite(x))
        return false;
    *out = x;
    return true;
}

SenderParts splitSenderKey(const QString &sender_key)
{
    // Splits at the first "::": "a::b::c" gives "a" and "b::c"; a key without "::" is all protocol
    // with an empty tag.
    const qsizetype at = sender_key.indexOf(QStringLiteral("::"));
    if (at < 0)
        return {sender_key, QString()};
    return {sender_key.left(at), sender_key.mid(at + 2)};
}

} // namespace SqlNaming
