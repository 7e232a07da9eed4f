// The settings of an OPC UA server connection, read from its connection data with
// their defaults and limits, and the texts derived from them: endpoint URL,
// application name and the node id texts of the root object and of the tag variables.
// Thread: plain value and pure functions, usable from any thread.
#pragma once

#include <QString>
#include <QVariantMap>

#include "TagData.h"

struct OpcUaServerSettings
{
    static const QString kIpKey;
    static const QString kPortKey;
    static const QString kNamespaceUriKey;
    static const QString kIterateIntervalKey;
    static const QString kDefaultIp;
    static const QString kDefaultNamespaceUri;
    static const QString kDefaultApplicationName;
    static constexpr int kDefaultPort = 4840;
    static constexpr int kDefaultIterateIntervalMs = 25;

    // Host part of the endpoint: trimmed; "0.0.0.0", "::" and "*" (all interfaces) give
    // empty text; an IPv6 address gets brackets.
    QString host;
    int port = kDefaultPort;          // 1..65535
    QString namespaceUri;             // never empty
    int iterateIntervalMs = kDefaultIterateIntervalMs; // 1..1000

    static OpcUaServerSettings fromCustomData(const QVariantMap &custom_data);

    // "opc.tcp://host:port"; an empty host listens on all interfaces.
    QString endpointUrl() const;

    // The connection name trimmed, or the default name when that is empty.
    static QString applicationName(const QString &connection_name);
    // "ns=<index>;s=Quenderfall/<application name>".
    static QString rootNodeIdText(quint16 namespace_index, const QString &application_name);
    // The tag's option "Variable" trimmed, or "ns=<index>;s=<tag name>" when that is empty.
    // The name is the tag's key in the tag map (a record added on the fly has no name).
    static QString tagNodeIdText(const TagData &tag, const QString &tag_name, quint16 namespace_index);
};
