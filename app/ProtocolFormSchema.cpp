/*
 * Builds the settings form of a connection type from a JSON file named after the type, giving the
 * view either the schema's fields or an error text. load() turns the type name into a file name,
 * reads and parses the file, requires a non-empty "fields" array, then appends whichever of the
 * two buffer fields the schema lacks. Every failure returns the same map, with "ok" false and a
 * translated "error".
 */
#include "ProtocolFormSchema.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// These are also the keys hasField looks for, so a schema that defines either field keeps its own
// version of it.
const QString kBufferSwitch = QStringLiteral("BufferWhileDisconnected");
const QString kBufferSize = QStringLiteral("BufferWhileDisconnectedSize");

// Translated under the "ViewModel" context, so these texts use the view model's translations.
QString tr(const char *text)
{
    return QCoreApplication::translate("ViewModel", text);
}

bool hasField(const QJsonArray &fields, const QString &key)
{
    for (const QJsonValue &field : fields) {
        if (field.toObject().value(QStringLiteral("key")).toString() == key)
            return true;
    }
    return false;
}

QJsonObject bufferSwitchField()
{
    return QJsonObject{
        {QStringLiteral("key"), kBufferSwitch},
        {QStringLiteral("label"), QStringLiteral("Buffer tag-link data while disconnected")},
        {QStringLiteral("type"), QStringLiteral("switch")},
        {QStringLiteral("scope"), QStringLiteral("custom")},
        {QStringLiteral("default"), false},
    };
}

// Shown only while the switch field equals true; it takes 1 to 1000000 entries, 500 by default.
QJsonObject bufferSizeField()
{
    return QJsonObject{
        {QStringLiteral("key"), kBufferSize},
        {QStringLiteral("label"), QStringLiteral("Disconnected buffer size (entries)")},
        {QStringLiteral("type"), QStringLiteral("number")},
        {QStringLiteral("scope"), QStringLiteral("custom")},
        {QStringLiteral("default"), 500},
        {QStringLiteral("min"), 1},
        {QStringLiteral("max"), 1000000},
        {QStringLiteral("visibleWhen"), QJsonObject{{QStringLiteral("key"), kBufferSwitch}, {QStringLiteral("equals"), true}}},
        {QStringLiteral("hint"),
         QStringLiteral("Higher values increase memory usage. Use only what is needed for expected disconnect windows.")},
    };
}

} // namespace

QString ProtocolFormSchema::defaultDirectory()
{
    return QStringLiteral(":/user_interface/qml_files/form_configs");
}

QString ProtocolFormSchema::fileNameForType(const QString &protocol_type)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    static const QRegularExpression outside(QStringLiteral("[^a-z0-9_]"));
    QString name = protocol_type.toLower();
    // Example: "Modbus TCP Client" becomes "modbus tcp client", then "modbus_tcp_client"; a
    // character such as "-" is then dropped, so "OPC-UA" gives "opcua".
    name.replace(whiteSpace, QStringLiteral("_"));
    name.remove(outside);
    return name;
}

QVariantMap ProtocolFormSchema::load(const QString &protocol_type, const QString &directory)
{
    QVariantMap result{{QStringLiteral("ok"), false}};
    // fail records the error and returns a copy of result, which still holds "ok" false.
    const auto fail = [&result](const QString &error) {
        result.insert(QStringLiteral("error"), error);
        return result;
    };
    if (protocol_type.isEmpty())
        return fail(tr("No protocol type provided."));

    const QString path = QStringLiteral("%1/%2.json").arg(directory, fileNameForType(protocol_type));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail(tr("Could not open %1").arg(path));
    const QByteArray bytes = file.readAll();
    file.close();

    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
    // A file whose top level is an array parses cleanly but still fails here.
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return fail(tr("Invalid JSON in %1 (%2)").arg(path, parse_error.errorString()));

    const QJsonArray schema_fields = document.object().value(QStringLiteral("fields")).toArray();
    if (schema_fields.isEmpty())
        return fail(tr("Invalid schema in %1. Expected non-empty 'fields' array.").arg(path));

    QJsonArray fields;
    // Each field is copied as an object; an entry that is not an object becomes an empty object.
    for (const QJsonValue &field : schema_fields)
        fields.append(field.toObject());
    // Checked against the schema's own fields, so each buffer field is appended at most once,
    // after all of the schema's fields.
    if (!hasField(schema_fields, kBufferSwitch))
        fields.append(bufferSwitchField());
    if (!hasField(schema_fields, kBufferSize))
        fields.append(bufferSizeField());

    result.insert(QStringLiteral("ok"), true);
    result.insert(QStringLiteral("fields"), fields.toVariantList());
    result.insert(QStringLiteral("path"), path);
    return result;
}
