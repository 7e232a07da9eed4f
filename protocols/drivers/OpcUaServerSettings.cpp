/*
 * Turns a connection's custom data into checked server settings, filling in defaults for missing
 * keys and clamping numbers into range. It also builds the endpoint URL and the node id texts from
 * those settings or from values the caller passes in.
 */
#include "OpcUaServerSettings.h"

#include <algorithm>

const QString OpcUaServerSettings::kIpKey = QStringLiteral("Ip");
const QString OpcUaServerSettings::kPortKey = QStringLiteral("Port");
const QString OpcUaServerSettings::kNamespaceUriKey = QStringLiteral("NamespaceUri");
const QString OpcUaServerSettings::kIterateIntervalKey = QStringLiteral("ServerIterateIntervalMs");
const QString OpcUaServerSettings::kDefaultIp = QStringLiteral("0.0.0.0");
const QString OpcUaServerSettings::kDefaultNamespaceUri = QStringLiteral("urn:quenderfall:opcua:server");
const QString OpcUaServerSettings::kDefaultApplicationName = QStringLiteral("Quenderfall OPC UA Server");

namespace {
// The setting as an integer (fallback when missing, 0 when not a number), clamped.
int clampedInt(const QVariantMap &custom_data, const QString &key, int fallback, int low, int high)
{
    const auto it = custom_data.constFind(key);
    // A key that is present but not a number reads as 0 and is then raised to low: Port "abc"
    // gives 1, Port 70000 gives 65535, and a missing Port gives 4840.
    const qlonglong value = it == custom_data.cend() ? fallback : it->toLongLong();
    return int(std::clamp<qlonglong>(value, low, high));
}
} // namespace

OpcUaServerSettings OpcUaServerSettings::fromCustomData(const QVariantMap &custom_data)
{
    OpcUaServerSettings settings;
    settings.port = clampedInt(custom_data, kPortKey, kDefaultPort, 1, 65535);
    settings.iterateIntervalMs = clampedInt(custom_data, kIterateIntervalKey, kDefaultIterateIntervalMs, 1, 1000);

    QString host = custom_data.value(kIpKey, kDefaultIp).toString().trimmed();
    if (host == QLatin1String("0.0.0.0") || host == QLatin1String("::") || host == QLatin1String("*"))
        host.clear();
    else if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')) && !host.endsWith(QLatin1Char(']')))
        host = QStringLiteral("[%1]").arg(host);
    settings.host = host;

    settings.namespaceUri = custom_data.value(kNamespaceUriKey, kDefaultNamespaceUri).toString().trimmed();
    // Without this, a key present with blank text would leave the URI empty.
    if (settings.namespaceUri.isEmpty())
        settings.namespaceUri = kDefaultNamespaceUri;
    return settings;
}

QString OpcUaServerSettings::endpointUrl() const
{
    return QStringLiteral("opc.tcp://%1:%2").arg(host, QString::number(port));
}

QString OpcUaServerSettings::applicationName(const QString &connection_name)
{
    const QString name = connection_name.trimmed();
    return name.isEmpty() ? kDefaultApplicationName : name;
}

QString OpcUaServerSettings::rootNodeIdText(quint16 namespace_index, const QString &application_name)
{
    return QStringLiteral("ns=%1;s=Quenderfall/%2").arg(QString::number(namespace_index), application_name);
}

QString OpcUaServerSettings::tagNodeIdText(const TagData &tag, const QString &tag_name, quint16 namespace_index)
{
    // A non-blank Variable option is returned as it is; namespace_index is not applied to it.
    const QString variable = tag.customData.value(QStringLiteral("Variable")).toString().trimmed();
    if (!variable.isEmpty())
        return variable;
    return QStringLiteral("ns=%1;s=%2").arg(QString::number(namespace_index), tag_name);
}
