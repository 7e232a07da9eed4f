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
// lost, and the values on their way are counted with its session. The first value of each
// node after the connection came up is the node's value when its monitoring began, which
// arose while the client was away or before it wrote the node since: it takes its place
// before the values buffered for the tag meanwhile (ProtocolBase::reportValueOfOutage) and
// before every value routed to it that its tag had not had yet (UaFirstValues), so it
// overtakes none of them, however late they come. A write that fails is counted as dropped;
// its event is logged when the failure differs from the last one logged since the session
// came up, so a server refusing every write logs it once.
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
    // The value of write is no longer on its way: delivered, or failed (with the event of the
    // failure, logged when it differs from the last one, and counted for reason).
    void finishWrite(quint64 write);
    void failWrite(quint64 write, DroppedValues::Reason reason, const QString &message, const QString &code,
                   const QString &details);
    // A value that is not sent: counted, its event logged as failWrite does.
    void refuseWrite(const QString &tag_name, DroppedValues::Reason reason, const QString &message,
                     const QString &code = QString(), const QString &details = QString());
    // The values on their way that will get no answer any more: those sent counted as lost
    // at most, the others for reason.
    void writeOffWrites(DroppedValues::Reason reason);
    bool isSessionConnected() const;

    QPointer<UaClientSession> ua_client_;
    qint64 silence_limit_ms_ = UaSilenceWatch::kLimitMs;
    // The values on their way to the server, by their number.
    UaWritesUnderWay *writes_ = nullptr;
    // Write failures (message and code) are logged once each per session.
    RepeatedEventThrottle write_failures_told_{RepeatedEventThrottle::kUntilReset};
    // Where the first value of each node since the connection came up takes its place.
    UaFirstValues first_values_;
};
