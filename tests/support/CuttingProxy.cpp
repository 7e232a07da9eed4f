#include "CuttingProxy.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <optional>
#include <utility>

// Lives on the proxy's thread.
class CuttingProxyWorker : public QObject
{
public:
    explicit CuttingProxyWorker(quint16 target) : target_(target) {}

    quint16 listen()
    {
        server_ = new QTcpServer(this);
        connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
        return server_->listen(QHostAddress::LocalHost, 0) ? server_->serverPort() : 0;
    }

    int cut()
    {
        // The list is copied and all state is cleared before any socket is aborted, so the
        // returned count is every pair listed, including those whose sockets are already gone. The
        // receive filter is kept across a cut.
        const QList<Pair> pairs = pairs_;
        pairs_.clear();
        waiting_.clear();
        levels_.clear();
        received_.clear();
        sentHeld_ = sentDropped_ = false;
        for (const Pair &pair : pairs) {
            for (QTcpSocket *socket : {pair.client.data(), pair.peer.data()}) {
                if (socket) {
                    // Detaching first keeps the abort's disconnected signal from reaching end()
                    // for a pair that is already removed.
                    socket->disconnect(this);
                    socket->abort();
                    socket->deleteLater();
                }
            }
        }
        count_ = 0;
        return int(pairs.size());
    }

    void holdSent() { sentHeld_ = true; }
    void filterReceived(CuttingProxy::ReceivedFilter pass)
    {
        receivedFilter_ = std::move(pass);
        received_.clear();
    }
    void dropSent() { sentDropped_ = true; }
    // forward() reads anything that arrived while held and writes it after what was waiting, so
    // the order is kept.
    void releaseSent()
    {
        sentHeld_ = false;
        for (const Pair &pair : pairs_) {
            if (pair.client && pair.peer)
                forward(pair.client, pair.peer);
        }
    }

    // These are atomic because CuttingProxy reads and writes them from the caller's thread without
    // queueing.
    std::atomic<bool> held{false};
    std::atomic<bool> refuseMqtt5{false};
    std::atomic<int> count_{0};
    std::atomic<int> forwarded{0};

private:
    struct Pair
    {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> peer;
    };

    void accept()
    {
        // Drains every pending connection. While held, each one is aborted and never paired, so
        // count_ and forwarded stay unchanged.
        while (QTcpSocket *client = server_->nextPendingConnection()) {
            if (held) {
                client->abort();
                client->deleteLater();
                continue;
            }
            auto *peer = new QTcpSocket(this);
            // Reparenting makes both sockets children of the worker, so deleting the worker frees
            // any that remain.
            client->setParent(this);
            pairs_.append(Pair{client, peer});
            ++count_;
            ++forwarded;
            // Bytes from the client wait until the peer is reached.
            connect(peer, &QTcpSocket::connected, this, [this, client, peer] { forward(client, peer); });
            connect(client, &QTcpSocket::readyRead, this, [this, client, peer] { forward(client, peer); });
            connect(peer, &QTcpSocket::readyRead, this, [this, client, peer] { pass(client, peer); });
            // One side ended: the other is closed once what it received is written.
            connect(client, &QTcpSocket::disconnected, this, [this, client, peer] { end(client, peer); });
            connect(peer, &QTcpSocket::disconnected, this, [this, client, peer] { end(client, peer); });
            // A failed connect to the target ends the pair the same way a disconnect does.
            connect(peer, &QTcpSocket::errorOccurred, this, [this, client, peer] { end(client, peer); });
            peer->connectToHost(QHostAddress::LocalHost, target_);
        }
    }

    // What the peer sent, passed on to the client; with a filter, packet by packet.
    void pass(QTcpSocket *client, QTcpSocket *peer)
    {
        if (!receivedFilter_) {
            client->write(peer->readAll());
            return;
        }
        // The bytes of a packet that is not yet complete stay here between reads, keyed by client.
        QByteArray &bytes = received_[client];
        bytes += peer->readAll();
        qsizetype at = 0;
        while (true) {
            const qint64 size = packetSize(bytes, at);
            // A size of 0 means the packet at `at` is incomplete; the loop stops and the whole
            // packets before it are removed below.
            if (size <= 0)
                break;
            const QByteArray packet = bytes.mid(at, size);
            at += size;
            const std::optional<std::pair<QByteArray, QByteArray>> message =
                publishOf(packet, levels_.value(client, 4) >= 5);
            const quint8 type = quint8(packet.at(0)) >> 4;
            // A packet the filter rejects is simply not written; later packets still pass in
            // order.
            if (message ? receivedFilter_(type, message->first, message->second)
                        : receivedFilter_(type, QByteArray(), QByteArray()))
                client->write(packet);
        }
        bytes.remove(0, at);
    }

    // The size of the MQTT packet at offset at of bytes; 0 while it is not all in.
    static qint64 packetSize(const QByteArray &bytes, qsizetype at)
    {
        qint64 length = 0;
        int shift = 0;
        // The remaining length is a base-128 number of one to four bytes, low bits first. For
        // example, 0x30 0x05 gives a length of 5 and a size of 1 + 1 + 5 = 7, so it needs 7 bytes
        // from `at`; 0xC1 0x02 gives 65 + 2·128 = 321.
        for (qsizetype i = at + 1; i < bytes.size() && i <= at + 4; ++i) {
            length |= qint64(quint8(bytes.at(i)) & 0x7f) << shift;
            shift += 7;
            if ((quint8(bytes.at(i)) & 0x80) == 0) {
                const qint64 size = i + 1 - at + length;
                return bytes.size() - at >= size ? size : 0;
            }
        }
        return 0;
    }

    // A whole PUBLISH packet's topic and payload (mqtt5: properties follow the topic); nothing
    // for another packet.
    static std::optional<std::pair<QByteArray, QByteArray>> publishOf(const QByteArray &packet, bool mqtt5)
    {
        if ((quint8(packet.at(0)) >> 4) != 3)
            return std::nullopt;
        int at = 1;
        // The packet is already whole, so this loop just skips the length bytes to the topic's
        // two-byte length.
        while (quint8(packet.at(at)) & 0x80)
            ++at;
        ++at;
        if (packet.size() < at + 2)
            return std::nullopt;
        const int topic_length = (quint8(packet.at(at)) << 8) | quint8(packet.at(at + 1));
        const QByteArray topic = packet.mid(at + 2, topic_length);
        at += 2 + topic_length;
        // Nonzero QoS bits mean a packet identifier follows the topic.
        if ((quint8(packet.at(0)) & 0x06) != 0)
            at += 2; // the packet identifier
        if (mqtt5) {
            qint64 properties = 0;
            int shift = 0;
            while (at < packet.size()) {
                const quint8 byte = quint8(packet.at(at++));
                properties |= qint64(byte & 0x7f) << shift;
                shift += 7;
                if ((byte & 0x80) == 0)
                    break;
            }
            // Skips the property bytes, whose count was just read as a base-128 number.
            at += int(properties);
        }
        return std::make_pair(topic, packet.mid(at));
    }

    // What the client sent, passed on unless held back or thrown away.
    void forward(QTcpSocket *client, QTcpSocket *peer)
    {
        // Data is read even when it will be dropped, so nothing stays unread on the client.
        const QByteArray data = client->readAll();
        if (sentDropped_)
            return;
        QByteArray &waiting = waiting_[client];
        waiting += data;
        // The level is recorded once. A stream that does not start with CONNECT gets -1, which
        // counts as below 5 in pass().
        if (!levels_.contains(client)) {
            const int level = connectLevel(waiting);
            if (level != 0)
                levels_.insert(client, level);
        }
        if (refuseMqtt5 && !inspected_.contains(client)) {
            const int level = connectLevel(waiting);
            // Returning here leaves the bytes in waiting_, so they go out once the level is known
            // and accepted.
            if (level == 0)
                return; // the CONNECT's protocol level is not in yet
            inspected_.insert(client);
            if (level == 5) {
                // As a broker that speaks only 3.1.1: "unacceptable protocol version", then
                // the connection ends.
                waiting_.remove(client);
                client->write(QByteArray("\x20\x02\x00\x01", 4));
                client->disconnectFromHost();
                return;
            }
        }
        // Data stays in waiting_ while sending is held or the peer is still connecting; the peer's
        // connected signal calls forward() again.
        if (sentHeld_ || peer->state() != QAbstractSocket::ConnectedState)
            return;
        peer->write(waiting);
        waiting_.remove(client);
    }

    // The protocol level of the MQTT CONNECT bytes start with (fixed header, "MQTT" with its
    // length, then the level); 0 while it is not in; -1 for bytes that are no CONNECT.
    static int connectLevel(const QByteArray &bytes)
    {
        if (bytes.isEmpty())
            return 0;
        if (quint8(bytes.at(0)) != 0x10)
            return -1;
        int at = 1;
        while (at < bytes.size() && at <= 4 && (quint8(bytes.at(at)) & 0x80))
            ++at;
        // `at` is the last length byte. One more byte starts the variable header, then six bytes
        // hold the name length and "MQTT", then the level. For example, 0x10 0x2a 0x00 0x04 'M'
        // 'Q' 'T' 'T' 0x05 gives level_at = 8, so nine bytes are needed.
        const int level_at = at + 1 + 6;
        return bytes.size() > level_at ? quint8(bytes.at(level_at)) : 0;
    }

    void end(QTcpSocket *client, QTcpSocket *peer)
    {
        inspected_.remove(client);
        levels_.remove(client);
        received_.remove(client);
        for (qsizetype i = 0; i < pairs_.size(); ++i) {
            if (pairs_.at(i).client == client) {
                pairs_.removeAt(i);
                --count_;
                break;
            }
        }
        // Once detached, the other side's disconnected signal or error cannot run end() again for
        // this pair.
        client->disconnect(this);
        peer->disconnect(this);
        // The last bytes from the peer are delivered and the client's waiting bytes are flushed,
        // the latter subject to hold and drop, before both sides close. Anything still waiting is
        // then discarded.
        if (peer->bytesAvailable() && client->state() == QAbstractSocket::ConnectedState)
            pass(client, peer);
        if (peer->state() == QAbstractSocket::ConnectedState)
            forward(client, peer);
        waiting_.remove(client);
        client->disconnectFromHost();
        peer->disconnectFromHost();
        client->deleteLater();
        peer->deleteLater();
    }

    const quint16 target_;
    QTcpServer *server_ = nullptr;
    QList<Pair> pairs_;
    QHash<QTcpSocket *, QByteArray> waiting_;   // by client: held back, or before the peer is reached
    QSet<QTcpSocket *> inspected_;              // clients whose CONNECT was looked at
    QHash<QTcpSocket *, int> levels_;           // by client: the protocol level of its CONNECT
    QHash<QTcpSocket *, QByteArray> received_;  // by client: the peer's bytes of a packet not all in
    CuttingProxy::ReceivedFilter receivedFilter_;
    bool sentHeld_ = false;
    bool sentDropped_ = false;
};

CuttingProxy::CuttingProxy(quint16 target_port)
{
    worker_ = new CuttingProxyWorker(target_port);
    worker_->moveToThread(&thread_);
    // Blocks until the server listens on the worker's thread, so port_ is set when the constructor
    // returns.
    QMetaObject::invokeMethod(worker_, [this] { port_ = worker_->listen(); }, Qt::BlockingQueuedConnection);
}

CuttingProxy::~CuttingProxy()
{
    // The worker is cut and deleted on its own thread, where its sockets live.
    QMetaObject::invokeMethod(worker_, [this] {
        worker_->cut();
        delete worker_;
    }, Qt::BlockingQueuedConnection);
}

int CuttingProxy::cut()
{
    int cut = 0;
    // Capturing `cut` by reference is sound only because the call blocks until the lambda has run.
    QMetaObject::invokeMethod(worker_, [this, &cut] { cut = worker_->cut(); }, Qt::BlockingQueuedConnection);
    return cut;
}

void CuttingProxy::refuseMqtt5(bool refuse)
{
    // Written straight to the atomic flag; it applies to the next CONNECT inspected.
    worker_->refuseMqtt5 = refuse;
}

void CuttingProxy::hold(bool held)
{
    worker_->held = held;
}

void CuttingProxy::holdSent()
{
    QMetaObject::invokeMethod(worker_, [this] { worker_->holdSent(); }, Qt::BlockingQueuedConnection);
}

void CuttingProxy::releaseSent()
{
    QMetaObject::invokeMethod(worker_, [this] { worker_->releaseSent(); }, Qt::BlockingQueuedConnection);
}

void CuttingProxy::filterReceived(ReceivedFilter pass)
{
    // Blocking keeps `pass` alive until the worker has moved it into its own member.
    QMetaObject::invokeMethod(
        worker_, [this, &pass] { worker_->filterReceived(std::move(pass)); }, Qt::BlockingQueuedConnection);
}

void CuttingProxy::dropSent()
{
    QMetaObject::invokeMethod(worker_, [this] { worker_->dropSent(); }, Qt::BlockingQueuedConnection);
}

int CuttingProxy::connections() const
{
    // Read without waiting for the worker, so it may lag behind an accept or end that is queued.
    return worker_->count_;
}

int CuttingProxy::forwarded() const
{
    return worker_->forwarded;
}
