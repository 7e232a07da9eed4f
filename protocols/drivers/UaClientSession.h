// One OPC UA client over open62541, driven without ever blocking its thread: a timer runs
// one non-blocking iteration per tick, and every network operation (endpoint request,
// connect, disconnect, subscription, monitored items, reads and writes) is asynchronous.
// Results come back as signals or as the handler given to the call.
//
// A connect runs in two steps, like a browsing client: requestEndpoints opens a secure
// channel without a session and asks for the server's endpoints
// (endpointsRequestFinished); connectToEndpoint then opens a session on the chosen one.
// Each step of either waits at most the request time-out for the server: the library itself
// waits for the answers that open a channel as long as the connection stands, so a server
// that takes the connection and says nothing would hold the connect for ever.
// The library's own reconnection is switched off once a session is up (and for a
// disconnect): a lost session ends in Disconnected, and the owner decides whether to try
// again. So is the library's request time-out: a request it gave up on would close the
// channel when its answer came after all (see waitForEveryAnswer); the owner bounds its
// own waits instead, and the session watches the server's silence (UaSilenceWatch): it
// asks a quiet server for its time, and closes the session of a server it has heard
// nothing from for the limit (serverSilent, then Disconnected, as for any lost session).
// While connecting the library may reopen the channel itself, to
// follow a server that names another endpoint URL than the one configured; the
// configured address is still the one reached.
//
// Thread: the object, its library client and its timer live on the thread of its owner
// (a connection's worker thread); every call, signal and handler runs there. Library
// callbacks only record what happened; signals are emitted after the iteration that
// produced them has returned, so a receiver may call back into the session or delete it.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <open62541/client.h>

#include "OpcUaOwned.h"
#include "UaSilenceWatch.h"

class QTimer;

using OpcUaEndpointDescription = OpcUaOwned<UA_EndpointDescription, UA_TYPES_ENDPOINTDESCRIPTION>;

// One endpoint offered by a server.
struct UaEndpoint
{
    QString securityPolicyUri;
    UA_MessageSecurityMode securityMode = UA_MESSAGESECURITYMODE_INVALID;
    std::shared_ptr<const OpcUaEndpointDescription> description;

    // The part of the policy URI after its last "#" (the whole URI when it has none).
    QString securityPolicyName() const;
};

// What a client needs for signed or encrypted channels: its own certificate and private
// key (DER or PEM bytes), the certificates it trusts, the intermediate certificates that
// may complete a chain to them (not trusted themselves) and the revocation lists of both.
struct UaSecurityFiles
{
    QByteArray certificate;
    QByteArray privateKey;
    QList<QByteArray> trustList;
    QList<QByteArray> revocationList;
    QList<QByteArray> issuerList;
    QList<QByteArray> issuerRevocationList;
};

class UaClientSession : public QObject
{
    Q_OBJECT
public:
    enum class State { Disconnected, Connecting, Connected, Closing };
    // Requests awaiting their answer at most; a read or write asked for beyond is answered
    // at once with BadTooManyOperations. The owner keeps well below it (one request per value
    // on its way, FlowLimits::peerQueueValues of them); this holds whatever it does.
    static constexpr size_t kMaxPendingRequests = 1024;

    explicit UaClientSession(QObject *parent = nullptr);
    ~UaClientSession() override;

    State state() const { return state_; }
    // A connect (its endpoint request included) or a close is under way: it ends by itself,
    // each of its steps waiting at most the request time-out, and tells how.
    bool inTransition() const
    {
        return phase_ == Phase::Probing || state_ == State::Connecting || state_ == State::Closing;
    }

    // Used by the next connectToEndpoint.
    void setApplicationUri(const QString &uri) { applicationUri_ = uri; }
    void setSessionTimeout(quint32 ms) { sessionTimeoutMs_ = ms; }
    // How long a request waits for its answer while connecting and closing, and each step
    // of a connect for the server (the library's default, 5000 ms, when 0). While the
    // session is up every request waits for its answer as long as the session lives.
    void setRequestTimeout(quint32 ms) { requestTimeoutMs_ = ms; }
    // How long a connected server may say nothing before its session is closed (from the
    // next session on; UaSilenceWatch::kLimitMs unless set).
    void setSilenceLimit(qint64 ms) { silence_ = UaSilenceWatch(ms); }
    void setUserNameAuthentication(const QString &user, const QString &password);
    // Enables the signed and encrypted security policies for sessions. The server's
    // certificate is checked against the trust list; with an empty trust list no session
    // is opened (connectError BadCertificateUntrusted).
    void setSecurity(const UaSecurityFiles &files) { security_ = files; securityEnabled_ = true; }
    // Authenticates the session with the certificate of setSecurity instead of anonymously.
    void setCertificateAuthentication() { certificateAuthentication_ = true; }

    // Starts an endpoint request to url; the answer is endpointsRequestFinished. False
    // when the library could not create a client (nothing is emitted then).
    bool requestEndpoints(const QString &url);
    // Opens a session on endpoint, reached through the URL of the last endpoint request.
    void connectToEndpoint(const UaEndpoint &endpoint);
    // Closes the session (Closing, then Disconnected) and drops a running endpoint request.
    void disconnectFromEndpoint();

    // Monitors the Value attribute of a node (publishing interval 1000 ms) while
    // connected, from the next connect on when not; updates arrive as valueUpdated with
    // key and the server's time of the value (see serverTime). False, with nothing
    // monitored, for a node id text that cannot be read.
    bool monitorValue(const QString &node_id_text, const QString &key);
    // Ends every monitoring; updates still under way are dropped.
    void clearMonitoring();

    // Reads the DataType attribute of a node; handler gets the status and, on success,
    // the data type's node id. The handler is dropped unrun if the session dies first.
    using DataTypeHandler = std::function<void(UA_StatusCode status, const UA_NodeId *data_type)>;
    void readDataType(const UA_NodeId &node, DataTypeHandler handler);
    // Reads the Value attribute of a node; handler gets the status (the value's own when it is
    // bad) and, when good, the value. Dropped unrun like readDataType's.
    using ValueHandler = std::function<void(UA_StatusCode status, const UA_Variant *value)>;
    void readValue(const UA_NodeId &node, ValueHandler handler);
    // Writes the Value attribute of a node; the outcome arrives as writeFinished: the
    // server's answer with the server's time of it (0 when it gave none), why the write was
    // not sent, or, with unanswered set, why the answer of a write sent will not come (the
    // library gave the request up, as when the channel closed under it): the server may have
    // applied it.
    void writeValue(const UA_NodeId &node, const UA_Variant &value, const QString &key);

    // Reads a node id in the standard text form ("ns=2;s=Pump", "i=2258", ...); false for
    // anything else (see parseStandardNodeId).
    static bool parseNodeId(const QString &text, OpcUaNodeId &node_id);

Q_SIGNALS:
    void stateChanged(UaClientSession::State state);
    void connected();
    void disconnected();
    void connectError(quint32 status);
    // The session that was up ended by itself (not closed by the owner nor for silence),
    // just before disconnected(): why (BadConnectionClosed when the library tells nothing).
    void sessionLost(quint32 status);
    void endpointsRequestFinished(const QList<UaEndpoint> &endpoints, quint32 status);
    // server_time: UA_DateTime of the server's clock, 0 when unknown.
    void valueUpdated(const QString &key, const QString &text, qint64 server_time = 0);
    void monitoringFailed(const QString &key, quint32 status);
    void writeFinished(const QString &key, quint32 status, bool unanswered, qint64 server_time = 0);
    // Something came from the connected server (at most once per iteration).
    void serverHeard();
    // The connected server said nothing for quiet_ms, the silence limit: its session is
    // being closed, Disconnected follows.
    void serverSilent(qint64 quiet_ms);

protected:
    bool event(QEvent *event) override;

private:
    enum class Phase { Idle, Probing, Session };
    struct Monitor
    {
        QString key;
        OpcUaNodeId node;
        bool requested = false;
    };
    using ResponseHandler = std::function<void(const void *response)>;

    struct ClientDeleter
    {
        void operator()(UA_Client *client) const;
    };

    UA_StatusCode createClient(bool session_only_channel, bool secured);
    UA_StatusCode configure(UA_ClientConfig &config, bool secured) const;
    UA_StatusCode installVerification(UA_CertificateVerification &verification) const;
    void dropClient();
    void iterate();
    void post(std::function<void()> event);
    void setState(State state);
    void onStateCallback(UA_SecureChannelState channel, UA_SessionState session, UA_StatusCode status);
    // Whether the library reopens a closed channel by itself (only while connecting).
    bool libraryReconnects() const;
    void stopLibraryReconnects();
    // From now on the library gives up no request for its age. A request it gives up on is
    // answered BadTimeout and forgotten; when the server's answer comes after all, its
    // request id is unknown, which the library takes for a failed security check
    // (BadSecurityChecksFailed) and closes the channel, ending the session and every request
    // under way with it. A server that is merely slow would so lose the whole session.
    void waitForEveryAnswer();
    void sendEndpointRequest();
    void finishProbe(QList<UaEndpoint> endpoints, UA_StatusCode status);
    void ensureSubscription();
    void deleteSubscription(UA_UInt32 id);
    void createMonitoredItem(quint64 handle);
    void onDataChange(quint64 handle, const UA_DataValue *value);
    quint64 remember(ResponseHandler handler);
    // Something came from the server now.
    void noteHeard();
    // Ends a connect step the server has not answered for the connect's request time-out:
    // the endpoint request with BadTimeout, the session's opening with connectError
    // (BadTimeout), then Disconnected.
    void watchConnect();
    // Asks a quiet server for its time, or closes the session of a silent one.
    void watchSilence();
    void askServerTime();

    static UaClientSession *sessionOf(UA_Client *client);
    // Removes and returns the handler of a finished request; empty when none waits.
    static ResponseHandler takeHandler(UA_Client *client, void *userdata);
    static void stateCallback(UA_Client *client, UA_SecureChannelState channel, UA_SessionState session,
                              UA_StatusCode status);
    static void serviceCallback(UA_Client *client, void *userdata, UA_UInt32 request_id, void *response);
    static void dataTypeCallback(UA_Client *client, void *userdata, UA_UInt32 request_id, UA_StatusCode status,
                                 UA_NodeId *data_type);
    static void valueCallback(UA_Client *client, void *userdata, UA_UInt32 request_id, UA_StatusCode status,
                              UA_DataValue *value);
    // Whether a read or write may be asked for now; if not, refused is posted with the status why.
    bool admitRequest(const std::function<void(UA_StatusCode)> &refused);
    static void dataChangeCallback(UA_Client *client, UA_UInt32 sub_id, void *sub_context, UA_UInt32 mon_id,
                                   void *mon_context, UA_DataValue *value);

    std::unique_ptr<UA_Client, ClientDeleter> client_;
    QTimer *iterateTimer_ = nullptr;
    State state_ = State::Disconnected;
    Phase phase_ = Phase::Idle;
    bool endpointRequestSent_ = false;
    bool closing_ = false; // set while the client is being deleted: callbacks are ignored
    QString url_;
    QString applicationUri_;
    quint32 sessionTimeoutMs_ = 0;
    quint32 requestTimeoutMs_ = 0;
    // The library's request time-out of the current client before the session was up; it
    // also bounds each step of a connect (see watchConnect).
    quint32 connectRequestTimeoutMs_ = 0;
    // When the connect under way last made a step (monotonic_).
    qint64 connectStepMs_ = 0;
    bool userNameAuthentication_ = false;
    QString user_;
    QString password_;
    UaSecurityFiles security_;
    bool securityEnabled_ = false;
    bool certificateAuthentication_ = false;

    std::vector<std::function<void()>> events_;
    quint64 nextToken_ = 0;
    std::map<quint64, ResponseHandler> pending_;
    std::map<quint64, Monitor> monitors_;
    UA_UInt32 subscriptionId_ = 0;
    bool subscriptionRequested_ = false;
    quint64 monitoringGeneration_ = 0;
    UaSilenceWatch silence_;
    QElapsedTimer monotonic_;
    bool heardPosted_ = false;
};
