/*
 * Names the transport and detection codes and builds the JSON form of a device. It nests one
 * object for each detected service.
 */
#include "DiscoveryRecords.h"

#include <QJsonArray>

QString transportName(qint32 transport)
{
    // Any value other than TransportTcp, including codes outside the enum, maps to "udp".
    return transport == TransportTcp ? QStringLiteral("tcp") : QStringLiteral("udp");
}

QString detectionMethodName(qint32 method)
{
    switch (method) {
    case DetectionPortInference:
        return QStringLiteral("port_inference");
    case DetectionBanner:
        return QStringLiteral("banner");
    case DetectionActiveProbe:
        return QStringLiteral("active_probe");
    case DetectionPassiveObservation:
        return QStringLiteral("passive_observation");
    default:
        // Codes outside DetectionMethod are shown as "unknown" rather than rejected.
        return QStringLiteral("unknown");
    }
}

QJsonObject DetectedService::toJson() const
{
    // The numeric transport and method codes are written as their names, so the JSON never carries
    // the raw codes.
    return QJsonObject{
        {QStringLiteral("port"), int(port)},
        {QStringLiteral("transport"), transportName(transport)},
        {QStringLiteral("protocolName"), protocolName},
        {QStringLiteral("confidence"), confidence},
        {QStringLiteral("detectionMethod"), detectionMethodName(detectionMethod)},
        {QStringLiteral("details"), details},
    };
}

QJsonObject DiscoveredDevice::toJson() const
{
    QJsonArray service_array;
    // Services keep their list order in the array; a device with no services gets an empty array,
    // not a missing key.
    for (const DetectedService &service : services)
        service_array.append(service.toJson());
    return QJsonObject{
        {QStringLiteral("ipAddress"), ipAddress},
        {QStringLiteral("hostname"), hostname},
        {QStringLiteral("macAddress"), macAddress},
        {QStringLiteral("vendor"), vendor},
        {QStringLiteral("services"), service_array},
    };
}
