/*
 * Turns a connection name into a file-safe name: disallowed characters become underscores, and a
 * name that had to change gets a hash suffix.
 */
#include "ConnectionFileName.h"

#include <QCryptographicHash>

namespace ConnectionFileName {

namespace {

bool isFileNameCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'.'
        || u == u'_' || u == u'-';
}

} // namespace

QString of(const QString &connection_name, const QString &empty_name)
{
    QString leaf = connection_name.trimmed();
    for (QChar &c : leaf) {
        if (!isFileNameCharacter(c))
            c = u'_';
    }
    if (leaf.isEmpty())
        leaf = empty_name;
    else if (leaf.count(u'.') == leaf.size())
        leaf = QStringLiteral("_");
    // Only an altered name gets the suffix, so "a_b" stays as it is while "a b" becomes "a_b_"
    // plus eight hex digits of the UTF-8 name's SHA-1.
    if (leaf == connection_name)
        return leaf;
    const QByteArray digest = QCryptographicHash::hash(connection_name.toUtf8(), QCryptographicHash::Sha1);
    return leaf + u'_' + QString::fromLatin1(digest.toHex().left(8));
}

} // namespace ConnectionFileName
