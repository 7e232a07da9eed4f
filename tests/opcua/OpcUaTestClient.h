// An open62541 client for the OPC UA server tests: synchronous calls made from the
// test's own thread, while the server iterates on its connection's worker thread.
// Thread: one object is used by one thread.
#pragma once

#include <QList>
#include <QString>
#include <open62541/client.h>

#include "OpcUaOwned.h"

class OpcUaTestClient
{
public:
    struct Reference
    {
        QString browseName;
        QString nodeId;         // standard text form, e.g. "ns=2;s=Temperature"
        quint32 referenceType;  // numeric id in namespace 0 (35 Organizes, 47 HasComponent)
    };
    struct Value
    {
        UA_StatusCode status = UA_STATUSCODE_BADINTERNALERROR;
        bool isString = false;
        QString text;
    };

    OpcUaTestClient();
    ~OpcUaTestClient();
    OpcUaTestClient(const OpcUaTestClient &) = delete;
    OpcUaTestClient &operator=(const OpcUaTestClient &) = delete;

    UA_StatusCode connect(const QString &endpoint_url);
    void disconnect();

    // Index of a namespace URI in the server's namespace array, or -1.
    int namespaceIndex(const QString &uri);
    // Forward hierarchical references of a node.
    QList<Reference> browse(const QString &node_id);
    Value read(const QString &node_id);
    UA_StatusCode writeString(const QString &node_id, const QByteArray &utf8);
    UA_StatusCode writeVariant(const QString &node_id, const UA_Variant &value);

    // A hostile client: opens only a secure channel to endpoint_url and asks for count
    // sessions on it, each with the timeout requested_timeout_ms, never activating one.
    // The number of sessions the server created; the longest timeout the server granted
    // goes to granted_timeout_ms.
    int createSessionsOnly(const QString &endpoint_url, int count, double requested_timeout_ms,
                           double *granted_timeout_ms = nullptr);
    // The server's count of current sessions (its diagnostics summary); -1 when unread.
    int currentSessionCount();

    static OpcUaNodeId nodeId(const QString &text);

private:
    UA_Client *client_ = nullptr;
};
