#include "MqttClient.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <memory>
#include <mqtt_protocol.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "MosquittoErrorText.h"
#include "MqttFixedHeader.h"
#include "MqttTopicCheck.h"
#include "MqttWriteMark.h"
#include "NetworkSettingCheck.h"
#include "PeerText.h"
#include "TagAddressCheck.h"
namespace {
Q_LOGGING_CATEGORY(lcMqtt, "quenderfall.mqtt", QtInfoMsg)

const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("MQTT"), 5,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new MqttClient(d, p);
                                                      }),
                         true);
const bool topics_checked = (TagAddressCheck::Register(5, &MqttTopicCheck::tagProblem), true);

constexpr int kDefaultPort = 1883;
constexpr int kFirstConnectionRetryMs = 400;
const QString kConnectCallbackError = QStringLiteral("MQTT connect callback error");
const QString kDisconnectCallbackError = QStringLiteral("MQTT disconnect callback error");
const QString kCouldNotPublish = QStringLiteral("Could not publish message");
// Bytes of a packet looked at before the library reads it: the fixed header (at most 5
// bytes) and a publish's topic length. Looking at more costs a copy of what follows, at
// every packet.
constexpr int kHeadBytes = 7;
// Bytes looked at for the topic of a packet that is refused, for the log.
constexpr int kTopicPeekBytes = 1024;
// The client socket's receive buffer (see watchSocket).
constexpr int kReceiveBufferBytes = 1024 * 1024;
// Pause of the read notifier while a packet's start is not all there yet.
constexpr int kPartialPacketPauseMs = 1;
// Pause between two looks of a stop's wait for the broker.
constexpr int kSettleLookMs = 2;

// Bytes of a packet whose fixed header is followed by remaining bytes.
qint64 packetSize(qint64 remaining)
{
    qint64 length_bytes = 1;
    for (qint64 rest = remaining / 128; rest > 0; rest /= 128)
        ++length_bytes;
    return 1 + length_bytes + remaining;
}

// An unsubscribe of one filter: packet identifier, filter length and filter.
qint64 unsubscribePacketSize(qint64 filter_bytes)
{
    return packetSize(2 + 2 + filter_bytes);
}

// Bytes the socket still has to send or have acknowledged; -1 when unknown.
qint64 unacknowledgedBytes(int socket)
{
    int bytes = 0;
    return socket >= 0 && ::ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// Library callbacks: they run inside the library calls this client makes on its own thread
// and only emit queued signals (or queue a message), stamped with the session of the client
// they belong to.
void mqttConnectCallback(mosquitto *, void *obj, int rc)
{
    const auto *context = static_cast<const MqttClient::CallbackContext *>(obj);
    if (!context)
        return;
    if (rc != 0)
        Q_EMIT context->client->ConnectErrorFromCallback(context->session, rc);
    else
        Q_EMIT context->client->ConnectedFromCallback(context->session);
}

void mqttDisconnectCallback(mosquitto *, void *obj, int rc)
{
    if (const auto *context = static_cast<const MqttClient::CallbackContext *>(obj))
        Q_EMIT context->client->DisconnectedFromCallback(context->session, rc);
}

void mqttUnsubscribeCallback(mosquitto *, void *obj, int mid)
{
    if (const auto *context = static_cast<const MqttClient::CallbackContext *>(obj))
        context->client->queueAnswer(context->session, mid);
}

// Called for every message, whichever protocol version the client speaks (properties are
// null for MQTT 3.1.1).
void mqttMessageCallback(mosquitto *, void *obj, const mosquitto_message *message, const mosquitto_property *properties)
{
    const auto *context = static_cast<const MqttClient::CallbackContext *>(obj);
    if (!context || !message || !message->topic)
        return;
    const QByteArray payload = message->payload && message->payloadlen > 0
        ? QByteArray(static_cast<const char *>(message->payload), message->payloadlen)
        : QByteArray();
    context->client->queueMessage(context->session, payload, QString::fromUtf8(message->topic), message->retain,
                                  MqttWriteMark::ofProperties(properties));
}

// Owns the properties of one publish.
struct PropertiesFree
{
    void operator()(mosquitto_property *properties) const { mosquitto_property_free_all(&properties); }
};
using Properties = std::unique_ptr<mosquitto_property, PropertiesFree>;

QString topicOf(const TagData &tag)
{
    return tag.customData.value(QStringLiteral("Variable")).toString();
}

// A text of the broker or the library as the log may show it: without the credentials.
QString withoutCredentials(const ProtocolData &data, const QString &text)
{
    return PeerText::redacted(text, PeerText::credentialSecrets(data.customData.value(QStringLiteral("User")).toString(),
                                                                data.customData.value(QStringLiteral("Pass")).toString()));
}
} // namespace

MqttClient::MqttClient(const ProtocolData &initial, QObject *parent)
    : ProtocolBase(initial, parent, PeerEcho::InOrder)
{
    static std::once_flag library_ready;
    std::call_once(library_ready, [] { mosquitto_lib_init(); });

    data.type = 5;
    data.icon = QStringLiteral("qrc:/images/images/mqtt.png");
    connect(this, &MqttClient::ConnectedFromCallback, this, &MqttClient::HandleConnectedQueued, Qt::QueuedConnection);
    connect(this, &MqttClient::ConnectErrorFromCallback, this, &MqttClient::HandleConnectErrorQueued,
            Qt::QueuedConnection);
    connect(this, &MqttClient::DisconnectedFromCallback, this, &MqttClient::HandleDisconnectQueued,
            Qt::QueuedConnection);
    connect(this, &MqttClient::MessagesFromCallback, this, &MqttClient::HandleMessagesQueued, Qt::QueuedConnection);
    connect(this, &ProtocolBase::ProtocolDataChanged, this, [this] {
        retainedCopies.clear();
        topicTags.invalidate();
        // Other settings may name another broker: MQTT 5 is tried again.
        protocolVersion = MQTT_PROTOCOL_V5;
    });
    miscTimer.setParent(this); // moves with the object
    miscTimer.setInterval(1000);
    settleTimer.setParent(this);
    settleTimer.setInterval(kSettleLookMs);
    connect(&settleTimer, &QTimer::timeout, this, &MqttClient::settleStep);
    connect(&miscTimer, &QTimer::timeout, this, [this] {
        if (mosq) {
            readingWaitedAtKeepAliveCheck = readNotifier && !readNotifier->isEnabled();
            mosquitto_loop_misc(mosq.get());
            // What waits for the broker's order is settled without it when the broker answers
            // no proof.
            if (valueOrder().inDoubt() && proofs.unanswered())
                proofsUnanswered();
            askForProof();
            watchSocket();
        }
    });
}

MqttClient::~MqttClient()
{
    // Quietly: no status change and no signal. The handle goes before the rest of the
    // object.
    TeardownClient();
}

// ---- driver operations ---------------------------------------------------------------

void MqttClient::ConnectToPeer()
{
    if (connecting || data.status == ConnectionState::Connected)
        return;
    userRequestedDisconnect = false;
    reconnectPending = false; // a retry still armed finds the session counter moved
    if (retiringSession)
        TeardownClient(); // the user's goodbye is cut short by the new connect
    if (!CreateClient() || !mosq)
        return;
    tcpUp = false;
    const int rc = mosquitto_connect_async(mosq.get(), host.toUtf8().constData(), port, keepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) {
        // This client has no network thread to wake.
        if (!mosq.closeWakeupPair())
            qCDebug(lcMqtt) << data.name << "the library's wake-up socket pair stays open";
        connecting = true;
        watchSocket();
        noteTcpUp();
        miscTimer.start();
        return;
    }
    LogMosquittoError(rc, QStringLiteral("Could not connect to broker"));
    TeardownClient();
    ScheduleReconnect();
}

void MqttClient::DisconnectFromPeer()
{
    // Ends the session: whatever its client still reports is dropped on arrival, and a
    // first-connection retry already armed finds the counter moved.
    ++sessionCounter;
    liveSession = 0;
    connecting = false;
    reconnectPending = false;
    if (!mosq)
        return;
    const bool was_connected = data.status == ConnectionState::Connected;
    const int rc = retiringSession ? MOSQ_ERR_NO_CONN : mosquitto_disconnect(mosq.get());
    if (rc == MOSQ_ERR_SUCCESS) {
        // The client says goodbye; its disconnect report, when the broker has closed the
        // connection, frees it.
        retiringSession = callbackContext->session;
        watchSocket();
        closeSession(was_connected);
        return;
    }
    if (rc != MOSQ_ERR_NO_CONN)
        LogMosquittoError(rc, QStringLiteral("Could not disconnect from broker"));
    closeClient(was_connected);
}

void MqttClient::WriteValue(const QString &tag_name, const QString &value)
{
    if (settling()) {
        // The goodbye may be said already: nothing more goes to the broker.
        dropValues(DroppedValues::Reason::Stopped, 1, tag_name);
        return;
    }
    if (!mosq) {
        LogMosquittoError(MOSQ_ERR_NO_CONN, kCouldNotPublish);
        dropWrite(DroppedValues::Reason::NotConnected, tag_name);
        return;
    }
    const QString topic = topicOf(data.GetTag(tag_name));
    // A topic the broker would end the connection for, or that is no topic to publish on.
    const QString unusable = MqttTopicCheck::problem(topic, MqttTopicCheck::Use::Publish);
    if (!unusable.isEmpty()) {
        dropWrite(DroppedValues::Reason::NoTarget, tag_name);
        if (publishFailureTold.pass())
            logEvent(kCouldNotPublish, QString(),
                     QStringLiteral("tag=%1 topic=%2: %3").arg(tag_name, NetworkSettingCheck::describe(topic), unusable));
        return;
    }
    const QByteArray topic_utf8 = topic.toUtf8();
    const QByteArray payload = value.toUtf8();
    // QoS 0, and nothing else: with a QoS 1 or 2 publish awaiting its acknowledgement the
    // library reads more than one packet per call, past the header the reader looked at
    // (see readStep), and the limits on received packets no longer hold. On MQTT 5 the
    // publish carries the write's mark.
    int rc = MOSQ_ERR_SUCCESS;
    if (valueOrder().marked()) {
        mosquitto_property *list = nullptr;
        rc = mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, MqttWriteMark::kName,
                                                MqttWriteMark::format(run, valueOrder().writeCount()).constData());
        const Properties properties(list);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_publish_v5(mosq.get(), nullptr, topic_utf8.constData(), int(payload.size()),
                                      payload.constData(), 0, false, properties.get());
    } else {
        rc = mosquitto_publish(mosq.get(), nullptr, topic_utf8.constData(), int(payload.size()), payload.constData(),
                               0, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // Counted each; said once per connection to the broker.
        dropValues(DroppedValues::Reason::PeerLost, 1, tag_name);
        if (publishFailureTold.pass())
            logEvent(kCouldNotPublish, QString::number(rc), QStringLiteral("topic=%1").arg(topic));
    } else {
        notePublished();
        unsentPublishes = mosquitto_want_write(mosq.get()) ? unsentPublishes + 1 : 0;
        if (proofs.due())
            askForProof();
    }
    watchSocket();
}

void MqttClient::notePublished()
{
    publishedThisConnection = true;
    proofs.published();
    stopCount().setOnTheWay(proofs.unproven());
}

void MqttClient::askForProof()
{
    if (!mosq || !proofs.wanted() || data.status != ConnectionState::Connected || settling() || retiringSession)
        return;
    sendProof();
}

bool MqttClient::sendProof()
{
    int mid = 0;
    if (mosquitto_unsubscribe(mosq.get(), &mid, proofs.filter().constData()) != MOSQ_ERR_SUCCESS)
        return false;
    proofs.asked(mid, valueOrder().writeCount(), unsubscribePacketSize(proofs.filter().size()));
    valueOrder().proofAsked();
    return true;
}

bool MqttClient::sessionBegins()
{
    // Asked right after the subscriptions: the broker sends the retained copies for them
    // before it answers.
    const bool asked = mosq && sendProof();
    if (asked)
        proofs.firstOfSession();
    watchSocket();
    return asked;
}

void MqttClient::tookPeerValue(const TagData &tag)
{
    retainedCopies.tookLive(topicOf(tag), tag.value);
}

void MqttClient::queueAnswer(quint64 session, int mid)
{
    bool first = false;
    {
        QMutexLocker lock(&inboxMutex);
        first = inbox.isEmpty();
        inbox.append(ReceivedMessage{session, QByteArray(), QString(), false, mid});
    }
    if (first)
        Q_EMIT MessagesFromCallback();
}

void MqttClient::proofAnswered(int mid)
{
    // The messages read before the answer were handled before this (they were queued first).
    if (const std::optional<quint64> writes = proofs.answered(mid)) {
        writesPassed(*writes);
        if (proofs.copiesCame())
            peerCopiesArrived();
    }
    stopCount().setOnTheWay(proofs.unproven());
}

void MqttClient::countUnproven(qint64 counted_already)
{
    dropValues(DroppedValues::Reason::Unconfirmed, qMax<qint64>(0, proofs.unproven() - counted_already));
    proofs.allProven();
    stopCount().setOnTheWay(0);
}

bool MqttClient::discardReceived(MqttAnswerScanner *scanner)
{
    char discarded[64 * 1024];
    // A broker that sends faster than this reads is left for the next look.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(watchedSocket, discarded, sizeof discarded, MSG_DONTWAIT);
        if (n == 0 && goodbyeSaid)
            closedAfterGoodbye = true;
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        QList<int> answers;
        if (scanner)
            scanner->feed(discarded, n, &answers);
        for (const int mid : std::as_const(answers))
            proofAnswered(mid);
    }
    return true;
}

bool MqttClient::discardAllButAnswers()
{
    if (!answerScanner) {
        // The library ends the message it is in first (let go, see queueMessage): the
        // scanner starts at a packet's first byte.
        if (readingPublish) {
            libraryRead();
            if (!mosq || mosquitto_socket(mosq.get()) != watchedSocket)
                return false;
            if (readingPublish)
                return true;
        }
        answerScanner.emplace();
        answerScanner->passOver(std::exchange(skipBytes, 0));
    }
    // The messages the library read before the stop, still in the inbox, came before
    // anything in the socket: they are taken (or counted, see HandleMessagesQueued) first, so
    // that an answer found in what is discarded settles them in their place. Heard after it,
    // echoes of writes the answer has forgotten would be taken for other clients' values.
    bool messages_wait = false;
    {
        QMutexLocker lock(&inboxMutex);
        messages_wait = !inbox.isEmpty();
    }
    if (messages_wait) {
        HandleMessagesQueued();
        if (!mosq || mosquitto_socket(mosq.get()) != watchedSocket)
            return false;
    }
    return discardReceived(&*answerScanner);
}

bool MqttClient::beginSettle()
{
    // A connection that published nothing has nothing on its way to wait for.
    if (!mosq || watchedSocket < 0 || data.status != ConnectionState::Connected || retiringSession
        || !publishedThisConnection)
        return false;
    // Nothing received is taken any more: the library is not let read again (nor ping), and
    // what arrives is discarded. A socket closed while bytes arrive is reset, and a reset
    // makes the broker throw away what it received and had not read yet. So once all
    // publishes are acknowledged the client says goodbye itself (the library would close the
    // socket the moment its DISCONNECT is written) and waits for the broker to close: a
    // broker handles a connection's packets in order, so by then it has handled every
    // publish.
    goodbyeSaid = false;
    closedAfterGoodbye = false;
    answerScanner.reset();
    miscTimer.stop();
    if (readNotifier)
        readNotifier->setEnabled(false);
    settleTimer.start();
    settleStep();
    return true;
}

void MqttClient::settleStep()
{
    if (!settling())
        return;
    bool over = !mosq;
    if (!over && mosquitto_want_write(mosq.get()))
        mosquitto_loop_write(mosq.get(), 1);
    if (!over)
        over = !mosq || mosquitto_socket(mosq.get()) != watchedSocket || !discardAllButAnswers();
    if (!over && !goodbyeSaid && !mosquitto_want_write(mosq.get()) && unacknowledgedBytes(watchedSocket) == 0) {
        unsentPublishes = 0;
        goodbyeSaid = true;
        // The library's output is empty, so this starts a packet of its own.
        static constexpr char kDisconnect[] = {char(0xE0), 0};
        if (::send(watchedSocket, kDisconnect, sizeof kDisconnect, MSG_DONTWAIT | MSG_NOSIGNAL)
            != qint64(sizeof kDisconnect))
            over = true;
        else
            retiringSession = callbackContext->session; // DisconnectFromPeer finds the goodbye said
    }
    if (over)
        settled();
}

void MqttClient::endSettle()
{
    settleTimer.stop();
}

qint64 MqttClient::discardPeerQueue()
{
    // A broker that closed after the goodbye handled every publish; else those no proof
    // covers may be lost with the close. None is surely lost: the library writes out part of
    // what it holds whenever the socket takes it, and the socket sends on what it holds
    // after the close, so any of them may still reach the broker.
    if (closedAfterGoodbye)
        proofs.allProven();
    countUnproven(0);
    unsentPublishes = 0;
    return 0;
}

bool MqttClient::peerQueueFull() const
{
    return unsentPublishes >= flowLimits().peerQueueValues || echoesAwaitedFull();
}

bool MqttClient::echoesAwaitedFull() const
{
    return valueOrder().remembered() >= flowLimits().rememberedWrites;
}

qint64 MqttClient::peerQueueLength() const
{
    return unsentPublishes;
}

void MqttClient::resumeReading()
{
    // A stop's wait reads nothing.
    if (readNotifier && !settling())
        readNotifier->setEnabled(true);
}

// ---- client life ---------------------------------------------------------------------

bool MqttClient::CreateClient()
{
    const QString trimmed_host = setting(QStringLiteral("Ip")).toString().trimmed();
    if (trimmed_host.isEmpty()) {
        LogMosquittoError(MOSQ_ERR_INVAL, QStringLiteral("MQTT host is empty"));
        TeardownClient();
        return false;
    }
    setHost(trimmed_host);

    bool ok = false;
    int configured_port = setting(QStringLiteral("Port")).toInt(&ok);
    if (!ok || configured_port < 1 || configured_port > 65535)
        configured_port = kDefaultPort;
    setPort(configured_port);

    if (!mosq) {
        const QByteArray id = setting(QStringLiteral("id")).toString().trimmed().toUtf8();
        callbackContext = std::make_unique<CallbackContext>(CallbackContext{this, ++sessionCounter});
        mosq.reset(mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, callbackContext.get()));
        if (!mosq) {
            callbackContext.reset();
            LogMosquittoError(MOSQ_ERR_NOMEM, QStringLiteral("Could not create mqtt client"));
            return false;
        }
        mosquitto_connect_callback_set(mosq.get(), mqttConnectCallback);
        mosquitto_disconnect_callback_set(mosq.get(), mqttDisconnectCallback);
        mosquitto_message_v5_callback_set(mosq.get(), mqttMessageCallback);
        mosquitto_unsubscribe_callback_set(mosq.get(), mqttUnsubscribeCallback);
        liveSession = callbackContext->session;
    }
    mosquitto_int_option(mosq.get(), MOSQ_OPT_PROTOCOL_VERSION, protocolVersion);

    const QString user = setting(QStringLiteral("User")).toString();
    const QString password = setting(QStringLiteral("Pass")).toString();
    if (!password.isEmpty() && user.isEmpty()) {
        LogMosquittoError(MOSQ_ERR_INVAL, QStringLiteral("MQTT password provided without username"));
        TeardownClient();
        return false;
    }
    const QByteArray user_utf8 = user.toUtf8();
    const QByteArray password_utf8 = password.toUtf8();
    const int rc = mosquitto_username_pw_set(mosq.get(), user.isEmpty() ? nullptr : user_utf8.constData(),
                                             password.isEmpty() ? nullptr : password_utf8.constData());
    if (rc != MOSQ_ERR_SUCCESS) {
        LogMosquittoError(rc, QStringLiteral("Could not set MQTT authentication"));
        TeardownClient();
        return false;
    }
    return true;
}

void MqttClient::TeardownClient()
{
    // What the library still held goes with the handle.
    dropValues(DroppedValues::Reason::PeerLost, std::exchange(unsentPublishes, 0));
    connecting = false;
    liveSession = 0;
    retiringSession = 0;
    // A socket closed with unread bytes is reset instead of ended, and the reset throws
    // away what the system still had to send to the broker.
    if (mosq && watchedSocket >= 0 && mosquitto_socket(mosq.get()) == watchedSocket)
        discardReceived();
    // Before the handle closes the socket the notifiers watch.
    unwatchSocket();
    miscTimer.stop();
    if (!mosq)
        return;
    mosq.reset();
    callbackContext.reset();
}

void MqttClient::closeSession(bool was_connected)
{
    const qint64 unsent = std::exchange(unsentPublishes, 0);
    dropValues(DroppedValues::Reason::PeerLost, unsent);
    // A lost connection may take publishes the broker had not read with it; a goodbye the
    // client says itself is read after all of them.
    if (was_connected && !userRequestedDisconnect)
        countUnproven(unsent);
    else
        proofs.allProven();
    stopCount().setOnTheWay(0);
    connecting = false;
    data.status = ConnectionState::Disconnected;
    if (was_connected)
        HandleConnectionLost();
    else
        userRequestedDisconnect = false;
}

void MqttClient::closeClient(bool was_connected)
{
    closeSession(was_connected);
    TeardownClient();
}

void MqttClient::SubscribeTags()
{
    // The proofs' filter must be no tag's, or a proof would end that tag's subscription.
    QSet<QString> topics;
    for (auto it = data.tags.cbegin(); it != data.tags.cend(); ++it)
        topics.insert(topicOf(it.value()));
    proofs.chooseFilter(topics);
    if (!mosq || data.tags.isEmpty())
        return;
    for (auto it = data.tags.cbegin(); it != data.tags.cend(); ++it) {
        // A topic the broker takes for a malformed packet would end this connection, and
        // every one after it: the tag is told once per connection and left unsubscribed.
        const QString unusable = MqttTopicCheck::tagProblem(it.value());
        if (!unusable.isEmpty()) {
            logEvent(QStringLiteral("Could not subscribe to topic"), QString(),
                     QStringLiteral("tag=%1: %2").arg(it.key(), unusable));
            continue;
        }
        const QString topic = topicOf(it.value());
        const int rc = mosquitto_subscribe(mosq.get(), nullptr, topic.toUtf8().constData(), 0);
        if (rc != MOSQ_ERR_SUCCESS)
            logEvent(QStringLiteral("Could not subscribe to topic"), QString::number(rc),
                     QStringLiteral("tag=%1 topic=%2").arg(it.key(), topic));
    }
    watchSocket();
}

void MqttClient::ScheduleReconnect()
{
    if (reconnectPending || userRequestedDisconnect || everConnected)
        return;
    reconnectPending = true;
    QTimer::singleShot(kFirstConnectionRetryMs, this, [this, armed_at = sessionCounter] {
        if (armed_at != sessionCounter)
            return; // the user disconnected, or a connect came first
        reconnectPending = false;
        if (!userRequestedDisconnect && data.status != ConnectionState::Connected && !everConnected)
            ConnectToPeer();
    });
}

// ---- library events, on the object's thread ------------------------------------------

void MqttClient::HandleConnectedQueued(quint64 session)
{
    if (session != liveSession)
        return;
    connecting = false;
    reconnectPending = false;
    everConnected = true;
    if (data.status == ConnectionState::Connected)
        return;
    // From this session's first write on, an MQTT 5 broker echoes each with its mark.
    valueOrder().setMarked(protocolVersion == MQTT_PROTOCOL_V5);
    publishFailureTold.resetAll();
    retainedReplayTold.resetAll();
    // Subscribed before the buffer is replayed (reportConnected): the broker then echoes the
    // replayed values after the copies it delivers for the subscriptions, and the tags end
    // on them.
    SubscribeTags();
    reportConnected();
}

void MqttClient::HandleConnectErrorQueued(quint64 session, int rc)
{
    if (session != liveSession)
        return;
    connecting = false;
    if (protocolVersion == MQTT_PROTOCOL_V5 && MosquittoErrorText::connackCode(rc) == CONNACK_REFUSED_PROTOCOL_VERSION) {
        fallBackTo311();
        return;
    }
    LogMosquittoError(rc, kConnectCallbackError);
    TeardownClient();
    ScheduleReconnect();
}

void MqttClient::fallBackTo311()
{
    protocolVersion = MQTT_PROTOCOL_V311;
    logNotice(QStringLiteral("MQTT broker does not take MQTT 5"), QString(),
              QStringLiteral("%1:%2: the connection speaks MQTT 3.1.1 to it until its settings change; its echoes "
                             "are then told by their text")
                  .arg(host)
                  .arg(port));
    TeardownClient();
    // At once: the broker is there, and this attempt failed for the version alone.
    QTimer::singleShot(0, this, [this, armed_at = sessionCounter] {
        if (armed_at == sessionCounter && !mosq && !userRequestedDisconnect
            && data.status != ConnectionState::Connected)
            ConnectToPeer();
    });
}

void MqttClient::noteTcpUp()
{
    if (!connecting || tcpUp || watchedSocket < 0)
        return;
    sockaddr_storage peer = {};
    socklen_t size = sizeof peer;
    tcpUp = ::getpeername(watchedSocket, reinterpret_cast<sockaddr *>(&peer), &size) == 0;
}

void MqttClient::HandleDisconnectQueued(quint64 session, int rc)
{
    if (settling() && session == liveSession) {
        // The connection ended while a stop waited for it: the stop goes on now.
        if (goodbyeSaid)
            closedAfterGoodbye = true;
        settled();
        return;
    }
    if (session != 0 && session == retiringSession) {
        TeardownClient();
        return;
    }
    if (session != liveSession)
        return;
    const bool was_connected = data.status == ConnectionState::Connected;
    if (connecting && !was_connected) {
        // The broker closed the connection before any valid MQTT 5 CONNACK (one that speaks
        // only 3.1.1 may close at once, or answer in 3.1.1's form, which is no MQTT 5 CONNACK).
        if (protocolVersion == MQTT_PROTOCOL_V5 && tcpUp && rc != MOSQ_ERR_KEEPALIVE && rc != MOSQ_ERR_SUCCESS) {
            fallBackTo311();
            return;
        }
        // The connect attempt failed: the client is given up and the next attempt (the
        // client's own retry before the first connection, the reconnection series after
        // it) starts a new one.
        if (rc != 0)
            LogMosquittoError(rc, kDisconnectCallbackError);
        TeardownClient();
        ScheduleReconnect();
        return;
    }
    // Logged before the loss is announced: the line is the cause the user is told.
    // A source held for longer than the keep-alive loses its connection and connects again.
    if (rc != 0)
        LogMosquittoError(rc, kDisconnectCallbackError, rc == MOSQ_ERR_KEEPALIVE && readingWaitedAtKeepAliveCheck);
    closeClient(was_connected);
}

void MqttClient::queueMessage(quint64 session, QByteArray payload, QString topic, bool retained,
                              const QByteArray &mark)
{
    messageCompleted = true;
    // The end of a message a stop's wait let the library read: it is let go unread, as
    // everything else the broker sends then.
    if (settling())
        return;
    // Read by the library only if its header escaped the look (it never should).
    if (payload.size() > flowLimits().receivedValueBytes) {
        refuseOversized(payload.size(), topic.toUtf8());
        return;
    }
    bool first = false;
    {
        QMutexLocker lock(&inboxMutex);
        first = inbox.isEmpty();
        inboxBytes += payload.size() + topic.size() * 2;
        inbox.append(ReceivedMessage{session, std::move(payload), std::move(topic), retained, -1,
                                     MqttWriteMark::numberOf(mark, run).value_or(0)});
    }
    if (first)
        Q_EMIT MessagesFromCallback();
}

bool MqttClient::receivedQueueFull()
{
    QMutexLocker lock(&inboxMutex);
    return inboxBytes >= flowLimits().receivedQueueBytes;
}

QString MqttClient::tagOfTopic(const QByteArray &topic)
{
    return topicTags.of(data.tags).value(QString::fromUtf8(topic)).value(0);
}

void MqttClient::refuseOversized(qint64 payload_bytes, const QByteArray &topic)
{
    if (messageRefusalTold.pass(QStringLiteral("size")))
        logEvent(QStringLiteral("MQTT payload too large"), QString(),
                 QStringLiteral("size=%1 limit=%2 topic=%3")
                     .arg(payload_bytes)
                     .arg(flowLimits().receivedValueBytes)
                     .arg(withoutCredentials(data, QString::fromUtf8(topic))));
    dropValues(DroppedValues::Reason::Oversized, 1, tagOfTopic(topic));
}

void MqttClient::HandleMessagesQueued()
{
    QList<ReceivedMessage> batch;
    {
        QMutexLocker lock(&inboxMutex);
        batch.swap(inbox);
        inboxBytes = 0;
    }
    proofs.heard();
    // The inbox has room again: reading goes on unless something else holds it.
    resumeReading();
    // The echoes and answers let the order forget writes: routed values that waited for that
    // go on.
    const auto drained = qScopeGuard([this, full = echoesAwaitedFull()] {
        if (full && !echoesAwaitedFull())
            peerQueueDrained();
    });
    // In arrival order; a message of an ended session is dropped (and counted) like any of
    // its signals. Once a stop is due, the messages left are not handled: they are values
    // lost, but for the echoes of this connection's own publishes among them, if it has
    // published (so then lost at most).
    qint64 ended = 0;
    qint64 unhandled = 0;
    for (const ReceivedMessage &message : std::as_const(batch)) {
        if (message.session != liveSession)
            ended += message.answer < 0 ? 1 : 0;
        else if (message.answer >= 0)
            proofAnswered(message.answer);
        else if (stopDue())
            ++unhandled;
        else
            handleMessage(message.payload, message.topic, message.retained, message.echoOf);
    }
    dropValues(DroppedValues::Reason::Stopped, ended);
    dropValues(publishedThisConnection ? DroppedValues::Reason::Doubtful : DroppedValues::Reason::Stopped, unhandled);
    // A report in doubt is settled by the broker's answer to a proof, within a round trip of
    // its backlog: one is asked now (if the publishes are not covered by one on its way).
    if (valueOrder().inDoubt())
        askForProof();
}

void MqttClient::handleMessage(const QByteArray &payload, const QString &topic, bool retained, quint64 echo_of)
{
    const QString text = QString::fromUtf8(payload);
    // In name order. A copy: a tag made while the values are taken makes the index anew.
    const QStringList tags = topicTags.of(data.tags).value(topic);
    // Only the tags' own topics are remembered (a filter's other topics reach no tag).
    const bool copy_is_new = retained && !tags.isEmpty() && retainedCopies.retainedIsNew(topic, text);
    // A copy bearing this run's mark is that write of ours: no value of anyone else's.
    if (retained && !tags.isEmpty() && (!copy_is_new || echo_of != 0)) {
        // The copy taken before, delivered again at this subscription: the tags keep what
        // they took since.
        if (!copy_is_new && retainedReplayTold.pass())
            logNotice(QStringLiteral("MQTT retained message already taken"), QString(),
                      QStringLiteral("topic=%1 (the broker's stored copy, delivered again at the subscription; "
                                     "told once per connection)")
                          .arg(withoutCredentials(data, topic)));
        return;
    }
    bool peers_live = false;
    for (const QString &tag_name : tags) {
        const auto it = data.tags.find(tag_name);
        if (it == data.tags.end())
            continue;
        // A copy the broker kept arose while this client was away, before the values
        // buffered for the tag meanwhile: those win.
        const bool peers_value = retained                  ? reportValueOfOutage(text, it.value())
            : valueOrder().marked()                        ? reportMarkedValue(text, it.value(), echo_of)
                                                           : UpdateTagValue(text, it.value());
        peers_live = peers_live || (peers_value && !retained);
    }
    // A live message of another client's that came (taken, the tag's text already, held back
    // or overtaken) is what a retained copy with its text may later come back as.
    if (peers_live)
        retainedCopies.tookLive(topic, text);
}

// ---- the client's socket on this thread's event loop ----------------------------------

void MqttClient::watchSocket()
{
    const int socket = mosq ? mosquitto_socket(mosq.get()) : -1;
    if (socket != watchedSocket) {
        unwatchSocket();
        // The library closed the connection (a keep-alive it missed, an error): what it
        // had sent stays counted until the loss is reported (closeSession).
        if (socket < 0)
            return;
        // A new connection starts at a packet's first byte, with nothing sent.
        skipBytes = 0;
        readingPublish = false;
        publishBytesLeft = 0;
        controlRefusalTold.resetAll();
        publishedThisConnection = false;
        proofs.reset();
        stopCount().setOnTheWay(0);
        watchedSocket = socket;
        // A packet's start that is not all there is left unread until the rest comes (see
        // readStep). The system frees a received buffer only once all of it is read, so those
        // few bytes keep a whole buffer's memory (up to some 90 KB on loopback), and it
        // compacts nothing while no data comes in. With the small buffer a connection starts
        // with (grown by the system only for a fast reader) that memory closes the window for
        // good: the broker cannot send the rest, and the connection reads nothing more. A
        // buffer several times one received buffer's size keeps the window open (the system
        // caps it at its own maximum, and at its usual one it is still large enough).
        const int receive_buffer = kReceiveBufferBytes;
        if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
            qCDebug(lcMqtt) << data.name << "receive buffer not enlarged:" << std::strerror(errno);
        readNotifier = std::make_unique<QSocketNotifier>(qintptr(socket), QSocketNotifier::Read, this);
        connect(readNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::handleReadable);
        writeNotifier = std::make_unique<QSocketNotifier>(qintptr(socket), QSocketNotifier::Write, this);
        writeNotifier->setEnabled(false);
        connect(writeNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::handleWritable);
    }
    if (!writeNotifier)
        return;
    const bool output_waits = mosquitto_want_write(mosq.get());
    writeNotifier->setEnabled(output_waits);
    // The library writes out what it can whenever it queues a packet of its own (a ping, a
    // proof's unsubscribe): the publishes waiting behind it may have left with no writable
    // signal to come.
    if (!output_waits && unsentPublishes > 0)
        outputDrained();
}

void MqttClient::unwatchSocket()
{
    readNotifier.reset();
    writeNotifier.reset();
    watchedSocket = -1;
}

void MqttClient::handleReadable()
{
    if (!mosq)
        return;
    // A connection on its way up reads its broker's answer whatever waits: held there, it
    // would never come up.
    if (data.status == ConnectionState::Connected && holdReading()) {
        readNotifier->setEnabled(false);
        return;
    }
    const int socket = watchedSocket;
    noteTcpUp();
    // One packet per step; take what the socket holds in one go, within reason.
    for (int i = 0; i < 1024; ++i) {
        if (receivedQueueFull()) {
            // HandleMessagesQueued reads on once the inbox is taken.
            readNotifier->setEnabled(false);
            break;
        }
        if (!readStep() || !mosq || mosquitto_socket(mosq.get()) != socket)
            break;
    }
    watchSocket();
}

bool MqttClient::readStep()
{
    const int socket = watchedSocket;
    if (skipBytes > 0) {
        char discarded[64 * 1024];
        const ssize_t n = ::recv(socket, discarded, size_t(qMin<qint64>(skipBytes, sizeof discarded)), MSG_DONTWAIT);
        if (n > 0) {
            skipBytes -= n;
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            libraryRead(); // the library sees the end of the stream and reports it
        return false;
    }
    if (!readingPublish) {
        char head[kHeadBytes];
        const ssize_t n = ::recv(socket, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                libraryRead();
            return false;
        }
        const MqttFixedHeader header = MqttFixedHeader::parse(head, n);
        if (header.state == MqttFixedHeader::State::Incomplete) {
            pauseReading();
            return false;
        }
        if (header.state == MqttFixedHeader::State::Complete) {
            MqttFixedHeader::Payload payload = header.isPublish()
                ? MqttFixedHeader::publishPayload(header, head, n, flowLimits().receivedValueBytes)
                : MqttFixedHeader::Payload::Within;
            // On MQTT 5 the message's properties share the packet with its payload: a message
            // that looks too large is looked at up to its properties' length.
            std::optional<qint64> property_bytes;
            if (payload == MqttFixedHeader::Payload::TooLarge && valueOrder().marked()) {
                QByteArray look(MqttFixedHeader::propertiesLookBytes(header, head, n), Qt::Uninitialized);
                const ssize_t looked = ::recv(socket, look.data(), size_t(look.size()), MSG_PEEK | MSG_DONTWAIT);
                property_bytes = MqttFixedHeader::publishPropertyBytes(header, look.constData(), qMax<ssize_t>(0, looked));
                if (!property_bytes) {
                    pauseReading();
                    return false;
                }
                if (*property_bytes > 0
                    && MqttFixedHeader::publishPayloadBytes(header, head, n) - *property_bytes
                        <= flowLimits().receivedValueBytes)
                    payload = MqttFixedHeader::Payload::Within;
            }
            if (payload == MqttFixedHeader::Payload::Unknown) {
                // Its topic's length comes with the next bytes; the library reads nothing of
                // the packet until it is known.
                pauseReading();
                return false;
            }
            // The topic of a packet refused, for the log: seldom wanted, so looked at apart.
            // Nothing while the bytes of the topic the log shows are not all there yet.
            const auto topic = [&header, socket] {
                char packet[kTopicPeekBytes];
                const ssize_t peeked = ::recv(socket, packet, sizeof packet, MSG_PEEK | MSG_DONTWAIT);
                return MqttFixedHeader::publishTopic(header, packet, qMax<ssize_t>(0, peeked),
                                                     kTopicPeekBytes - header.headerBytes - 2);
            };
            const bool refused = payload == MqttFixedHeader::Payload::TooLarge
                || (header.isPublish() && header.qos() == 2);
            const std::optional<QByteArray> refused_topic = refused ? topic() : std::nullopt;
            if (refused && !refused_topic) {
                // Its topic comes with the next bytes: the packet is refused once it is there.
                pauseReading();
                return false;
            }
            if (payload == MqttFixedHeader::Payload::TooLarge) {
                refuseOversized(MqttFixedHeader::publishPayloadBytes(header, head, n) - qMax<qint64>(0, property_bytes.value_or(0)),
                                *refused_topic);
                skipBytes = header.packetBytes();
                return true;
            }
            const qint64 control_limit = qMin<qint64>(kControlPacketLimitBytes, flowLimits().receivedValueBytes);
            if (!header.isPublish() && header.remainingLength > control_limit) {
                // No broker packet but a message is this large: it could not wait whole in
                // the socket for the library. Skipped unread.
                if (controlRefusalTold.pass())
                    logEvent(QStringLiteral("MQTT packet refused"), QString(),
                             QStringLiteral("type=%1 size=%2 limit=%3")
                                 .arg(header.type)
                                 .arg(header.remainingLength)
                                 .arg(control_limit));
                skipBytes = header.packetBytes();
                return true;
            }
            if (header.isPublish() && header.qos() == 2) {
                // Subscriptions ask for QoS 0, so no broker should send this. The library
                // would hold such a message until its release, and while it holds one it
                // reads more than one packet per call, past the header looked at here: the
                // packets in the socket could no longer be told apart. Skipped unread.
                if (messageRefusalTold.pass(QStringLiteral("qos")))
                    logEvent(QStringLiteral("MQTT message refused"), QString(),
                             QStringLiteral("qos=2 topic=%1")
                                 .arg(withoutCredentials(data, QString::fromUtf8(*refused_topic))));
                dropValues(DroppedValues::Reason::Refused, 1, tagOfTopic(*refused_topic));
                skipBytes = header.packetBytes();
                return true;
            }
            if (header.isPublish()) {
                // Ends with the message callback, or once the library has surely read all of it.
                readingPublish = true;
                publishBytesLeft = header.packetBytes();
            } else {
                // Other packets end without a callback: read only once they are all there.
                int available = 0;
                if (::ioctl(socket, FIONREAD, &available) == 0 && available < header.packetBytes()) {
                    pauseReading();
                    return false;
                }
            }
        }
        // A malformed header is the library's to report.
    }
    return libraryRead();
}

bool MqttClient::libraryRead()
{
    messageCompleted = false;
    // The library reads the packet it is in until it ends or the socket is empty, so it
    // reads at least what was there, up to the packet's end.
    int available = 0;
    if (readingPublish && ::ioctl(watchedSocket, FIONREAD, &available) == 0)
        publishBytesLeft -= qMin<qint64>(available, publishBytesLeft);
    errno = 0;
    const int rc = mosquitto_loop_read(mosq.get(), 1);
    // A message the library dropped without its callback must not leave the look off.
    if (messageCompleted || publishBytesLeft <= 0)
        readingPublish = false;
    // The library reports an emptied socket only through errno (EAGAIN, with success).
    return rc == MOSQ_ERR_SUCCESS && errno != EAGAIN && errno != EWOULDBLOCK;
}

void MqttClient::pauseReading()
{
    readNotifier->setEnabled(false);
    QTimer::singleShot(kPartialPacketPauseMs, this, [this, socket = watchedSocket] {
        // A stop's wait reads nothing through the library past the message it is in.
        if (readNotifier && watchedSocket == socket && !settling())
            readNotifier->setEnabled(true);
    });
}

void MqttClient::handleWritable()
{
    if (!mosq)
        return;
    noteTcpUp();
    mosquitto_loop_write(mosq.get(), 1);
    if (mosq && !mosquitto_want_write(mosq.get()))
        outputDrained();
    watchSocket();
}

void MqttClient::outputDrained()
{
    unsentPublishes = 0;
    peerQueueDrained();
}

// ---- helpers -------------------------------------------------------------------------

void MqttClient::LogMosquittoError(int rc, const QString &message, bool expected)
{
    const int system_error = errno;
    QString details;
    if (message == kConnectCallbackError) {
        // An MQTT 5 refusal is told by the MQTT 3.1.1 code of the same meaning where there is one.
        rc = MosquittoErrorText::connackCode(rc);
        details = MosquittoErrorText::connackText(rc);
    } else if (rc == MOSQ_ERR_ERRNO)
        details = QStringLiteral("errno=%1 (%2)").arg(system_error).arg(QString::fromLocal8Bit(std::strerror(system_error)));
    else
        details = MosquittoErrorText::of(rc);
    qCDebug(lcMqtt) << data.name << message << rc << details;
    if (expected) {
        const QString why = withoutCredentials(data, details) + QStringLiteral(" Reading waited while values are routed.");
        logNotice(message, QString::number(rc), why);
        // No error, but the reason the connection ends: the cause the user is told.
        recordFailure(QStringLiteral("%1: %2").arg(message, why));
    } else
        logEvent(message, QString::number(rc), withoutCredentials(data, details));
}

void MqttClient::setHost(const QString &value)
{
    host = value;
    data.SetCustomValue(QStringLiteral("Ip"), value);
}

void MqttClient::setPort(int value)
{
    port = value;
    data.SetCustomValue(QStringLiteral("Port"), QString::number(value));
}

QStringList MqttClient::secrets() const
{
    return PeerText::credentialSecrets(setting(QStringLiteral("User")).toString(), setting(QStringLiteral("Pass")).toString());
}

QString MqttClient::invalidSettings() const
{
    // An empty host and an unusable port have their own handling (CreateClient).
    return NetworkSettingCheck::address(data.customData, QStringLiteral("Ip"), QString(),
                                        NetworkSettingCheck::EmptyAddress::Allowed)
        .problem;
}
