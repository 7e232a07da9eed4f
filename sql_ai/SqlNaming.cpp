#include "SqlNaming.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLocale>
#include <QSqlDatabase>

namespace SqlNaming {

namespace {

constexpr qsizetype kMaxTableNameLength = 63;
constexpr qsizetype kLongNamePrefix = 54;

bool isPlainNameCharacter(QChar c)
{
    // Surrogate halves are neither letters nor digits, so characters beyond the basic
    // plane (which some servers refuse in identifiers) are replaced as well.
    return c.isLetter() || c.isDigit() || c == u'_' || c == u'-' || c == u' ';
}

QString nameDigest(const QString &name)
{
    return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
}

} // namespace

QString tagLogTableName(const QString &tag_name)
{
    const QString trimmed = tag_name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("tag_log");
    QString plain = trimmed;
    // The statistics table's name is reserved: a tag of that name gets a table of its own.
    bool replaced = trimmed.compare(QLatin1String("tag_metadata"), Qt::CaseInsensitive) == 0;
    for (QChar &c : plain) {
        if (!isPlainNameCharacter(c)) {
            c = u'_';
            replaced = true;
        }
    }
    if (replaced) {
        const QString candidate = plain + u'_' + nameDigest(trimmed);
        if (candidate.size() <= kMaxTableNameLength)
            return candidate;
    } else if (plain.size() <= kMaxTableNameLength) {
        return plain;
    }
    return plain.left(kLongNamePrefix) + u'_' + nameDigest(trimmed);
}

QString quoteSqlIdentifier(const QString &connection_name, const QString &identifier,
                           QSqlDriver::IdentifierType kind)
{
    if (!QSqlDatabase::contains(connection_name))
        return identifier;
    const QSqlDatabase db = QSqlDatabase::database(connection_name, false);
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
    value.toLongLong(&ok, 10);
    if (ok)
        return QStringLiteral("integer");
    value.toDouble(&ok);
    if (ok)
        return QStringLiteral("float");
    const QString lower = value.toLower();
    if (lower == u"true" || lower == u"false")
        return QStringLiteral("boolean");
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(value.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || doc.isNull())
        return QStringLiteral("string");
    return doc.isArray() ? QStringLiteral("json_array") : QStringLiteral("json_object");
}

bool valueToDouble(const QString &value, double *out)
{
    bool ok = false;
    double x = value.toDouble(&ok);
    if (!ok)
        x = QLocale::c().toDouble(value, &ok);
    if (!ok)
        x = QLocale::system().toDouble(value, &ok);
    if (ok)
        *out = x;
    return ok;
}

SenderParts splitSenderKey(const QString &sender_key)
{
    const qsizetype at = sender_key.indexOf(QStringLiteral("::"));
    if (at < 0)
        return {sender_key, QString()};
    return {sender_key.left(at), sender_key.mid(at + 2)};
}

} // namespace SqlNaming
