/*
 * Moves form values into and out of ProtocolData and checks its settings. Building and editing
 * both route every key but the name into the custom settings, so the form's keys become setting
 * keys; missingSetting then reads the medium stored under "Type" to choose which keys must be
 * present.
 */
#include "ProtocolFormValues.h"

#include "ProtocolCatalogue.h"

namespace {

const QString kName = QStringLiteral("name");
const QString kId = QStringLiteral("id");
const QString kType = QStringLiteral("Type");
// Type codes whose checks differ from the rest of their medium.
constexpr ProtocolType kModbusRtuServer = 4;
constexpr ProtocolType kSqlDatabase = 10;

bool notEmpty(const QVariantMap &settings, const QString &key)
{
    return !settings.value(key).toString().isEmpty();
}

// Unlike notEmpty, this counts a value of only white space as missing.
bool notBlank(const QVariantMap &settings, const QString &key)
{
    return !settings.value(key).toString().trimmed().isEmpty();
}

QString missingAiSetting(const QVariantMap &settings)
{
    // The AI settings are checked only when AI reports are switched on; a custom model then also
    // needs a model name.
    if (!settings.value(QStringLiteral("AiReportsEnabled")).toBool())
        return QString();
    for (const char *key : {"AiApiKey", "AiApiUrl"}) {
        if (!notBlank(settings, QLatin1String(key)))
            return QLatin1String(key);
    }
    if (settings.value(QStringLiteral("AiApiUseCustomModel")).toBool()
        && !notBlank(settings, QStringLiteral("AiApiModelName")))
        return QStringLiteral("AiApiModelName");
    return QString();
}

} // namespace

ProtocolData ProtocolFormValues::fromCreateForm(ProtocolType type, const QVariantMap &values)
{
    ProtocolData data;
    data.type = type;
    data.SetCustomValue(kType, int(ProtocolCatalogue::medium(type)));
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.key() == kName)
            data.name = it.value().toString().trimmed();
        else if (it.key() == kId)
            data.SetCustomValue(kId, it.value().toString());
        else
            data.SetCustomValue(it.key(), it.value());
    }
    data.icon = ProtocolCatalogue::iconForType(type);
    return data;
}

QString ProtocolFormValues::applyEditForm(ProtocolData &data, const QString &current_name, ProtocolType new_type,
                                          const QVariantMap &values)
{
    // Zero leaves the fetched type in place; the medium in "Type" is not recomputed here, so it
    // changes only when the form sends a "Type" value.
    if (new_type != 0)
        data.type = new_type;
    QString new_name = current_name;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.key() == kName)
            new_name = it.value().toString().trimmed();
        else
            data.SetCustomValue(it.key(), it.value());
    }
    data.name = new_name;
    data.modified = true;
    return new_name;
}

QVariantMap ProtocolFormValues::editFormValues(const ProtocolData &data)
{
    // A "name" setting kept in the custom data is replaced by the connection name.
    QVariantMap values = data.customData;
    values.insert(kName, data.name);
    return values;
}

bool ProtocolFormValues::isValidConfig(const ProtocolData &data)
{
    return missingSetting(data).isEmpty();
}

QString ProtocolFormValues::missingSetting(const ProtocolData &data)
{
    const QVariantMap &settings = data.customData;
    // Example: with medium Network and "Ip" empty this returns "Ip"; SerialLine checks its port
    // (skipped for the RTU server), then the four line settings in order, and returns the first
    // empty one.
    switch (settings.value(kType).toInt()) {
    case ProtocolCatalogue::Network:
        if (!notEmpty(settings, QStringLiteral("Ip")))
            return QStringLiteral("Ip");
        break;
    case ProtocolCatalogue::SerialLine:
        // The RTU server's port is created by its driver.
        if (data.type != kModbusRtuServer && !notEmpty(settings, QStringLiteral("Port")))
            return QStringLiteral("Port");
        for (const char *key : {"BaudRate", "DataBits", "Parity", "StopBits"}) {
            if (!notEmpty(settings, QLatin1String(key)))
                return QLatin1String(key);
        }
        break;
    default:
        return kType;
    }
    // Only the SQL type goes on to the AI settings, and only after the medium checks have passed.
    return data.type == kSqlDatabase ? missingAiSetting(settings) : QString();
}

QString ProtocolFormValues::statusText(int status)
{
    switch (status) {
    case ConnectionState::Connected:
        return QStringLiteral("Connected");
    case ConnectionState::ConnectionError:
        return QStringLiteral("Error");
    case ConnectionState::Disconnected:
        return QStringLiteral("Disconnected");
    default:
        return QString();
    }
}
