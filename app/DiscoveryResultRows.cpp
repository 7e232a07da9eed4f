/*
 * Builds the wizard's rows from the devices of a scan. Each service name is normalised and mapped
 * to a connection type, and duplicates are dropped. Where a type is known, the protocol catalogue
 * gives its family and whether that family lists it. suggestedName gives each row a default
 * connection name.
 */
#include "DiscoveryResultRows.h"

#include <QSet>
#include <QVariantMap>

#include "ProtocolCatalogue.h"
#include "ProtocolIf.h"

QString DiscoveryResultRows::protocolTypeForService(const QString &service_name)
{
    // Trimming and lower-casing here make " MQTT " and "mqtt" map alike, whether or not the caller
    // normalised the name first.
    const QString name = service_name.trimmed().toLower();
    if (name == QLatin1String("modbus_tcp"))
        return QStringLiteral("MODBUS_TCP_CLIENT");
    if (name == QLatin1String("mqtt"))
        return QStringLiteral("MQTT");
    if (name == QLatin1String("opc_ua"))
        return QStringLiteral("OPC_UA_CLIENT");
    if (name == QLatin1String("http"))
        return QStringLiteral("REST_API_CLIENT");
    return QString();
}

QString DiscoveryResultRows::suggestedName(const QString &type_or_service, const QString &address, int port)
{
    QString kind = type_or_service.toLower();
    kind.replace(u'_', u'-');
    QString host = address;
    host.replace(u'.', u'-');
    return QStringLiteral("%1-%2-%3").arg(kind, host).arg(port);
}

QVariantList DiscoveryResultRows::discoveryResultRows(const QList<DiscoveredDevice> &devices)
{
    QVariantList rows;
    QSet<QString> ids;
    for (const DiscoveredDevice &device : devices) {
        for (const DetectedService &service : device.services) {
            const QString name = service.protocolName.trimmed().toLower();
            // Such services never give a row. Other unmapped names still do, with an empty type
            // and supported false.
            if (name.isEmpty() || name == QLatin1String("unknown") || name == QLatin1String("https"))
                continue;
            const QString type = protocolTypeForService(name);
            // The id uses the normalised name, so the same service reported twice for one address
            // and port, in any case or spacing, yields a single row.
            const QString id = QStringLiteral("%1|%2|%3").arg(device.ipAddress, name).arg(service.port);
            if (ids.contains(id))
                continue;
            ids.insert(id);

            QString family;
            bool supported = false;
            // With no mapped type, family stays empty and supported stays false. Otherwise
            // supported tells whether the catalogue lists the type under the family it reports for
            // it.
            if (!type.isEmpty()) {
                family = ProtocolCatalogue::family(ProtocolIf::ProtocolTypeFromString(type));
                supported = ProtocolCatalogue::typesOfFamily(family).contains(type);
            }
            rows.append(QVariantMap{
                {QStringLiteral("id"), id},
                {QStringLiteral("ipAddress"), device.ipAddress},
                {QStringLiteral("hostname"), device.hostname},
                {QStringLiteral("port"), int(service.port)},
                {QStringLiteral("protocolName"), name},
                {QStringLiteral("protocolType"), type},
                {QStringLiteral("supported"), supported},
                {QStringLiteral("connectionType"), family},
                {QStringLiteral("confidence"), service.confidence},
                {QStringLiteral("details"), service.details},
                {QStringLiteral("suggestedName"),
                 suggestedName(type.isEmpty() ? name : type, device.ipAddress, service.port)},
            });
        }
    }
    return rows;
}
