/*
 * Builds a resource URL by appending a tag's path text to a base URL's path. It also compares URLs
 * by scheme, host and port, filling in the http and https default ports so that explicit and
 * implied ports match.
 */
#include "UrlJoin.h"

namespace {
int effectivePort(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    // Other schemes give -1 when no port is set.
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}
} // namespace

bool UrlJoin::sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

QUrl UrlJoin::join(const QUrl &base, const QString &path_text)
{
    const QUrl relative(path_text, QUrl::TolerantMode);
    if (relative.isValid() && !relative.scheme().isEmpty())
        return relative;

    QString path = base.path(QUrl::FullyDecoded);
    QString tail = relative.path(QUrl::FullyDecoded);
    qsizetype slashes = 0;
    // Example: base path /api with text /x/y?q gives /api/x/y with query q. Leading slashes are
    // dropped, so the text never replaces the base path.
    while (slashes < tail.size() && tail.at(slashes) == u'/')
        ++slashes;
    tail.remove(0, slashes);
    if (path.isEmpty())
        path = QStringLiteral("/");
    if (!tail.isEmpty()) {
        if (!path.endsWith(u'/'))
            path += u'/';
        path += tail;
    }

    QUrl result = base;
    result.setPath(path, QUrl::DecodedMode);
    // The base's query and fragment are always replaced, cleared when the text has none.
    result.setQuery(relative.hasQuery() ? relative.query(QUrl::FullyEncoded) : QString());
    result.setFragment(relative.hasFragment() ? relative.fragment(QUrl::FullyEncoded) : QString());
    return result;
}
