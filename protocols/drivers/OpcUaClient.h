// The OPC_UA_CLIENT connection type: one client session to one OPC UA server endpoint.
// Every tag names a server node by the node id text of its option "Variable"; while
// connected the Value attribute of each node is monitored and every reported value
// becomes the tag's value, and a value routed to a tag is written to its node's Value
// attribute, converted for the node's data type (UaValueConversion); a text the
// node's type cannot hold is refused and counted (invalid_value), the node left as it was.
// Values on their way to the server (their data type read or their write unanswered) are
// held to a window paced by the server's answers (UaWritesUnderWay), at most
// FlowLimits::peerQueueValues; routed values wait in the inbox beyond, so a slow server
// holds the source back. A value on its way longer than the request time-out is given up:
// counted as lost at most when its write was sent (the server may still apply it), as timed
// out when not (it never will be sent); it keeps its place in the window until the server
// answers, as it still waits in the server. That time-out runs only while the server
// speaks: a server that says nothing for the silence limit (UaSilenceWatch) is taken for
// lost. A session's end (lost, or closed) ends what was on its way in it, and so does a read
// or write that failed because the channel or the session is gone (UaWriteFailure), whatever
// status came: such a value waits for the end, and a session the server no longer knows is
// closed. While the connection keeps values while disconnected, they are kept for the next
// session (UaUnsettledWrites): written again in their order, ahead of what was buffered
// meanwhile, unless the node's value read in that session shows the server applied them.
// Else they count as lost (not sent, or surely not applied) or lost at most (sent, the
// answer lost). Only the server's refusal of a value counts as refused. The first value of each
// node after the connection came up is the node's value when its monitoring began, which
// arose while the client was away or before it wrote the node since: it takes its place
// before the values buffered for the tag meanwhile (ProtocolBase::reportValueOfOutage) and
// before every value routed to it that its tag had not had yet (UaFirstValues), so it
// overtakes none of them, however late they come. A write that fails is counted as dropped;
// its event is logged when the failure differs from the last one logged since the session
// came up, so a server refusing every write logs it once. A connect or a close under way is
// let end by itself; a connect asked for meanwhile follows it.
// Thread: the object, its UaClientSession and every handler of the session's results
// live on the connection's worker thread; the session never blocks that thread. The
// static helpers are pure and may be called from any thread.
#pragma once

#include <QPointer>
#include <functional>

#include "OpcUaOwned.h"
#include "ProtocolBase.h"
#include "UaClientSession.h"
#include "UaFirstValues.h"
#include "UaUnsettledWrites.h"
#include "UaWritesUnderWay.h"

enum class OpcUaAuthKind { Anonymous = 0, UserNamePassword = 1, Certificate = 2 };

class OpcUaClient : public ProtocolBase
{
    Q_OBJECT
public:
    static constexpr ProtocolType kType = 8;
    // How long a value may be on its way to the server: the library's default request
    // time-out, which the session applies while connecting and closing.
    static constexpr int kRequestTimeoutMs = 5000;

    OpcUaClient(const ProtocolData &data, QObject *parent);
    ~OpcUaClient() override;

    // Seam for tests: the request time-out from the next connect on; object's thread.
    void setRequestTimeout(int ms);
    // Seam for tests: the silence limit from the next connect on; object's thread.
    void setSilenceLimit(qint64 ms) { silence_limit_ms_ = ms; }
    // Seam for tests: the clock the writes waiting for their echoes are timed by
    // (ValueOrder::setClock); object's thread, before the connect.
    void setEchoClock(std::function<qint64()> now) { valueOrder().setClock(std::move(now)); }

    static OpcUaAuthKind authTypeFromText(const QString &text);
    // "None" or "" -> None, "Sign", "SignAndEncrypt"; anything else -> Invalid (no
    // endpoint has it).
    static UA_MessageSecurityMode securityModeFromText(const QString &text);
    // Index of the first endpoint whose policy name and mode match exactly; -1 when none.
    static int selectEndpoint(const QList<UaEndpoint> &endpoints, const QString &policy_name,
                              UA_MessageSecurityMode mode);
    // Why a password login on this endpoint would send the password in clear, or empty
    // when it travels encrypted: on a signed channel the channel encrypts it; on a None
    // channel only a user-name token policy that names a security policy encrypts it
    // (with the server's certificate). The first user-name token policy counts, as it is
    // the one a session logs in with.
    static QString clearPasswordReason(const UaEndpoint &endpoint);
    // Name of a built-in data type ("Int32", "String", ...); empty for any other node id.
    static QString dataTypeName(const UA_NodeId &data_type);
    // Copies a folder tree; false at the first entry that cannot be copied.
    static bool copyDirectoryRecursively(const QString &source, const QString &target);

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    // The password and "user:password", whatever the authentication chosen.
    QStringList secrets() const override;
    bool peerQueueFull() const override;
    qint64 peerQueueLength() const override;
    bool beginSettle() override;
    qint64 discardPeerQueue() override;

private Q_SLOTS:
    void ProtocolDataChanged();
    void Connected();
    void Disconnected();
    void HandleError(quint32 status);
    void ReadValue(const QString &holder, const QString &value, qint64 server_time);
    void EndpointsRequestFinished(const QList<UaEndpoint> &endpoints, quint32 status_code);

private:
    bool setupClient();
    bool setupPki();
    // Hands the client certificate, its key and the trust and revocation lists to the
    // session; false when the certificate or the key cannot be read.
    bool loadSecurityFiles();
    void writeConverted(quint64 write, const QString &node_text, const QString &value, const OpcUaNodeId &node,
                        UA_StatusCode status, const UA_NodeId *data_type);
    void WriteFinished(const QString &key, quint32 status, bool unanswered, qint64 server_time);
    // A value on its way longer than the request time-out: counted and logged.
    void writeExpired(const UaWritesUnderWay::Write &value);
    // The type read or the write of write failed because the session went away (not_applied:
    // surely not applied): the value waits for the session's end (sessionEnded).
    void loseWrite(quint64 write, UA_StatusCode status, bool not_applied);
    // A request failed with status because the session is gone: a session still up is closed.
    void loseSession(UA_StatusCode status);
    // The session ended: the values on their way are kept for the next session when the
    // connection buffers (UaUnsettledWrites; back in front of the buffer at once unless some
    // are in doubt), else counted as lost (not sent) or lost at most (sent).
    void sessionEnded();
    // The session is up with values in doubt: their nodes are read before anything else.
    void settleUnsettled();
    void nodeValueRead(quint64 round, const QString &node, UA_StatusCode status, const UA_Variant *value);
    // Everything is settled: the connection is up (monitoring, the buffer's replay).
    void sessionReady();
    // Puts values not applied back in front of the buffer, in their order.
    void putBack(std::vector<UaUnsettledWrites::Write> writes);
    // Lets go of the values kept for the next session, counted for reason (lost at most when in doubt).
    void letGoUnsettled(DroppedValues::Reason reason);
    void countLetGo(const QString &tag, bool in_doubt, DroppedValues::Reason reason);
    // A stop waits for the values awaited: the last one is no longer.
    void checkSettled();
    // The value of write is no longer on its way: delivered, or failed (with the event of the
    // failure, logged when it differs from the last one, and counted for reason).
    void finishWrite(quint64 write);
    void failWrite(quint64 write, DroppedValues::Reason reason, const QString &message, const QString &code,
                   const QString &details);
    // A value that is not sent: counted, its event logged as failWrite does.
    void refuseWrite(const QString &tag_name, DroppedValues::Reason reason, const QString &message,
                     const QString &code = QString(), const QString &details = QString());
    bool isSessionConnected() const;

    QPointer<UaClientSession> ua_client_;
    qint64 silence_limit_ms_ = UaSilenceWatch::kLimitMs;
    // The values on their way to the server, by their number.
    UaWritesUnderWay *writes_ = nullptr;
    // A connect was asked for while the session was on its way up or down: made once it is down.
    bool connect_when_down_ = false;
    // The settings' number (each change counts) and that of the ones the session was made with.
    quint64 settings_serial_ = 0;
    quint64 session_settings_ = 0;
    // What the last session left on its way, for the next one to settle.
    UaUnsettledWrites unsettled_;
    // The reads that settle them: their round (an answer of an older one finds nothing) and
    // how many are still unanswered.
    quint64 settle_round_ = 0;
    int settle_reads_ = 0;
    // Write failures (message and code) are logged once each per session.
    RepeatedEventThrottle write_failures_told_{RepeatedEventThrottle::kUntilReset};
    // Where the first value of each node since the connection came up takes its place.
    UaFirstValues first_values_;
};
