// One element of a links list handed in by the pages for one sender tag: destination
// connection and tag (trimmed), an optional script configuration and the wish for a
// reverse link. Plain value type; any thread.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

struct LinkListEntry
{
    QString protocol;
    QString tag;
    // Whether the element carries "scriptConfig" at all: without it a kept link keeps its
    // script, with an empty map the script goes.
    bool hasScriptConfig = false;
    QVariantMap scriptConfig;
    bool bidirectional = false;

    // An element that is not a map reads as an empty entry.
    static LinkListEntry fromVariant(const QVariant &element);
    // The script of the new link: the element's own when it has one, else previous.
    QVariantMap scriptOr(const QVariantMap &previous) const { return hasScriptConfig ? scriptConfig : previous; }
};
