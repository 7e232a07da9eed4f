// The OPC_UA_SERVER connection type: an embedded open62541 server whose address space
// holds one object for the connection, under the Objects folder, and one readable and
// writable String variable per tag. Values routed to a tag become the value of its
// variable; values that OPC UA clients write to a variable become tag values and travel
// along the tag's links.
// Thread: the object, its server, its iterate timer and the value callbacks all live on
// the connection's worker thread. The stack is never left to block that thread: a timer
// runs one non-blocking iteration per tick, a notifier on the stack's event loop runs one
// more as soon as a socket has work, and the value callbacks run inside those iterations
// or inside the object's own value writes. While the notifier watches, the timer only
// wakes the stack for its own timed work, so an idle server costs next to nothing. A
// session guard keeps any one client from holding the sessions others need. No locks are
// taken.
// parseNodeId is a pure function and may be called from any thread.
#pragma once

#include <memory>

#include "OpcUaOwned.h"
#include "ProtocolBase.h"

struct OpcUaServerPrivate;

class OpcUaServer : public ProtocolBase
{
    Q_OBJECT
public:
    static constexpr ProtocolType kType = 11;

    OpcUaServer(const ProtocolData &data, QObject *parent);
    ~OpcUaServer() override;

    // Reads a node id text: the standard form first ("ns=2;s=Pump", "i=85", ...); then,
    // ignoring letter case and blanks around the signs, "[ns=<n>;]s=<id>" and
    // "[ns=<n>;]i=<number>" with default_namespace when no usable "ns" is given; any other
    // non-blank text becomes a string id in default_namespace. False for blank text and for
    // a numeric id that does not fit in 32 bits; node_id is null then.
    static bool parseNodeId(const QString &text, UA_UInt16 default_namespace, OpcUaNodeId &node_id);

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    QString invalidSettings() const override;

private Q_SLOTS:
    void IterateServer();

private:
    bool startServer();
    void stopServer();
    // Iterates the server also whenever its event loop has work (where that can be watched).
    void watchServerActivity(quint16 port);
    void serveActivity();
    // One non-blocking iteration, then the session guard's due work; with a watched event
    // loop the timer is set to the next timed work.
    void iterate();
    void syncTagNodes();
    void addTagNode(const QString &tag_name);
    // Deletes the variable of a tag that left the tag map; false when its entries stay.
    bool removeTagNode(const QString &tag_name, const QString &node_id_text);
    void onNodeWritten(const QString &tag_name, const QString &value);
    // Client writes the server refused (count operations, the first one's status): counted
    // as dropped values, and logged at most once a second.
    void onWritesRefused(int count, UA_StatusCode status, const QString &address);
    // Logs an event of this connection (the base also writes it to the warning output).
    void report(const QString &message, const QString &code = QString(), const QString &details = QString()) const;
    void reportStatus(const QString &message, UA_StatusCode status, const QString &details) const;

    static UA_StatusCode readNodeValue(UA_Server *server, const UA_NodeId *session_id, void *session_context,
                                       const UA_NodeId *node_id, void *node_context, UA_Boolean source_time_stamp,
                                       const UA_NumericRange *range, UA_DataValue *value);
    static UA_StatusCode writeNodeValue(UA_Server *server, const UA_NodeId *session_id, void *session_context,
                                        const UA_NodeId *node_id, void *node_context, const UA_NumericRange *range,
                                        const UA_DataValue *value);

    std::unique_ptr<OpcUaServerPrivate> d;
};
