/*
 * Runs the two extra ends that r1's values fan out to: an HTTP service whose reply depends on
 * `mood_`, and a raw TCP server that reads JSON objects from each connection. `start()` must run
 * before `configure()` or `proxy()`, because it creates the proxies whose ports those two use.
 * `begin()` and `end()` turn schedule steps into proxy holds and cuts, a change of `mood_`, or
 * closing and reopening a server; `endFaults()` undoes every one of them. `ends()` first reads
 * whatever the open sockets still hold, then builds both histories for the checker.
 */
#include "FanOutEnds.h"

#include <QJsonDocument>
#include <QTcpSocket>

#include "CuttingProxy.h"
#include "FaultRig.h"

using Fault = FaultSchedule::Fault;
using Peer = FaultSchedule::Peer;
using Value = HistoryChecker::Value;

const QString FanOutEnds::kRest = QStringLiteral("FaRest");
const QString FanOutEnds::kTcp = QStringLiteral("FaTcp");
const QString FanOutEnds::kTcpEnd = QStringLiteral("TCP peer");

namespace {

const QString kRestTag = QStringLiteral("rest");
// The member read from each JSON object the TCP peer receives, and also the tag name used for the
// TCP connection.
const QString kTcpTag = QStringLiteral("x");

// The texts of the JSON objects a stream holds one after another ({"x":"5"}{"x":"6"}...),
// taken from the front of bytes; an object begun stays.
QStringList objectTexts(QByteArray &bytes, const QString &member)
{
    QStringList texts;
    for (;;) {
        const qsizetype open = bytes.indexOf('{');
        const qsizetype close = open < 0 ? -1 : bytes.indexOf('}', open);
        // An object whose closing brace has not arrived yet stays in `bytes` for the next read:
        // `{"x":"5"}{"x"` yields "5" and leaves `{"x"` behind.
        if (close < 0)
            return texts;
        const QJsonObject object = QJsonDocument::fromJson(bytes.mid(open, close - open + 1)).object();
        bytes.remove(0, close + 1);
        const QJsonValue value = object.value(member);
        // A numeric member becomes the text of its number, so `{"x":6}` gives "6".
        texts << (value.isString() ? value.toString() : QString::number(value.toDouble()));
    }
}

} // namespace

FanOutEnds::FanOutEnds()
{
    service_.handler = [this](const HttpTestRequest &request) {
        // Adds one flag per request, in the order the handler sees them; `restTexts()` pairs these
        // flags by index with `service_.requests`.
        refused_ << (mood_ == Service::Refuses);
        if (mood_ == Service::Silent) {
            HttpTestResponse silence;
            silence.kind = HttpTestResponse::Silence;
            return silence;
        }
        if (mood_ == Service::Refuses)
            return HttpTestResponse::json(R"({"error":"busy"})", 503);
        // The reply echoes back whatever the request carried under the tag, returned as "value".
        return HttpTestResponse::json(QJsonDocument(QJsonObject{{"value", request.json().value(kRestTag)}})
                                          .toJson(QJsonDocument::Compact));
    };
    QObject::connect(&peer_, &QTcpServer::newConnection, &peer_, [this] { acceptPeer(); });
}

FanOutEnds::~FanOutEnds()
{
    // The sockets go with the server: nothing of theirs is read then.
    for (QTcpSocket *socket : std::as_const(peerSockets_))
        socket->disconnect();
}

QString FanOutEnds::start()
{
    if (!service_.listen())
        return QStringLiteral("the REST service could not listen");
    servicePort_ = service_.port();
    if (!peer_.listen(QHostAddress::LocalHost))
        return QStringLiteral("the TCP peer could not listen");
    peerPort_ = peer_.serverPort();
    // Each proxy forwards to the port its server first listened on, so the program only ever
    // reaches a server through its proxy.
    restProxy_ = std::make_unique<CuttingProxy>(servicePort_);
    tcpProxy_ = std::make_unique<CuttingProxy>(peerPort_);
    if (restProxy_->port() == 0 || tcpProxy_->port() == 0)
        return QStringLiteral("a proxy could not listen");
    return QString();
}

void FanOutEnds::configure(QJsonObject &config, QJsonArray &r1_links, int buffer_size) const
{
    config.insert(kRest, FaultRig::connection("REST_API_CLIENT",
                                              {{"Ip", QStringLiteral("http://127.0.0.1:%1").arg(restProxy_->port())},
                                               {"Timeout", 2000},
                                               {"AuthType", "None"}},
                                              kRestTag, {{"Variable", "/value"}, {"Method", "POST"}}, QJsonArray(),
                                              buffer_size));
    config.insert(kTcp, FaultRig::connection("SOCKET_TCP_IP",
                                             {{"Ip", "127.0.0.1"}, {"Port", QString::number(tcpProxy_->port())}},
                                             kTcpTag, {{"Variable", kTcpTag}}, QJsonArray(), buffer_size));
    for (const auto &[name, tag] : {std::pair{kRest, kRestTag}, std::pair{kTcp, kTcpTag}})
        r1_links.append(FaultRig::link(name, tag));
}

CuttingProxy *FanOutEnds::proxy(Peer peer) const
{
    // Any peer other than REST or TCP has no proxy here, so callers get nullptr.
    return peer == Peer::Rest ? restProxy_.get() : peer == Peer::Tcp ? tcpProxy_.get() : nullptr;
}

void FanOutEnds::begin(const FaultSchedule::Step &step)
{
    if (step.fault == Fault::SocketCut) {
        // The hold set here stays in place until `end()` or `endFaults()` releases it.
        proxy(step.peer)->hold(true);
        proxy(step.peer)->cut();
    } else if (step.peer == Peer::Rest) {
        if (step.fault == Fault::Hang)
            mood_ = Service::Silent;
        else if (step.fault == Fault::Refuse)
            mood_ = Service::Refuses;
        else if (step.fault == Fault::Stop)
            service_.close();
    } else if (step.peer == Peer::Tcp && step.fault == Fault::Stop) {
        closePeer();
    }
}

void FanOutEnds::end(const FaultSchedule::Step &step)
{
    if (step.fault == Fault::SocketCut) {
        proxy(step.peer)->hold(false);
    } else if (step.peer == Peer::Rest) {
        mood_ = Service::Answers;
        // After a Stop the service listens on its old port again, because the proxy still forwards
        // to `servicePort_`.
        if (step.fault == Fault::Stop && !service_.listen(servicePort_))
            qWarning("the REST service could not listen again");
    } else if (step.peer == Peer::Tcp && step.fault == Fault::Stop && !peer_.isListening()) {
        if (!peer_.listen(QHostAddress::LocalHost, peerPort_))
            qWarning("the TCP peer could not listen again");
    }
}

void FanOutEnds::endFaults()
{
    mood_ = Service::Answers;
    // A zero port means `start()` never got this far, so there is nothing to reopen.
    if (servicePort_ != 0 && !service_.port())
        (void)service_.listen(servicePort_);
    if (peerPort_ != 0 && !peer_.isListening())
        (void)peer_.listen(QHostAddress::LocalHost, peerPort_);
    for (CuttingProxy *proxy : {restProxy_.get(), tcpProxy_.get()}) {
        if (proxy)
            proxy->hold(false);
    }
}

void FanOutEnds::acceptPeer()
{
    while (QTcpSocket *socket = peer_.nextPendingConnection()) {
        peerSockets_ << socket;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { readPeer(socket); });
        // Whatever arrived just before the peer disconnected is still parsed before the socket is
        // forgotten.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            readPeer(socket);
            peerSockets_.removeAll(socket);
            unread_.remove(socket);
            socket->deleteLater();
        });
    }
}

void FanOutEnds::readPeer(QTcpSocket *socket)
{
    // Keeps a partial object for each socket between reads, so one object split across two reads
    // is parsed once it is whole.
    QByteArray &bytes = unread_[socket];
    bytes += socket->readAll();
    tcpTexts_ << objectTexts(bytes, kTcpTag);
}

void FanOutEnds::closePeer()
{
    peer_.close();
    for (QTcpSocket *socket : std::as_const(peerSockets_)) {
        // What came before the close is the peer's; what is unread goes with the connection.
        readPeer(socket);
        // Disconnecting the signals first stops the `disconnected` handler, triggered by
        // `abort()`, from reading the socket again and scheduling its deletion a second time.
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
    peerSockets_.clear();
    unread_.clear();
}

QStringList FanOutEnds::restTexts() const
{
    QStringList texts;
    for (qsizetype i = 0; i < service_.requests.size(); ++i) {
        // Refused requests are left out; a request with no flag counts as not refused.
        if (!refused_.value(i))
            texts << service_.requests.at(i).json().value(kRestTag).toString();
    }
    return texts;
}

QList<HistoryChecker::End> FanOutEnds::ends(const QHash<QString, QList<Value>> &catalog, const QList<Value> &taken,
                                            const QString &source)
{
    // Reads whatever the sockets hold that has not been parsed yet, so that this history is
    // complete.
    for (QTcpSocket *socket : std::as_const(peerSockets_))
        readPeer(socket);
    const auto end = [&](const QString &name, const QString &connection, const QStringList &texts) {
        HistoryChecker::End end;
        end.name = name;
        end.connections = {source, connection};
        end.expected = taken;
        end.catalog = catalog;
        end.entries = HistoryChecker::handedTexts(texts);
        return end;
    };
    HistoryChecker::End rest = end(QStringLiteral("REST service"), kRest, restTexts());
    // Tells the checker how many requests were refused, so that these can be told apart from
    // losses.
    rest.refused = std::count(refused_.cbegin(), refused_.cend(), true);
    return {rest, end(kTcpEnd, kTcp, tcpTexts_)};
}
