// Connection type "MQTT": a client of one MQTT broker on top of libmosquitto. Every tag is
// one topic, named by its option "Variable": a value routed to the tag is published on it,
// and a message arriving on it becomes the tag's value. Until the first successful
// connection the client retries by itself every 400 ms; after that a lost connection is
// left to the base class's reconnection.
// Thread: the object, its client handle, its socket notifiers and its timers live on the
// connection's worker thread, where the driver operations, the four Handle*Queued slots
// and the destructor run. The client has no network thread: the worker's event loop
// drives it (a read notifier on the client's socket runs mosquitto_loop_read, a write
// notifier enabled while the client has output pending runs mosquitto_loop_write, a
// one-second timer runs mosquitto_loop_misc), so a publish is written to the socket at
// once, without waking another thread. The library callbacks therefore run inside those
// calls, on this thread; they still only emit the *FromCallback signals, queued, so the
// client is never torn down from inside one of its own calls. Messages are delivered in
// batches: the callback appends to the inbox and signals only when the inbox was empty,
// and the slot takes everything that arrived in one go.
// Bounds: each packet's fixed header (and a message's topic length) is looked at in the
// socket before the library reads it, and a message whose payload exceeds
// FlowLimits::receivedValueBytes is skipped in the socket unread by the library (logged with its size and counted), as is any other packet
// over kControlPacketLimitBytes (logged). Looking works because the library is always at a
// packet's start when it is looked at: it reads at most one packet per call while it holds
// no QoS 1 or 2 message (this client publishes and subscribes at QoS 0, see WriteValue,
// and a QoS 2 message from the broker is skipped); a packet without a callback is read
// only once all of it is there, which the limit on such packets keeps within the socket's
// receive buffer, and a message's header is not looked for again until its callback came
// or the library has surely read all of its bytes. Reading stops while the
// inbox holds FlowLimits::receivedQueueBytes, and while the values read wait for their
// destinations (ProtocolBase::holdReading): the broker then holds or drops the messages
// for this client, as its own limits say. Toward the broker, at most
// FlowLimits::peerQueueValues publishes wait unsent in the library, and the order remembers
// at most FlowLimits::rememberedWrites writes whose echoes may still come; routed values wait
// in the inbox beyond that (the connection is congested, and its sources are paused), and
// those the library still held when the connection ended are counted as dropped.
// Protocol version: the client asks for MQTT 5, and every publish then carries the write's
// mark (MqttWriteMark), so that each message says whose it is (ValueOrder::setMarked); on a
// broker's payload limit a message's properties do not count. A broker that does not take
// MQTT 5 (a CONNACK refusing the version, a connection closed before any CONNACK, an answer
// that is no valid MQTT 5 CONNACK) is asked again at once in 3.1.1, told once in an INFO line,
// until the settings change; its echoes are then told by their text. Messages still in the inbox once a stop is due (ProtocolBase::stopDue)
// are counted instead of handled. At a stop the client waits a moment (kStopSettleMs) for
// the broker to acknowledge what the system still sends on its behalf, discarding what arrives meanwhile
// so that the close ends the stream instead of resetting it; the publishes still
// unacknowledged then are counted as dropped. That wait is driven by a timer of the
// worker's event loop, so the clients of one worker wait at the same time.
// Proofs: a broker handles one client's packets in order, and QoS 0 publishes are not
// answered, so while publishing the client now and then unsubscribes from a filter no tag
// uses: the broker's UNSUBACK says it has handled every publish before it, and, as it sends
// a client's packets in order too, that the echoes of those publishes on the client's own
// topics have all arrived, and those of later publishes come after it; so an answer is
// handled in its place among the messages (queued with them), and settles what the
// messages before it left in doubt (see ValueOrder: the writes it did not echo are forgotten
// then). A message in doubt asks for a proof at once. Several proofs may be on their way
// (MqttPublishProofs), so that a backlog the broker works through is proven as it goes. Publishes since the last proof answered are counted, as an upper bound ("unconfirmed"), when the connection is lost
// or a stop ends without the broker having closed after the client's goodbye.
// Every client handle is one session with a number of its own, stamped on everything its
// callbacks emit. A signal that arrives after its session ended (the user disconnected,
// the client was torn down) is dropped on arrival: a "connected" queued behind the user's
// Disconnect must not bring the connection back. The ProtocolIf operations may be called from
// any thread (see ProtocolBase).
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

#include "MosquittoHandle.h"
#include "MqttAnswerScanner.h"
#include "MqttPublishProofs.h"
#include "MqttWriteMark.h"
#include "ProtocolBase.h"
#include "RetainedCopies.h"
#include "TagVariables.h"

class MqttClient : public ProtocolBase
{
    Q_OBJECT
public:
    MqttClient(const ProtocolData &data, QObject *parent);
    ~MqttClient() override;

    static constexpr int kKeepAliveSeconds = 60;
    // The keep-alive asked for from the next connection to the broker on (the library takes
    // no less than 5 s). On the object's thread.
    void setKeepAliveSeconds(int seconds) { keepAliveSeconds = seconds; }

Q_SIGNALS:
    void ConnectedFromCallback(quint64 session);
    void ConnectErrorFromCallback(quint64 session, int rc);
    void DisconnectedFromCallback(quint64 session, int rc);
    void MessagesFromCallback();

private Q_SLOTS:
    void HandleConnectedQueued(quint64 session);
    void HandleConnectErrorQueued(quint64 session, int rc);
    void HandleDisconnectQueued(quint64 session, int rc);
    void HandleMessagesQueued();

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    QString invalidSettings() const override;
    // The password and "user:password".
    QStringList secrets() const override;
    // Also while the connection remembers as many writes whose echoes may still come as its
    // limit allows (FlowLimits::rememberedWrites): the routed values wait, and the sources of
    // the connection's values are paused, until the broker's echoes and answers let it forget.
    bool peerQueueFull() const override;
    qint64 peerQueueLength() const override;
    bool beginSettle() override;
    void endSettle() override;
    qint64 discardPeerQueue() override;
    void resumeReading() override;
    bool sessionBegins() override;
    void tookPeerValue(const TagData &tag) override;

public:
    // Largest packet other than a message this client takes from a broker. The broker's
    // packets (CONNACK, SUBACK of one topic, acknowledgements, PINGRESP, with MQTT 5's few
    // properties) take a few bytes; one this large can always wait whole in the socket (see
    // readStep).
    static constexpr qint64 kControlPacketLimitBytes = 4096;

    // What the library hands back to the callbacks: the object and the session of the
    // client handle. Immutable while the handle lives.
    struct CallbackContext
    {
        MqttClient *client;
        quint64 session;
    };
    // From the message callback, inside a library read: queues one received message of
    // session for the slot that takes the inbox; retained: the broker's stored copy,
    // delivered at a subscription.
    // mark: the value of its user property that marks a write (MqttWriteMark), or empty.
    void queueMessage(quint64 session, QByteArray payload, QString topic, bool retained, const QByteArray &mark);
    // From the unsubscribe callback: the broker's answer to the proof mid, queued with the
    // messages in the order the broker sent them (what the answer proves depends on which
    // messages came before it).
    void queueAnswer(quint64 session, int mid);

private:
    bool CreateClient();
    void TeardownClient();
    // The connection is closed: status Disconnected, a loss reported to the base class when
    // it had been up (else the user's request is consumed).
    void closeSession(bool was_connected);
    // closeSession, then the client torn down.
    void closeClient(bool was_connected);
    void SubscribeTags();
    // echo_of: the number of the write of this connection's run whose mark it bears (0: none).
    void handleMessage(const QByteArray &payload, const QString &topic, bool retained, quint64 echo_of);
    // The broker did not take MQTT 5 (see protocolVersion): the client connects again at once
    // with 3.1.1, and says so.
    void fallBackTo311();
    // Notes whether the socket of a connect under way has reached the broker.
    void noteTcpUp();
    void ScheduleReconnect();
    // The event of a library result: an error, or a notice when it is expected (a keep-alive
    // lost while reading waited on purpose).
    void LogMosquittoError(int rc, const QString &message, bool expected = false);
    // Watches the client's current socket (none once the library closed it) and asks for
    // writability while output is pending; to be called after every library call.
    void watchSocket();
    void unwatchSocket();
    void handleReadable();
    void handleWritable();
    // The library's output is empty: the publishes counted unsent have left.
    void outputDrained();
    // One step of reading: discarding an oversized message, or letting the library read
    // (part of) one packet once its header has been looked at. False: stop for now.
    bool readStep();
    // Lets the library read; notes whether a message was completed.
    bool libraryRead();
    void refuseOversized(qint64 payload_bytes, const QByteArray &topic);
    // The first tag on topic in name order, or empty.
    QString tagOfTopic(const QByteArray &topic);
    // The read notifier rests for a moment (a packet's header or body not all there yet).
    void pauseReading();
    bool receivedQueueFull();
    // A publish was handed to the library.
    void notePublished();
    // The order remembers as many writes as the connection's limit allows.
    bool echoesAwaitedFull() const;
    // One look of a stop's wait for the broker (see beginSettle); ends the wait when the
    // broker has closed after the goodbye or the connection is gone.
    void settleStep();
    // Discards what the broker sent and nobody will read, but for the answers to proofs the
    // scanner finds (when given); false once the stream ended.
    bool discardReceived(MqttAnswerScanner *scanner = nullptr);
    // A stop's wait: discardReceived with the answers to proofs taken (see answerScanner).
    bool discardAllButAnswers();
    // The broker answered the proof mid.
    void proofAnswered(int mid);
    // Asks the broker for a proof (see above) when publishes are not covered by a proof on
    // its way.
    void askForProof();
    // Sends a proof's unsubscribe; false when the library refused it.
    bool sendProof();
    // The publishes no proof covers may be lost (a connection lost or a stop cut short):
    // counted as at most lost, beyond those already counted as surely lost.
    void countUnproven(qint64 counted_already);
    void setHost(const QString &value);
    void setPort(int value);

    struct ReceivedMessage
    {
        quint64 session;
        QByteArray payload;
        QString topic;
        bool retained = false;
        int answer = -1; // not -1: no message, the answer to this proof
        quint64 echoOf = 0; // the number of this run's write whose mark it bears (0: none)
    };
    // Messages (and answers to proofs) from the callbacks not yet taken by HandleMessagesQueued.
    QMutex inboxMutex;
    QList<ReceivedMessage> inbox;
    qint64 inboxBytes = 0;
    // Reading, on this thread: bytes of a refused message still to skip in the socket; the
    // library is inside a PUBLISH packet whose header was looked at; a message arrived.
    qint64 skipBytes = 0;
    bool readingPublish = false;
    bool messageCompleted = false;
    // Bytes of the PUBLISH being read that the library may not have read yet (at least
    // what it has not read).
    qint64 publishBytesLeft = 0;
    // A packet other than a message refused is told once per connection to the broker.
    RepeatedEventThrottle controlRefusalTold{RepeatedEventThrottle::kUntilReset};
    // Messages refused (too large, QoS 2): at most one line a second of each kind.
    RepeatedEventThrottle messageRefusalTold;
    // Publishes made since the library's output was last seen empty.
    int unsentPublishes = 0;
    bool publishedThisConnection = false;
    // Proofs (see above), per connection.
    MqttPublishProofs proofs;
    // A stop's wait passes over what the broker sends with it, from the first packet the
    // library did not start reading; stays empty until then.
    std::optional<MqttAnswerScanner> answerScanner;

    // The broker closed the connection after the goodbye of a stop: it handled everything.
    bool closedAfterGoodbye = false;
    // Whether reading waited on purpose (held, see ProtocolBase::holdReading, or the inbox
    // full) when the library last checked the keep-alive: a broker's answer was left unread.
    bool readingWaitedAtKeepAliveCheck = false;
    int keepAliveSeconds = kKeepAliveSeconds;
    // The tags of each topic, so that a message costs its own tags, not all of them; made
    // anew when the tags change.
    TagVariables topicTags;
    // The broker's copies of the tags' topics, so that a copy delivered again at a reconnect
    // does not bring back an older value; one not taken is told once per connection.
    RetainedCopies retainedCopies;
    RepeatedEventThrottle retainedReplayTold{RepeatedEventThrottle::kUntilReset};
    // A failed publish is told once per connection to the broker (each is counted).
    RepeatedEventThrottle publishFailureTold{RepeatedEventThrottle::kUntilReset};
    // Declared before mosq: the handle, which points at it, goes first.
    std::unique_ptr<CallbackContext> callbackContext;
    MosquittoHandle mosq;
    // Number of the last session begun; also bumped by a user disconnect, so a first-connection
    // retry armed before it finds it changed and stays quiet.
    quint64 sessionCounter = 0;
    // The session whose signals are acted on (0: none).
    quint64 liveSession = 0;
    // A session the user disconnected while its client still says goodbye to the broker: its
    // disconnect report only frees the handle.
    quint64 retiringSession = 0;
    int port = 1883;
    QString host;
    // The protocol version the connection speaks: MQTT 5 until a broker does not take it
    // (a CONNACK that refuses the version, a connection closed before any CONNACK, an answer
    // that is no valid MQTT 5 CONNACK), then 3.1.1 until the settings change.
    int protocolVersion = 5;
    // The connection's run, named by the mark of each of its publishes on MQTT 5.
    const QByteArray run = MqttWriteMark::newRun();
    // The socket of the connect under way has reached the broker.
    bool tcpUp = false;
    // Driving the client from this thread's event loop.
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
    int watchedSocket = -1;
    QTimer miscTimer;
    // A stop waits for the broker: the timer of its looks, and whether the goodbye was said.
    QTimer settleTimer;
    bool goodbyeSaid = false;
    // An asynchronous connect was issued and neither its success nor its failure arrived.
    bool connecting = false;
    // The client's own 400 ms retry is armed.
    bool reconnectPending = false;
    // Set by the first successful connection, never cleared: from then on losses are left
    // to the base class's reconnection.
    bool everConnected = false;
};
