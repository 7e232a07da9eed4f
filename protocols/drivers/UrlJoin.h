// Joins a service's base URL with the resource path of one tag.
// Thread: stateless functions, callable from any thread.
#pragma once

#include <QString>
#include <QUrl>

class UrlJoin
{
public:
    // The URL of a resource of the service. A text with a scheme is a complete URL and is
    // used as it is. Otherwise only the text's path, query and fragment count: the path
    // (leading "/" dropped, decoded) is appended to the base's path with one "/" between,
    // an empty base path becomes "/", and the text's query and fragment replace the base's
    // (also when the text has none). A host in a text without a scheme ("//other/x") is
    // ignored, so such a text stays on the base's host.
    static QUrl join(const QUrl &base, const QString &path_text);

    // Same scheme, host and port (default ports of http and https filled in).
    static bool sameOrigin(const QUrl &a, const QUrl &b);
};
