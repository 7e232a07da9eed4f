/*
 * Drives an OPC UA server through a UaClientSession. It connects by fetching the endpoints first,
 * then picks the one matching the configured policy and mode. It monitors each tag's node, and
 * writes a value by reading the node's data type, converting the text to it and sending it. Writes
 * under way live in writes_, keyed by a number that travels with the request and comes back with
 * its answer. When a session ends, writes with an unknown outcome move to unsettled_; the next
 * session reads their nodes before monitoring anything, and what was not applied goes back ahead
 * of the disconnected buffer. settle_round_ and settings_serial_ let late callbacks tell that they
 * belong to an older round or older settings.
 */
#include "OpcUaClient.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QUrl>

#include "OpcUaText.h"
#include "PeerText.h"
#include "UaValueConversion.h"
#include "UaWriteFailure.h"

Q_DECLARE_LOGGING_CATEGORY(lcUaClient)

namespace {
const QString kIcon = QStringLiteral("qrc:/images/images/opc_ua.png");
const QString kVariable = QStringLiteral("Variable");

// The comma operator makes the registration yield a bool, so it runs at static initialisation.
const bool registerOpcUaClientType =
    (ProtocolIf::RegisterProtocol(QStringLiteral("OPC_UA_CLIENT"), OpcUaClient::kType,
                                  [](const ProtocolData &data, QObject *parent) -> ProtocolIf * {
                                      return new OpcUaClient(data, parent);
                                  }),
     true);

QString statusNumber(UA_StatusCode status)
{
    return QString::number(quint32(status));
}

QString pkiFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/pki");
}
} // namespace

OpcUaClient::OpcUaClient(const ProtocolData &initial, QObject *parent)
    : ProtocolBase(initial, parent, PeerEcho::AsReading)
{
    // Naming the registration here marks it as used.
    Q_UNUSED(registerOpcUaClientType);
    // Defaults fill in only the keys the settings lack, so a saved choice is never overwritten.
    const std::pair<QString, QVariant> defaults[] = {
        {QStringLiteral("SecurityPolicy"), QStringLiteral("None")},
        {QStringLiteral("SecurityMode"), QStringLiteral("None")},
        {QStringLiteral("AuthType"), QStringLiteral("Anonymous")},
        {QStringLiteral("Timeout"), 60000},
    };
    for (const auto &[key, value] : defaults) {
        if (!data.customData.contains(key))
            data.SetCustomValue(key, value);
    }
    data.type = kType;
    data.icon = kIcon;
    // Qt runs the two handlers in the order they were connected: the tags are monitored again
    // before the lambda below lets the writes go.
    connect(this, &ProtocolBase::ProtocolDataChanged, this, &OpcUaClient::ProtocolDataChanged);
    // New settings: the values on their way were meant for the old ones, as the buffer's were.
    connect(this, &ProtocolBase::ProtocolDataChanged, this, [this] {
        // Bumping the serial makes a session built with the older settings no longer count as
        // current in ConnectToPeer.
        ++settings_serial_;
        for (const UaWritesUnderWay::Write &value : writes_->letGo())
            countLetGo(value.tag, value.inDoubt(), DroppedValues::Reason::Reconfigured);
        letGoUnsettled(DroppedValues::Reason::Reconfigured);
        // A session still up was settling them (a connection that was up is closed by now):
        // it was made with the old settings.
        if (isSessionConnected())
            ua_client_->disconnectFromEndpoint();
    });
    // Builds writes_, which must exist before any session is set up, since setupClient reads its
    // time-out.
    setRequestTimeout(kRequestTimeoutMs);
}

void OpcUaClient::setRequestTimeout(int ms)
{
    // The tracker is replaced whole, and its expired signal is connected again.
    delete writes_;
    writes_ = new UaWritesUnderWay(ms, this);
    connect(writes_, &UaWritesUnderWay::expired, this, &OpcUaClient::writeExpired);
}

OpcUaClient::~OpcUaClient()
{
    if (ua_client_) {
        // Its signals are cut first, so deleting it reports nothing back to an object being
        // destroyed.
        ua_client_->disconnect(this);
        delete ua_client_.data();
    }
}

// ---- pure helpers --------------------------------------------------------------------

OpcUaAuthKind OpcUaClient::authTypeFromText(const QString &text)
{
    // Any other text, empty included, means Anonymous.
    if (text == QLatin1String("Certificate"))
        return OpcUaAuthKind::Certificate;
    if (text == QLatin1String("Username & Password"))
        return OpcUaAuthKind::UserNamePassword;
    return OpcUaAuthKind::Anonymous;
}

UA_MessageSecurityMode OpcUaClient::securityModeFromText(const QString &text)
{
    if (text.isEmpty() || text == QLatin1String("None"))
        return UA_MESSAGESECURITYMODE_NONE;
    if (text == QLatin1String("Sign"))
        return UA_MESSAGESECURITYMODE_SIGN;
    if (text == QLatin1String("SignAndEncrypt"))
        return UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    // An unknown mode text gives INVALID rather than falling back to a default.
    return UA_MESSAGESECURITYMODE_INVALID;
}

int OpcUaClient::selectEndpoint(const QList<UaEndpoint> &endpoints, const QString &policy_name,
                                UA_MessageSecurityMode mode)
{
    // The first endpoint with both the policy name and the mode wins; -1 when there is none.
    for (qsizetype i = 0; i < endpoints.size(); ++i) {
        if (endpoints.at(i).securityPolicyName() == policy_name && endpoints.at(i).securityMode == mode)
            return int(i);
    }
    return -1;
}

QString OpcUaClient::clearPasswordReason(const UaEndpoint &endpoint)
{
    // A signed or encrypted channel protects the password, so any mode but None needs no reason.
    if (endpoint.securityMode != UA_MESSAGESECURITYMODE_NONE)
        return QString();
    const UA_EndpointDescription *description = endpoint.description ? endpoint.description->get() : nullptr;
    const UA_UserTokenPolicy *policy = nullptr;
    // Only the first user-name token policy is looked at.
    for (size_t i = 0; description && i < description->userIdentityTokensSize; ++i) {
        if (description->userIdentityTokens[i].tokenType == UA_USERTOKENTYPE_USERNAME) {
            policy = &description->userIdentityTokens[i];
            break;
        }
    }
    if (!policy)
        return QStringLiteral("security mode None and no user name token policy");
    const QString uri = QString::fromUtf8(reinterpret_cast<const char *>(policy->securityPolicyUri.data),
                                          qsizetype(policy->securityPolicyUri.length));
    // With mode None, the password is protected only when the token policy names a security policy
    // other than None.
    if (uri.isEmpty() || uri == QLatin1String("http://opcfoundation.org/UA/SecurityPolicy#None"))
        return QStringLiteral("security mode None and user token policy %1")
            .arg(uri.isEmpty() ? QStringLiteral("empty") : QStringLiteral("None"));
    return QString();
}

QString OpcUaClient::dataTypeName(const UA_NodeId &data_type)
{
    const UA_DataType *type = UA_findDataType(&data_type);
    return type && type->typeName ? QString::fromUtf8(type->typeName) : QString();
}

bool OpcUaClient::copyDirectoryRecursively(const QString &source, const QString &target)
{
    // The target is made first, so an empty source still gives a folder.
    if (!QDir().mkpath(target))
        return false;
    const QFileInfoList entries =
        QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString to = QDir(target).filePath(entry.fileName());
        // Copying stops at the first failed entry and keeps what was already copied. QFile::copy
        // does not overwrite an existing file.
        const bool ok = entry.isDir() ? copyDirectoryRecursively(entry.absoluteFilePath(), to)
                                      : QFile::copy(entry.absoluteFilePath(), to);
        if (!ok)
            return false;
    }
    return true;
}

// ---- connect and disconnect ----------------------------------------------------------

bool OpcUaClient::isSessionConnected() const
{
    // A session that is connecting or closing counts as not connected.
    return ua_client_ && ua_client_->state() == UaClientSession::State::Connected;
}

void OpcUaClient::ConnectToPeer()
{
    if (isSessionConnected())
        return;
    // A transition under way is left alone when it is a close, or a connect with the current
    // settings. A connect made with older settings is replaced at once.
    if (ua_client_ && ua_client_->inTransition()
        && (ua_client_->state() == UaClientSession::State::Closing || session_settings_ == settings_serial_)) {
        // Left to end by itself: a client deleted in the middle of a connect or a close may
        // hold the thread in the library, and a connect that takes longer than the pause
        // between two attempts would never be let finish. Another connect follows its end
        // unless it came up.
        connect_when_down_ = true;
        return;
    }
    setupClient();
}

void OpcUaClient::DisconnectFromPeer()
{
    // Cancels any reconnect that ConnectToPeer promised.
    connect_when_down_ = false;
    if (ua_client_)
        ua_client_->disconnectFromEndpoint();
}

bool OpcUaClient::setupClient()
{
    // The old session is cut off from this object before it is deleted, so its last signals reach
    // nothing.
    if (ua_client_) {
        ua_client_->disconnect(this);
        delete ua_client_.data();
    }
    // Run by hand because the deleted session sends no disconnected: its writes move to unsettled_
    // or are counted as dropped.
    sessionEnded();
    auto *client = new UaClientSession(this);
    ua_client_ = client;
    // Records which settings this session was made with, for ConnectToPeer.
    session_settings_ = settings_serial_;
    client->setRequestTimeout(quint32(writes_->requestTimeoutMs()));
    client->setSilenceLimit(silence_limit_ms_);
    connect(client, &UaClientSession::connected, this, &OpcUaClient::Connected);
    connect(client, &UaClientSession::disconnected, this, &OpcUaClient::Disconnected);
    connect(client, &UaClientSession::connectError, this, &OpcUaClient::HandleError);
    // Logged before the loss is reported: the line is the cause the user is told.
    connect(client, &UaClientSession::sessionLost, this, &OpcUaClient::HandleError);
    connect(client, &UaClientSession::endpointsRequestFinished, this, &OpcUaClient::EndpointsRequestFinished);
    connect(client, &UaClientSession::valueUpdated, this, &OpcUaClient::ReadValue);
    // A monitoring failure is only logged, with the tag's node.
    connect(client, &UaClientSession::monitoringFailed, this, [this](const QString &tag_name, quint32 status) {
        const QString node = data.GetTag(tag_name).customData.value(kVariable).toString();
        logEvent(QStringLiteral("Monitoring failed"), statusNumber(status),
                 QStringLiteral("tag=%1 node=%2 status=%3").arg(tag_name, node, statusCodeText(status)));
    });
    connect(client, &UaClientSession::writeFinished, this, &OpcUaClient::WriteFinished);
    connect(client, &UaClientSession::serverHeard, this, [this] {
        writes_->heard();
        valueOrder().peerHeard();
    });
    connect(client, &UaClientSession::serverSilent, this, [this](qint64 quiet_ms) {
        logEvent(QStringLiteral("OPC UA server not answering"), statusNumber(UA_STATUSCODE_BADTIMEOUT),
                 QStringLiteral("nothing received for %1 ms; the session is closed").arg(quiet_ms));
    });

    switch (authTypeFromText(setting(QStringLiteral("AuthType")).toString())) {
    case OpcUaAuthKind::UserNamePassword:
        // setupPki configures ua_client_, so it runs only after the new client is stored.
        if (!setupPki())
            return false;
        client->setUserNameAuthentication(setting(QStringLiteral("User")).toString(),
                                          setting(QStringLiteral("Pass")).toString());
        // Optional here: the password needs an encrypted channel, which needs them.
        loadSecurityFiles();
        break;
    case OpcUaAuthKind::Certificate:
        if (!setupPki())
            return false;
        // Certificate login cannot go on without the files, unlike user-name login.
        if (!loadSecurityFiles()) {
            const QString details = QStringLiteral("certificate=%1 key=%2")
                                        .arg(setting(QStringLiteral("CertificatePath")).toString(),
                                             setting(QStringLiteral("KeyPath")).toString());
            logEvent(QStringLiteral("Could not load client certificate"), QString(), details);
            return false;
        }
        client->setCertificateAuthentication();
        break;
    case OpcUaAuthKind::Anonymous:
        break;
    }

    // fromUserInput accepts a bare host or a full URL. The endpoint list is fetched first, and the
    // connect follows in EndpointsRequestFinished.
    const QUrl url = QUrl::fromUserInput(setting(QStringLiteral("Ip")).toString());
    if (!client->requestEndpoints(url.toString())) {
        logEvent(QStringLiteral("Failed to create OPC UA client backend"));
        return false;
    }
    return true;
}

namespace {
QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An empty path or an unreadable file gives empty bytes, which callers take as missing.
    return !path.isEmpty() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> readFolder(const QString &path)
{
    QList<QByteArray> files;
    // Reads files only, in name order, and skips empty ones.
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QByteArray bytes = readFile(entry.absoluteFilePath());
        if (!bytes.isEmpty())
            files.append(bytes);
    }
    return files;
}
} // namespace

bool OpcUaClient::loadSecurityFiles()
{
    UaSecurityFiles files;
    files.certificate = readFile(setting(QStringLiteral("CertificatePath")).toString());
    files.privateKey = readFile(setting(QStringLiteral("KeyPath")).toString());
    // The certificate and the key are both required; the lists may be empty.
    if (files.certificate.isEmpty() || files.privateKey.isEmpty())
        return false;
    const QString folder = pkiFolder();
    const auto listDir = [&](const char *key, const char *local) {
        // When its setting is absent, each list folder defaults to a subfolder of the pki folder.
        return readFolder(setting(QLatin1String(key), folder + QLatin1String(local)).toString());
    };
    files.trustList = listDir("TrustListDir", "/trusted/certs");
    files.revocationList = listDir("RevocationListDir", "/trusted/crl");
    files.issuerList = listDir("IssuerListDir", "/issuers/certs");
    files.issuerRevocationList = listDir("IssuerRevocationListDir", "/issuers/crl");
    ua_client_->setSecurity(files);
    return true;
}

bool OpcUaClient::setupPki()
{
    ua_client_->setApplicationUri(QStringLiteral("urn:%1:Quenderfall:%2")
                                      .arg(setting(QStringLiteral("Ip")).toString(),
                                           setting(QStringLiteral("Uri")).toString()));
    ua_client_->setSessionTimeout(setting(QStringLiteral("Timeout")).toUInt());
    const QString folder = pkiFolder();
    // The bundled pki tree is copied only when the folder does not exist yet; an existing folder
    // is kept as it is.
    if (!QDir(folder).exists() && !copyDirectoryRecursively(QStringLiteral(":/pki"), folder)) {
        logEvent(QStringLiteral("Could not set up directory %1!").arg(folder));
        return false;
    }
    // These two folders are made even when the tree was already there.
    for (const QString &dir : {QStringLiteral("/issuers/certs"), QStringLiteral("/issuers/crl")}) {
        if (!QDir().mkpath(folder + dir)) {
            logEvent(QStringLiteral("Could not create directory %1!").arg(folder + dir));
            return false;
        }
    }
    return true;
}

void OpcUaClient::EndpointsRequestFinished(const QList<UaEndpoint> &endpoints, quint32 status_code)
{
    // A failed endpoint request is only logged; nothing here starts another attempt.
    if (status_code != UA_STATUSCODE_GOOD) {
        logEvent(QStringLiteral("Failed to fetch endpoints"), statusNumber(status_code),
                 QStringLiteral("OPC UA endpoint request failed"));
        return;
    }
    const UA_MessageSecurityMode mode = securityModeFromText(setting(QStringLiteral("SecurityMode")).toString());
    const int index = selectEndpoint(endpoints, setting(QStringLiteral("SecurityPolicy")).toString(), mode);
    if (index < 0) {
        logEvent(QStringLiteral("No matching endpoint found"), QString(),
                 QStringLiteral("OPC UA endpoint selection failed"));
        return;
    }
    const UaEndpoint &endpoint = endpoints.at(index);
    if (authTypeFromText(setting(QStringLiteral("AuthType")).toString()) == OpcUaAuthKind::UserNamePassword) {
        // A password is only sent when the channel or its token policy encrypts it.
        const QString reason = clearPasswordReason(endpoint);
        if (!reason.isEmpty()) {
            logEvent(QStringLiteral("Password login refused: the password would travel in clear"),
                     statusNumber(UA_STATUSCODE_BADSECURITYMODEINSUFFICIENT),
                     QStringLiteral("%1 (%2)").arg(reason, statusCodeText(UA_STATUSCODE_BADSECURITYMODEINSUFFICIENT)));
            return;
        }
    }
    // The security files and authentication were set on this client in setupClient, before this
    // connect.
    ua_client_->connectToEndpoint(endpoint);
}

void OpcUaClient::Connected()
{
    // The promised reconnect is no longer needed.
    connect_when_down_ = false;
    // With writes in doubt from the last session, the session is readied only after their nodes
    // have been read back.
    if (unsettled_.inDoubt()) {
        settleUnsettled();
        return;
    }
    sessionReady();
}

void OpcUaClient::sessionReady()
{
    // A new session may log each kind of write failure once again.
    write_failures_told_.resetAll();
    writes_->restart(flowLimits().peerQueueValues);
    // Before the buffer's replay: each node's first value arose before the values replayed.
    first_values_.clear();
    // Each tag's first value is tied to the newest origin known so far, for reportValueOfOutage.
    for (auto it = data.tags.keyBegin(); it != data.tags.keyEnd(); ++it)
        first_values_.asking(*it, valueOrder().newestOrigin(*it));
    reportConnected();
    // Monitoring is set up here by the same routine that a settings change runs.
    ProtocolDataChanged();
}

void OpcUaClient::Disconnected()
{
    // sessionEnded runs before reportConnectionLost, so the writes are back in the buffer or
    // counted first.
    sessionEnded();
    reportConnectionLost();
    if (connect_when_down_) {
        // Not from inside the session's signal: the connect replaces the session. A disconnect
        // asked for meanwhile calls it off.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // exchange clears the flag so that only one connect follows; a connection already
                // back needs none.
                if (std::exchange(connect_when_down_, false) && data.status != ConnectionState::Connected)
                    connectIfSettingsValid();
            },
            Qt::QueuedConnection);
    }
}

void OpcUaClient::sessionEnded()
{
    // What the session was settling is left for the next one.
    ++settle_round_;
    // Its requests ended with it, unanswered.
    const bool keep = bufferWhileDisconnected();
    // When nothing is buffered, or the tag has a script, a value is counted as dropped:
    // Unconfirmed if in doubt, else PeerLost.
    for (UaWritesUnderWay::Write &value : writes_->letGo()) {
        // The buffer holds values before their tag's script, which would run on them again.
        if (!keep || data.GetTag(value.tag).scriptConfigured) {
            countLetGo(value.tag, value.inDoubt(), DroppedValues::Reason::PeerLost);
            continue;
        }
        unsettled_.add(std::move(value));
    }
    // Back in front of the buffer now, unless the next session must tell what the server applied.
    if (!unsettled_.inDoubt())
        putBack(unsettled_.takeAll());
}

void OpcUaClient::settleUnsettled()
{
    // Nothing is monitored before they are settled: the nodes' first values must not come
    // before the values written again, which they overtake none of.
    ua_client_->clearMonitoring();
    // A new round makes any earlier settle reads be ignored when they return.
    const quint64 round = ++settle_round_;
    const QStringList nodes = unsettled_.nodesInDoubt();
    // Counts the reads still out; the last one to return ends the settling.
    settle_reads_ = int(nodes.size());
    for (const QString &node_text : nodes) {
        // The node is held in a shared pointer captured by the callback, so it outlives this loop.
        auto node = std::make_shared<OpcUaNodeId>();
        UaClientSession::parseNodeId(node_text, *node); // read before it was written
        ua_client_->readValue(**node, [this, round, node_text, node](UA_StatusCode status, const UA_Variant *value) {
            nodeValueRead(round, node_text, status, value);
        });
    }
}

void OpcUaClient::nodeValueRead(quint64 round, const QString &node, UA_StatusCode status, const UA_Variant *value)
{
    if (round != settle_round_)
        return; // the session ended meanwhile, or the values were let go
    if (status == UA_STATUSCODE_GOOD) {
        std::vector<UaUnsettledWrites::Write> untold;
        // nodeHolds compares the node's value with the values in doubt. untold lists those it
        // cannot decide, and each is counted as Unconfirmed.
        const qsizetype applied = unsettled_.nodeHolds(node, *value, &untold);
        qCDebug(lcUaClient).noquote() << data.name << "node" << node << "took" << applied
                                      << "of the values whose answers went with the last session";
        // Whether the server applied them cannot be told by the node's value.
        for (const UaUnsettledWrites::Write &write : untold)
            dropValues(DroppedValues::Reason::Unconfirmed, 1, write.tag);
    } else if (UaWriteFailure::ofTypeRead(status, isSessionConnected()) == UaWriteFailure::Cause::SessionGone) {
        // Settled in the next session.
        loseSession(status);
        return;
    } else {
        // Whether the server applied them cannot be told.
        for (const UaUnsettledWrites::Write &write : unsettled_.nodeUnknown(node))
            dropValues(DroppedValues::Reason::Unconfirmed, 1, write.tag);
    }
    // Only the last read of the round puts the rest back and readies the session.
    if (--settle_reads_ > 0)
        return;
    putBack(unsettled_.takeAll());
    sessionReady();
}

void OpcUaClient::putBack(std::vector<UaUnsettledWrites::Write> writes)
{
    std::deque<PendingPublish> again;
    for (UaUnsettledWrites::Write &write : writes) {
        // Not applied: no reading of the node will show it.
        writeLost(write.tag, write.value);
        // putAhead sends them before the values buffered after them.
        again.push_back(PendingPublish{write.tag, write.value, QVariantMap(), write.provenance});
    }
    disconnectedBuffer().putAhead(std::move(again));
}

void OpcUaClient::letGoUnsettled(DroppedValues::Reason reason)
{
    // Ends any settle reads in flight.
    ++settle_round_;
    for (const UaUnsettledWrites::Write &write : unsettled_.takeAll())
        countLetGo(write.tag, write.inDoubt(), reason);
}

void OpcUaClient::countLetGo(const QString &tag, bool in_doubt, DroppedValues::Reason reason)
{
    // The server may have applied one in doubt: lost at most.
    dropValues(in_doubt ? DroppedValues::Reason::Unconfirmed : reason, 1, tag);
}

void OpcUaClient::loseSession(UA_StatusCode status)
{
    if (!isSessionConnected())
        return; // its loss is under way
    // The server no longer knows the session: its end hands back what is on its way, and the
    // base connects again.
    HandleError(status);
    ua_client_->disconnectFromEndpoint();
}

void OpcUaClient::HandleError(quint32 status)
{
    logEvent(QStringLiteral("OPC UA connection error"), statusNumber(status), statusCodeText(status));
}

// ---- values --------------------------------------------------------------------------

void OpcUaClient::ProtocolDataChanged()
{
    // sessionReady calls this again after reportConnected, so a change made while disconnected
    // applies at the next session.
    if (data.status == ConnectionState::Disconnected)
        return;
    data.modified = false;
    if (ua_client_)
        ua_client_->clearMonitoring();
    for (auto it = data.tags.cbegin(); it != data.tags.cend(); ++it) {
        // Monitoring is cleared and rebuilt for every tag. A node that cannot be monitored is only
        // warned of.
        if (!ua_client_ || !ua_client_->monitorValue(it->customData.value(kVariable).toString(), it.key()))
            qCWarning(lcUaClient).noquote() << "Node not found:" << it.key();
    }
}

void OpcUaClient::ReadValue(const QString &holder, const QString &value, qint64 server_time)
{
    // Values for tags removed since monitoring began are ignored.
    if (!data.tags.contains(holder))
        return;
    // When first_values_ gives an origin for this value, it goes through reportValueOfOutage with
    // that origin; otherwise the tag is updated as usual.
    if (const std::optional<quint64> arose = first_values_.take(holder, server_time))
        reportValueOfOutage(value, data.TagAt(holder), server_time, *arose);
    else
        UpdateTagValueAt(value, data.TagAt(holder), server_time);
}

void OpcUaClient::WriteValue(const QString &tag_name, const QString &value)
{
    const QString node_text = data.GetTag(tag_name).customData.value(kVariable).toString();
    if (ua_client_ && ua_client_->state() == UaClientSession::State::Closing) {
        // The session is closing, its end not reported yet: the value waits for it, unsent.
        writes_->markLost(writes_->take(tag_name, valueOrder().writeCount(), node_text, value, writing()), true);
        return;
    }
    if (!isSessionConnected()) {
        refuseWrite(tag_name, DroppedValues::Reason::NotConnected,
                    QStringLiteral("Write failed: OPC UA client not connected"));
        return;
    }
    auto node = std::make_shared<OpcUaNodeId>();
    if (!UaClientSession::parseNodeId(node_text, *node)) {
        refuseWrite(tag_name, DroppedValues::Reason::NoTarget, QStringLiteral("Write failed: node not found"),
                    QString(), QStringLiteral("tag=%1 node=%2").arg(tag_name, node_text));
        return;
    }
    first_values_.written(tag_name, writing().origin);
    // The write's number keys everything that follows: the type read, the write request and its
    // answer.
    const quint64 write = writes_->take(tag_name, valueOrder().writeCount(), node_text, value, writing());
    // The handler lives in the session, which this object owns: it dies with both.
    ua_client_->readDataType(**node, [this, write, value, node, node_text](UA_StatusCode status,
                                                                           const UA_NodeId *data_type) {
        writeConverted(write, node_text, value, *node, status, data_type);
    });
}

void OpcUaClient::writeConverted(quint64 write, const QString &node_text, const QString &value,
                                 const OpcUaNodeId &node, UA_StatusCode status, const UA_NodeId *data_type)
{
    // The write may have been let go or finished while the type read ran.
    const std::optional<UaWritesUnderWay::Write> pending = writes_->find(write);
    if (!pending)
        return; // written off meanwhile
    if (pending->expired) {
        // Given up at the time-out and counted as never sent: so it stays.
        finishWrite(write);
        return;
    }
    const QString tag_name = pending->tag;
    if (status != UA_STATUSCODE_GOOD) {
        // A type read that failed because the session went counts as a write never sent.
        if (UaWriteFailure::ofTypeRead(status, isSessionConnected()) == UaWriteFailure::Cause::SessionGone) {
            // Nothing was sent: the session's end hands it back.
            loseWrite(write, status, true);
            return;
        }
        // The server has no type for the node (an unknown node, one it may not be read).
        failWrite(write, DroppedValues::Reason::PeerRefused, QStringLiteral("Write failed: data type read failed"),
                  statusNumber(status),
                  QStringLiteral("tag=%1 node=%2 status=%3").arg(tag_name, node_text, statusCodeText(status)));
        return;
    }
    const QString type_name = data_type ? dataTypeName(*data_type) : QString();
    const UA_DataType *type = data_type ? UA_findDataType(data_type) : nullptr;
    OpcUaVariant converted;
    // Invalid and Unsupported both count as an invalid value; only Converted goes on.
    switch (UaValueConversion::convert(value, type, converted)) {
    case UaValueConversion::Outcome::Converted:
        break;
    case UaValueConversion::Outcome::Invalid:
        // Never write a value the text does not stand for: the node stays as it is.
        failWrite(write, DroppedValues::Reason::InvalidValue,
                  QStringLiteral("Write failed: value not valid for the OPC UA data type"), QString(),
                  QStringLiteral("tag=%1 node=%2 type=%3").arg(tag_name, node_text, type_name));
        return;
    case UaValueConversion::Outcome::Unsupported:
        failWrite(write, DroppedValues::Reason::InvalidValue, QStringLiteral("Write failed: unsupported OPC UA data type"),
                  QString(), QStringLiteral("tag=%1 type=%2").arg(tag_name, type_name));
        return;
    }
    // ua_client_ may be null by the time the type read returns.
    if (!ua_client_) {
        failWrite(write, DroppedValues::Reason::PeerLost, QStringLiteral("Write failed: OPC UA client not connected"),
                  QString(), QString());
        return;
    }
    // The session's key of the write is its number: the answer finds the value by it.
    auto sent = std::make_shared<OpcUaVariant>(std::move(converted));
    writes_->markSent(write, sent);
    ua_client_->writeValue(*node, **sent, QString::number(write));
}

void OpcUaClient::WriteFinished(const QString &key, quint32 status, bool unanswered, qint64 server_time)
{
    // The key is the write number given to writeValue; a key that does not parse gives 0.
    const quint64 write = key.toULongLong();
    const std::optional<UaWritesUnderWay::Write> pending = writes_->find(write);
    if (!pending)
        return;
    // An answer marks the write answered even when its status is a failure.
    if (!unanswered)
        writes_->answered(write);
    // The server applied it over the tag's older writes: a value it sampled after this
    // answer is not one of theirs.
    if (status == UA_STATUSCODE_GOOD) {
        valueOrder().writeAnsweredAt(pending->tag, pending->echoStamp, server_time);
        first_values_.answered(pending->tag, server_time);
    }
    // A value given up at the request time-out is counted already, whatever the answer.
    if (status == UA_STATUSCODE_GOOD || pending->expired) {
        finishWrite(write);
        return;
    }
    // AnswerLost means the server may have applied the write, and SessionGone that it did not;
    // only Refused goes on to count a failure.
    switch (UaWriteFailure::ofWrite(status, unanswered)) {
    case UaWriteFailure::Cause::AnswerLost:
        // Given up by the library as its channel closed: the server may have applied it.
        loseWrite(write, status, false);
        return;
    case UaWriteFailure::Cause::SessionGone:
        loseWrite(write, status, true);
        return;
    case UaWriteFailure::Cause::Refused:
        break;
    }
    const QString tag_name = pending->tag;
    const QString node = data.GetTag(tag_name).customData.value(kVariable).toString();
    failWrite(write, DroppedValues::Reason::PeerRefused, QStringLiteral("Write failed: refused by the server"),
              statusNumber(status),
              QStringLiteral("tag=%1 node=%2 status=%3").arg(tag_name, node, statusCodeText(status)));
}

void OpcUaClient::loseWrite(quint64 write, UA_StatusCode status, bool not_applied)
{
    // The write is marked first, then the session is closed if it is still up, then the settle
    // check runs.
    writes_->markLost(write, not_applied);
    loseSession(status);
    checkSettled();
}

void OpcUaClient::writeExpired(const UaWritesUnderWay::Write &value)
{
    const QString node = data.GetTag(value.tag).customData.value(kVariable).toString();
    const QString details =
        QStringLiteral("tag=%1 node=%2 status=%3").arg(value.tag, node, statusCodeText(UA_STATUSCODE_BADTIMEOUT));
    // A sent write that timed out stays in doubt; one not yet sent was still waiting for its data
    // type.
    if (value.sent()) {
        // The server may have applied it, or apply it still.
        refuseWrite(value.tag, DroppedValues::Reason::Unconfirmed,
                    QStringLiteral("Write unconfirmed: no answer from the server in time"),
                    statusNumber(UA_STATUSCODE_BADTIMEOUT), details);
    } else {
        // Its write is never sent.
        refuseWrite(value.tag, DroppedValues::Reason::TimedOut, QStringLiteral("Write failed: data type read failed"),
                    statusNumber(UA_STATUSCODE_BADTIMEOUT), details);
    }
    checkSettled();
}

void OpcUaClient::checkSettled()
{
    // settled is called on a later turn of the event loop once no write is awaited, so it never
    // runs inside its caller.
    if (settling() && !writes_->awaited())
        QMetaObject::invokeMethod(this, [this] { settled(); }, Qt::QueuedConnection);
}

void OpcUaClient::finishWrite(quint64 write)
{
    writes_->finish(write);
    // A freed place in the queue lets the base send more.
    if (!peerQueueFull())
        peerQueueDrained();
    checkSettled();
}

void OpcUaClient::failWrite(quint64 write, DroppedValues::Reason reason, const QString &message, const QString &code,
                            const QString &details)
{
    const std::optional<UaWritesUnderWay::Write> pending = writes_->find(write);
    if (!pending)
        return;
    refuseWrite(pending->tag, reason, message, code, details);
    finishWrite(write);
}

void OpcUaClient::refuseWrite(const QString &tag_name, DroppedValues::Reason reason, const QString &message,
                              const QString &code, const QString &details)
{
    // Failures with the same message and code are logged once until sessionReady resets them, but
    // every one is still counted.
    const QString failure = message + u'\n' + code;
    if (write_failures_told_.pass(failure))
        logEvent(message, code, details);
    dropValues(reason, 1, tag_name);
}

QStringList OpcUaClient::secrets() const
{
    return PeerText::credentialSecrets(setting(QStringLiteral("User")).toString(), setting(QStringLiteral("Pass")).toString());
}

bool OpcUaClient::peerQueueFull() const
{
    return writes_->full(flowLimits().peerQueueValues);
}

qint64 OpcUaClient::peerQueueLength() const
{
    return writes_->size() + unsettled_.size();
}

bool OpcUaClient::beginSettle()
{
    // Settling begins only with a session up and writes still awaiting answers.
    return isSessionConnected() && writes_->awaited();
}

qint64 OpcUaClient::discardPeerQueue()
{
    // Those surely not applied are the base's to count.
    qint64 unsent = 0;
    const auto count = [&](const QString &tag, bool in_doubt) {
        if (in_doubt)
            countLetGo(tag, true, DroppedValues::Reason::Unconfirmed);
        else
            ++unsent;
    };
    for (const UaWritesUnderWay::Write &value : writes_->letGo())
        count(value.tag, value.inDoubt());
    // Bumped so that any settle reads in flight are ignored.
    ++settle_round_;
    for (const UaUnsettledWrites::Write &write : unsettled_.takeAll())
        count(write.tag, write.inDoubt());
    // Only the values surely not sent are returned for the base to count; those in doubt were
    // counted here as Unconfirmed.
    return unsent;
}
