/*
 * Builds one registered script from a tag's or link's configuration map; any absent key leaves the
 * struct's own default in place.
 */
#include "ScriptRequest.h"

ScriptRequest ScriptRequest::fromConfig(const QVariantMap &config, const QString &name)
{
    ScriptRequest request;
    request.name = name;
    request.command = config.value(QStringLiteral("ScriptCommand")).toString();
    request.path = config.value(QStringLiteral("ScriptPath")).toString();
    QStringList args = config.value(QStringLiteral("ScriptArgs")).toStringList();
    // Empty entries are removed, so the list ("-a", "", "b") keeps two arguments.
    args.removeAll(QString());
    request.args = args;
    // Only a present key replaces the 3000 ms default; a value that is not a number gives 0.
    if (config.contains(QStringLiteral("ScriptTimeout")))
        request.timeoutMs = config.value(QStringLiteral("ScriptTimeout")).toInt();
    request.returnType = config.value(QStringLiteral("ScriptReturnType"), 0).toInt();
    request.enabled = config.value(QStringLiteral("ScriptEnabled"), false).toBool();
    return request;
}
