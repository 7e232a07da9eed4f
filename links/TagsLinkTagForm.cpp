/*
 * Builds the tag dialog's descriptor for a connection type and turns the submitted values back
 * into the tag's option map. descriptor seeds values with the script form values, then the name,
 * then the per-type fields read from the stored options (capitalised keys) with defaults;
 * applyValues checks and writes those fields back under the same option keys, then hands the
 * script keys to TagsLinkScriptForm. Each field that an add helper puts in the form is read back
 * by the matching apply helper, so the two must change together.
 */
#include "TagsLinkTagForm.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QVariantList>

#include "TagAddressCheck.h"
#include "TagsLinkScriptForm.h"

#include <tuple>

namespace {

constexpr ProtocolType kModbusTcpServer = 1;
constexpr ProtocolType kModbusTcpClient = 2;
constexpr ProtocolType kModbusRtuClient = 3;
constexpr ProtocolType kModbusRtuServer = 4;
constexpr ProtocolType kMqtt = 5;
constexpr ProtocolType kSocket = 6;
constexpr ProtocolType kSerial = 7;
constexpr ProtocolType kRestClient = 9;
constexpr ProtocolType kSqlDatabase = 10;
const QString kDefaultColor = QStringLiteral("#2f7dd7");

// All user-visible text uses the "TagsLinkController" translation context, so its translations
// must be filed there.
QString text(const char *source)
{
    return QCoreApplication::translate("TagsLinkController", source);
}

bool isModbusServer(ProtocolType type)
{
    return type == kModbusTcpServer || type == kModbusRtuServer;
}

bool isModbusClient(ProtocolType type)
{
    return type == kModbusTcpClient || type == kModbusRtuClient;
}

// Dashboard fields appear only for MQTT with "MqttDashboardEnabled" true in the connection's
// working settings; with it off, applyVariable strips the stored dashboard options.
bool dashboardOn(ProtocolType type, const QVariantMap &settings)
{
    return type == kMqtt && settings.value(QStringLiteral("MqttDashboardEnabled")).toBool();
}

QVariantMap makeFormField(const QString &key, const QString &label, const QString &type, bool required = false)
{
    return {{QStringLiteral("key"), key},
            {QStringLiteral("label"), label},
            {QStringLiteral("type"), type},
            {QStringLiteral("required"), required}};
}

QVariantMap numberField(const QString &key, const QString &label, int min, int max)
{
    QVariantMap field = makeFormField(key, label, QStringLiteral("number"), true);
    field.insert(QStringLiteral("min"), min);
    field.insert(QStringLiteral("max"), max);
    return field;
}

QVariantMap comboField(const QString &key, const QString &label, const QVariantList &options)
{
    QVariantMap field = makeFormField(key, label, QStringLiteral("combo"), true);
    field.insert(QStringLiteral("options"), options);
    return field;
}

QVariantMap textField(const QString &key, const QString &label, bool required, const QString &placeholder)
{
    QVariantMap field = makeFormField(key, label, QStringLiteral("text"), required);
    field.insert(QStringLiteral("placeholder"), placeholder);
    return field;
}

QVariantMap option(const QString &label, const QVariant &value)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

// Only the label and placeholder vary by type; the form key stays "variable" for every type that
// has one.
QString variableLabel(ProtocolType type)
{
    switch (type) {
    case kMqtt:
        return text("Topic");
    case kSocket:
    case kSerial:
        return text("Key");
    case 8:
    case 11:
        return text("Node id");
    case kRestClient:
        return text("Endpoint");
    default:
        return text("Variable");
    }
}

void addModbusFields(ProtocolType type, const QVariantMap &options, const QVariantMap &settings,
                     QVariantList &fields, QVariantMap &values)
{
    fields << numberField(QStringLiteral("address"), text("Register address"), 0, 65535);
    // Missing stored options default to address 0 and register type 4, the "HoldingRegisters"
    // entry of the combo.
    values.insert(QStringLiteral("address"), options.value(QStringLiteral("Address"), 0).toInt());
    fields << comboField(QStringLiteral("registerType"), text("Register type"),
                         {option(QStringLiteral("DiscreteInputs"), 1), option(QStringLiteral("Coils"), 2),
                          option(QStringLiteral("InputRegisters"), 3), option(QStringLiteral("HoldingRegisters"), 4)});
    values.insert(QStringLiteral("registerType"), options.value(QStringLiteral("RegisterType"), 4).toInt());
    // Servers stop here; only Modbus clients get the "Slave/Server id" field.
    if (!isModbusClient(type))
        return;
    fields << numberField(QStringLiteral("id"), text("Slave/Server id"), 1, 247);
    // The tag's own "Id" wins, otherwise the connection setting "id" seeds it; qMax lifts a
    // missing or zero value to the field minimum, e.g. no "Id" and no "id" gives toInt 0, shown as
    // 1.
    const QVariant stored = options.contains(QStringLiteral("Id")) ? options.value(QStringLiteral("Id"))
                                                                   : settings.value(QStringLiteral("id"));
    values.insert(QStringLiteral("id"), qMax(1, stored.toInt()));
}

void addVariableFields(ProtocolType type, const QVariantMap &options, const QVariantMap &settings,
                       QVariantList &fields, QVariantMap &values)
{
    const QString label = variableLabel(type);
    fields << textField(QStringLiteral("variable"), label, true, label);
    values.insert(QStringLiteral("variable"), options.value(QStringLiteral("Variable")).toString());
    if (type == kRestClient) {
        QVariantList methods;
        for (const char *method : {"GET", "POST", "PUT", "PATCH"})
            methods << option(QLatin1String(method), QLatin1String(method));
        fields << comboField(QStringLiteral("method"), text("Method"), methods);
        // As with the id above: the tag's "Method" first, then the connection's "Method" setting,
        // then "GET".
        const QVariant stored = options.contains(QStringLiteral("Method")) ? options.value(QStringLiteral("Method"))
                                                                           : settings.value(QStringLiteral("Method"),
                                                                                            QStringLiteral("GET"));
        values.insert(QStringLiteral("method"), stored.toString());
    }
    if (!dashboardOn(type, settings))
        return;
    // Min and max are optional decimals whose values are filled only when the option exists, so an
    // unset bound shows empty rather than 0.
    for (const auto &[key, option_key, label] :
         {std::tuple{"min", "Min", "Min value"}, std::tuple{"max", "Max", "Max value"}}) {
        fields << makeFormField(QLatin1String(key), text(label), QStringLiteral("decimal"));
        if (options.contains(QLatin1String(option_key)))
            values.insert(QLatin1String(key), options.value(QLatin1String(option_key)));
    }
    fields << textField(QStringLiteral("color"), text("Color"), false, kDefaultColor);
    // A tag without "Color" shows the default color, so submitting the form unchanged stores that
    // default.
    values.insert(QStringLiteral("color"), options.value(QStringLiteral("Color"), kDefaultColor).toString());
    fields << textField(QStringLiteral("unit"), text("Unit"), false, text("Unit"));
    values.insert(QStringLiteral("unit"), options.value(QStringLiteral("Unit")).toString());
}

bool applyModbus(ProtocolType type, const QVariantMap &values, QVariantMap &options, QString &error)
{
    // toInt on a missing or non-numeric value gives 0, which passes the range check as address 0.
    const int address = values.value(QStringLiteral("address")).toInt();
    if (address < 0 || address > 65535) {
        error = text("Register address must be between 0 and 65535.");
        return false;
    }
    options.insert(QStringLiteral("Address"), address);
    options.insert(QStringLiteral("RegisterType"), values.value(QStringLiteral("registerType")).toInt());
    // "Id" is removed first so a server tag keeps no stored id; clients write it back below once
    // it passes the range check.
    options.remove(QStringLiteral("Id"));
    if (!isModbusClient(type))
        return true;
    const int id = values.value(QStringLiteral("id")).toInt();
    // E.g. id 0 or 248 is refused, and "Id" stays removed from options, which the caller then
    // discards.
    if (id < 1 || id > 247) {
        error = text("Slave/Server id must be between 1 and 247.");
        return false;
    }
    options.insert(QStringLiteral("Id"), id);
    return true;
}

// A value of the form, else the stored option, trimmed.
QString formOrOption(const QVariantMap &values, const QString &key, const QVariantMap &options,
                     const QString &option_key, const QString &fallback = QString())
{
    // Presence, not emptiness, picks the source: a submitted empty string wins over the stored
    // option and yields an empty result.
    if (values.contains(key))
        return values.value(key).toString().trimmed();
    return options.value(option_key, fallback).toString().trimmed();
}

void storeOrRemove(QVariantMap &options, const QString &key, const QVariant &value, bool store)
{
    // Lets an empty value clear the option instead of storing a blank.
    if (store)
        options.insert(key, value);
    else
        options.remove(key);
}

bool applyDashboard(const QVariantMap &values, QVariantMap &options, QString &error)
{
    // An absent "color" falls back to the stored "Color", then the default; an empty submitted
    // color skips the format check and removes "Color" below.
    const QString color = formOrOption(values, QStringLiteral("color"), options, QStringLiteral("Color"), kDefaultColor);
    // Static so the pattern is compiled once; it accepts only "#" followed by exactly six hex
    // digits, so three-digit or unprefixed forms fail.
    static const QRegularExpression rgb(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    if (!color.isEmpty() && !rgb.match(color).hasMatch()) {
        error = text("Color must use #RRGGBB format.");
        return false;
    }
    // Min and max come only from the form values: a missing or blank one removes the stored bound,
    // e.g. "12.5" stores 12.5 while "" removes "Max".
    for (const auto &[key, option_key] : {std::pair{"min", "Min"}, std::pair{"max", "Max"}}) {
        const QVariant value = values.value(QLatin1String(key));
        storeOrRemove(options, QLatin1String(option_key), value.toDouble(), !value.toString().trimmed().isEmpty());
    }
    storeOrRemove(options, QStringLiteral("Color"), color, !color.isEmpty());
    const QString unit = formOrOption(values, QStringLiteral("unit"), options, QStringLiteral("Unit"));
    storeOrRemove(options, QStringLiteral("Unit"), unit, !unit.isEmpty());
    return true;
}

bool applyVariable(ProtocolType type, const QVariantMap &settings, const QVariantMap &values, QVariantMap &options,
                   QString &error)
{
    const QString variable = values.value(QStringLiteral("variable")).toString().trimmed();
    if (variable.isEmpty()) {
        error = text("Variable cannot be empty.");
        return false;
    }
    // Stored before the probe because the address check reads the tag's options; on failure
    // options still hold the rejected variable.
    options.insert(QStringLiteral("Variable"), variable);
    // The check an import makes: an address the connection could never send to its peer.
    TagData probe;
    probe.customData = options;
    // An empty result means the address passed; otherwise its text is placed in the error.
    const QString unusable = TagAddressCheck::problem(type, probe);
    if (!unusable.isEmpty()) {
        error = text("Variable cannot be used: %1").arg(unusable);
        return false;
    }
    if (type == kRestClient) {
        // Uppercased, so "post" is stored as "POST".
        const QString method = values.value(QStringLiteral("method")).toString().trimmed().toUpper();
        if (method.isEmpty()) {
            error = text("Method cannot be empty.");
            return false;
        }
        options.insert(QStringLiteral("Method"), method);
    }
    // Only MQTT carries dashboard options; other types return with those keys left as they are.
    if (type != kMqtt)
        return true;
    if (dashboardOn(type, settings))
        return applyDashboard(values, options, error);
    // With the dashboard off, stored min, max, color and unit are dropped so they do not linger on
    // the tag.
    for (const char *key : {"Min", "Max", "Color", "Unit"})
        options.remove(QLatin1String(key));
    return true;
}

} // namespace

ProtocolType TagsLinkTagForm::typeCode(const QString &type_name)
{
    return ProtocolIf::ProtocolTypeFromString(type_name);
}

QVariantMap TagsLinkTagForm::descriptor(const QString &protocol, const QString &tag, ProtocolType type,
                                        const QVariantMap &options, const QVariantMap &settings)
{
    const QVariantMap script = options.value(QStringLiteral("ScriptConfig")).toMap();
    // Script form values go in first; the name and type fields use other keys, so none of them
    // overwrites a script value.
    QVariantMap values = TagsLinkScriptForm::normalizeScriptConfig(script);
    // The name field comes first and is required for every type, including SQL databases, which
    // get no other field.
    QVariantList fields{textField(QStringLiteral("name"), text("Tag name"), true, text("Tag name"))};
    values.insert(QStringLiteral("name"), tag);
    if (isModbusServer(type) || isModbusClient(type))
        addModbusFields(type, options, settings, fields, values);
    else if (type != kSqlDatabase)
        addVariableFields(type, options, settings, fields, values);

    return {
        {QStringLiteral("ok"), true},
        {QStringLiteral("title"), tag.isEmpty() ? text("Create Tag") : text("Edit Tag")},
        {QStringLiteral("protocol"), protocol},
        {QStringLiteral("originalTag"), tag},
        {QStringLiteral("hint"),
         type == kSqlDatabase ? text("Use a descriptive tag name (machine name, device id, sensor type, etc.). "
                                     "The exact tag name is used as the SQL table name.")
                              : QString()},
        {QStringLiteral("fields"), fields},
        {QStringLiteral("values"), values},
        {QStringLiteral("hasScript"), !script.isEmpty()},
    };
}

bool TagsLinkTagForm::applyValues(const QString &protocol, const QString &new_name, ProtocolType type,
                                  const QVariantMap &settings, const QVariantMap &values, QVariantMap &options,
                                  QString &error)
{
    // Type options are applied first, so a field error returns before any script key is checked.
    if (isModbusServer(type) || isModbusClient(type)) {
        if (!applyModbus(type, values, options, error))
            return false;
    } else if (type == kSqlDatabase) {
        // SQL tags carry no variable or method, so any stored ones are cleared.
        options.remove(QStringLiteral("Variable"));
        options.remove(QStringLiteral("Method"));
    } else if (!applyVariable(type, settings, values, options, error)) {
        return false;
    }
    // Values without script keys leave the stored ScriptConfig as it is.
    if (!TagsLinkScriptForm::touchesScript(values))
        return true;
    QVariantMap script;
    // The script is named from the connection and the new tag name, so a renamed tag's script
    // takes the new name.
    if (!TagsLinkScriptForm::validateScriptConfig(values, LinkData::makeKey(protocol, new_name),
                                                  options.value(QStringLiteral("ScriptConfig")).toMap(), script,
                                                  error))
        return false;
    // An empty result, meaning path, command and inputs are all blank, removes ScriptConfig
    // instead of storing an empty map.
    storeOrRemove(options, QStringLiteral("ScriptConfig"), script, !script.isEmpty());
    return true;
}
