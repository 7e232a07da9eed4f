// Turns the devices of a network scan into the rows the wizard lists, one per detected
// service, and names the connection type that each service maps to.
// Thread: pure functions over the type registry, which is only read once static
// initialisation is over; any thread.
#pragma once

#include <QList>
#include <QString>
#include <QVariantList>

#include "DiscoveryRecords.h"

class DiscoveryResultRows
{
public:
    // "modbus_tcp" -> "MODBUS_TCP_CLIENT", "mqtt" -> "MQTT", "opc_ua" -> "OPC_UA_CLIENT",
    // "http" -> "REST_API_CLIENT", anything else empty; the name is trimmed and lower-cased.
    static QString protocolTypeForService(const QString &service_name);
    // Rows in device order, then service order: "id", "ipAddress", "hostname", "port",
    // "protocolName", "protocolType", "supported", "connectionType", "confidence",
    // "details", "suggestedName". Services named "", "unknown" or "https" and repeated ids
    // give no row.
    static QVariantList discoveryResultRows(const QList<DiscoveredDevice> &devices);
    // "%1-%2-%3": type (or service) in lower case with "-" for "_", the address with "-"
    // for ".", and the port.
    static QString suggestedName(const QString &type_or_service, const QString &address, int port);
};
