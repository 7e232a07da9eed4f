// The script configuration of a tag or a link as the links editor's script dialog shows and
// edits it: the stored map ("ScriptName", "ScriptPath", "ScriptCommand", "ScriptArgs",
// "ScriptArgsText", "ScriptTimeout", "ScriptReturnType", "ScriptEnabled") and the six form
// values ("scriptPath", "scriptCommand", "scriptInputs", "scriptTimeout",
// "scriptReturnType", "scriptEnabled").
// Thread: pure functions; any thread.
#pragma once

#include <QString>
#include <QVariantMap>

class TagsLinkScriptForm
{
public:
    // The six form values of a stored map; never fails.
    static QVariantMap normalizeScriptConfig(const QVariantMap &config);
    // The map to store for the form values: empty when path, command and inputs are all
    // blank (no script); keys of existing that the form does not own are kept. False with
    // error set when the values cannot make a script.
    static bool validateScriptConfig(const QVariantMap &values, const QString &name, const QVariantMap &existing,
                                     QVariantMap &result, QString &error);
    // Whether values carry any of the keys that decide a tag's script (path, command, inputs).
    static bool touchesScript(const QVariantMap &values);
};
