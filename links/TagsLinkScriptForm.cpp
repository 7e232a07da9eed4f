/*
 * Converts a link's stored script settings (keys such as ScriptPath) to and from the link script
 * form's fields (scriptPath and so on). normalizeScriptConfig fills the form, replacing missing or
 * out-of-range timeout and return type with defaults; validateScriptConfig checks submitted values
 * and merges them into the existing config so other stored keys survive. touchesScript tells
 * whether submitted values include any of the three text fields.
 */
#include "TagsLinkScriptForm.h"

#include <QObject>
#include <QRegularExpression>

namespace {

constexpr int kDefaultTimeout = 3000;
constexpr int kDefaultReturnType = 1;

bool validReturnType(int type)
{
    // Return types 0 to 3 are accepted; anything else is invalid.
    return type >= 0 && type <= 3;
}

// The value of key in values, else of fallback_key in stored, else fallback.
QVariant formOrStored(const QVariantMap &values, const char *key, const QVariantMap &stored, const char *stored_key,
                      const QVariant &fallback)
{
    // Presence of the key decides, not its content, so an empty form value still wins over the
    // stored one.
    if (values.contains(QLatin1String(key)))
        return values.value(QLatin1String(key));
    if (stored.contains(QLatin1String(stored_key)))
        return stored.value(QLatin1String(stored_key));
    return fallback;
}

} // namespace

QVariantMap TagsLinkScriptForm::normalizeScriptConfig(const QVariantMap &config)
{
    QString inputs = config.value(QStringLiteral("ScriptArgsText")).toString().trimmed();
    // The free-text arguments win; otherwise the stored list is joined with spaces, e.g.
    // ["-a","1"] gives "-a 1".
    if (inputs.isEmpty())
        inputs = config.value(QStringLiteral("ScriptArgs")).toStringList().join(QLatin1Char(' '));
    int timeout = config.value(QStringLiteral("ScriptTimeout"), kDefaultTimeout).toInt();
    // A stored timeout below 1 shows as the default rather than being refused.
    if (timeout < 1)
        timeout = kDefaultTimeout;
    int return_type = config.value(QStringLiteral("ScriptReturnType"), kDefaultReturnType).toInt();
    if (!validReturnType(return_type))
        return_type = kDefaultReturnType;
    const QString enabled_key = QStringLiteral("ScriptEnabled");
    return {
        {QStringLiteral("scriptPath"), config.value(QStringLiteral("ScriptPath")).toString()},
        {QStringLiteral("scriptCommand"), config.value(QStringLiteral("ScriptCommand")).toString()},
        {QStringLiteral("scriptInputs"), inputs},
        {QStringLiteral("scriptTimeout"), timeout},
        {QStringLiteral("scriptReturnType"), return_type},
        {QStringLiteral("scriptEnabled"), config.contains(enabled_key) ? config.value(enabled_key).toBool() : true},
    };
}

bool TagsLinkScriptForm::validateScriptConfig(const QVariantMap &values, const QString &name,
                                              const QVariantMap &existing, QVariantMap &result, QString &error)
{
    const QString path = values.value(QStringLiteral("scriptPath")).toString().trimmed();
    const QString command = values.value(QStringLiteral("scriptCommand")).toString().trimmed();
    const QString inputs = values.value(QStringLiteral("scriptInputs")).toString().trimmed();
    // An empty path with empty command and inputs clears the script (an empty result); a path left
    // empty while other fields are filled is refused.
    if (path.isEmpty()) {
        if (!command.isEmpty() || !inputs.isEmpty()) {
            error = QObject::tr("Script folder/path is required.");
            return false;
        }
        result = QVariantMap();
        return true;
    }
    if (command.isEmpty()) {
        error = QObject::tr("Script command is required.");
        return false;
    }
    // Starts from the existing config so stored keys the form does not show are kept.
    QVariantMap config = existing;
    config.insert(QStringLiteral("ScriptName"), name);
    config.insert(QStringLiteral("ScriptPath"), path);
    config.insert(QStringLiteral("ScriptCommand"), command);
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // Arguments split on any whitespace run, e.g. "-v  x" gives ["-v","x"].
    config.insert(QStringLiteral("ScriptArgs"), inputs.split(blanks, Qt::SkipEmptyParts));
    config.insert(QStringLiteral("ScriptArgsText"), inputs);

    // A present but unusable value (an empty text) converts to 0 and is refused.
    const int timeout = formOrStored(values, "scriptTimeout", config, "ScriptTimeout", kDefaultTimeout).toInt();
    if (timeout < 1) {
        error = QObject::tr("Timeout must be greater than 0.");
        return false;
    }
    config.insert(QStringLiteral("ScriptTimeout"), timeout);
    bool is_number = false;
    // toInt with a check refuses non-numeric text such as "abc" instead of turning it into 0.
    const int return_type =
        formOrStored(values, "scriptReturnType", config, "ScriptReturnType", kDefaultReturnType).toInt(&is_number);
    if (!is_number || !validReturnType(return_type)) {
        error = QObject::tr("Invalid output type.");
        return false;
    }
    config.insert(QStringLiteral("ScriptReturnType"), return_type);
    // Enabled comes from the form, else the stored value, else true.
    config.insert(QStringLiteral("ScriptEnabled"),
                  formOrStored(values, "scriptEnabled", config, "ScriptEnabled", true).toBool());
    result = config;
    return true;
}

bool TagsLinkScriptForm::touchesScript(const QVariantMap &values)
{
    // Key presence alone counts, even with empty values.
    return values.contains(QStringLiteral("scriptPath")) || values.contains(QStringLiteral("scriptCommand"))
        || values.contains(QStringLiteral("scriptInputs"));
}
