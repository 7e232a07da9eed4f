// One external script: as registered, and once queued, one run. Plain value type,
// copied between the script runner and its connection (same thread).
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "ValueProvenance.h"

struct ScriptRequest
{
    QString name;
    QString command;
    QString path;
    QString variable;
    QVariant value;
    QStringList args;
    qint32 timeoutMs = 3000;
    qint32 returnType = 0;
    bool enabled = false;
    // Not part of the stored configuration; carried by a queued run for its connection:
    // the provenance of the value it runs on (the sender key of the publish that started it,
    // empty for a value read from the peer; its place, which the result keeps, 0: unknown;
    // its arrival) and whether the value came from the peer (its result is then not written
    // back).
    ValueProvenance provenance;
    bool fromPeer = false;

    // The script a tag's or a link's configuration ("ScriptCommand", "ScriptPath",
    // "ScriptArgs" without empty ones, "ScriptTimeout", "ScriptReturnType", "ScriptEnabled"),
    // registered as name; a missing key keeps the default.
    static ScriptRequest fromConfig(const QVariantMap &config, const QString &name);
};
Q_DECLARE_METATYPE(ScriptRequest)

// Result conversions of a run's standard output.
enum class ScriptReturnType : qint32 { Json = 0, String = 1, Number = 2, Raw = 3 };
