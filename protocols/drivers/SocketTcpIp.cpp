/*
 * Implements the TCP client driver. The constructor wires the socket's signals to slots that
 * report connection changes, cut incoming bytes into lines and track outgoing bytes in the
 * backlog. Each received line is parsed as JSON, and its members become tag updates through the
 * cached variable index. Each written value is encoded, handed to the socket, and its size is
 * added to the backlog. Connecting and disconnecting first count unread complete lines and unsent
 * values as dropped, so those losses are reported before the socket's state changes.
 */
#include "SocketTcpIp.h"

#include <algorithm>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>

#include "NetworkSettingCheck.h"
#include "JsonValueMapping.h"

namespace {

// Runs during static initialisation: the comma expression makes the registration the initialiser
// of a constant, so type 6 can be made before any connection is built.
const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("SOCKET_TCP_IP"), 6,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new SocketTcpIp(d, p);
                                                      }),
                         true);
} // namespace

SocketTcpIp::SocketTcpIp(const ProtocolData &initial, QObject *parent)
    : ProtocolBase(initial, parent, PeerEcho::Never), socket(new QTcpSocket(this))
{
    // Kept equal to the number registered above.
    data.type = 6;
    data.icon = QStringLiteral("qrc:/images/images/tcp_ip.png");
    // While reading is held, at most this many bytes wait here; beyond that the system stops
    // taking data and TCP slows the peer.
    socket->setReadBufferSize(kReadBufferBytes);
    // Changed options can rename a tag's Variable without changing the tag count, which
    // TagVariables::of alone would not notice.
    connect(this, &ProtocolBase::ProtocolDataChanged, this, [this] { variables.invalidate(); });
    connect(socket, &QTcpSocket::connected, this, &SocketTcpIp::OnConnected);
    connect(socket, &QTcpSocket::disconnected, this, &SocketTcpIp::OnDisconnected);
    connect(socket, &QTcpSocket::readyRead, this, &SocketTcpIp::OnReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &SocketTcpIp::OnErrorOccurred);
    connect(socket, &QTcpSocket::bytesWritten, this, &SocketTcpIp::OnBytesWritten);
}

SocketTcpIp::~SocketTcpIp()
{
    // Quietly: no slot of this half-destroyed object may run while the socket goes.
    socket->disconnect(this);
    socket->abort();
    delete socket;
}

void SocketTcpIp::ConnectToPeer()
{
    // Counted before the abort() below, which discards what the socket has buffered.
    dropUnreadLines(DroppedValues::Reason::PeerLost);
    // Aborting an established connection raises disconnected, reported as a loss.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
    connectToConfiguredHost();
}

void SocketTcpIp::connectToConfiguredHost()
{
    // Values the backlog still counts as unsent belong to the old connection and cannot reach the
    // new one.
    dropValues(DroppedValues::Reason::PeerLost, backlog.takeUnsentValues());
    socket->connectToHost(setting(QStringLiteral("Ip")).toString(),
                          quint16(setting(QStringLiteral("Port")).toUInt()), QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void SocketTcpIp::DisconnectFromPeer()
{
    // Nothing more is read: what the socket holds unread is let go.
    dropUnreadLines(DroppedValues::Reason::Stopped);
    switch (socket->state()) {
    case QAbstractSocket::ConnectedState:
    case QAbstractSocket::ClosingState:
        // Queued data is written first; the loss is reported through OnDisconnected.
        socket->disconnectFromHost();
        break;
    case QAbstractSocket::UnconnectedState:
        break;
    default:
        // An attempt under way is dropped: left to disconnectFromHost it would still come
        // up, be announced as connected and only then close, as an unrequested loss.
        socket->abort();
        break;
    }
}

void SocketTcpIp::WriteValue(const QString &tag_name, const QString &value)
{
    // Only an established connection takes writes; otherwise the value is counted as dropped for
    // its tag.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        dropWrite(DroppedValues::Reason::NotConnected, tag_name);
        return;
    }
    const qint64 written =
        socket->write(JsonValueMapping::encodeValue(JsonValueMapping::variableOf(data.GetTag(tag_name)), value));
    // write() returns -1 on failure; nothing taken is treated as a lost peer.
    if (written <= 0) {
        dropWrite(DroppedValues::Reason::PeerLost, tag_name);
        return;
    }
    // The backlog holds this value's bytes until bytesWritten reports them sent.
    backlog.valueWritten(written);
}

bool SocketTcpIp::peerQueueFull() const
{
    return backlog.full(flowLimits().peerQueueBytes);
}

qint64 SocketTcpIp::peerQueueLength() const
{
    return backlog.length();
}

void SocketTcpIp::OnBytesWritten(qint64 bytes)
{
    backlog.bytesSent(bytes);
    // A sender held back by a full queue is let go once the queue falls below its limit.
    if (!peerQueueFull())
        peerQueueDrained();
    // Queued, so settled() runs after this slot returns and only once the last queued byte has
    // gone.
    if (settling() && backlog.length() == 0)
        QMetaObject::invokeMethod(this, [this] { settled(); }, Qt::QueuedConnection);
}

bool SocketTcpIp::beginSettle()
{
    // A settle is worth waiting for only while connected with bytes still queued.
    return socket->state() == QAbstractSocket::ConnectedState && backlog.length() > 0;
}

qint64 SocketTcpIp::discardPeerQueue()
{
    const qint64 count = backlog.takeUnsentValues();
    // A graceful close would wait for a peer that may never read; what it has not taken is
    // counted already.
    if (count > 0) {
        // Set before abort(), which on an established connection emits disconnected before
        // returning.
        userRequestedDisconnect = true;
        socket->abort();
    }
    return count;
}

void SocketTcpIp::OnConnected()
{
    reportConnected();
}

void SocketTcpIp::OnDisconnected()
{
    // What the peer sent before it went stays readable (see dropUnreadLines).
    dropValues(DroppedValues::Reason::PeerLost, backlog.takeUnsentValues());
    reportConnectionLost();
}

void SocketTcpIp::OnErrorOccurred(QAbstractSocket::SocketError socketError)
{
    // The socket error is logged by its enum number together with the socket's text.
    logEvent(QStringLiteral("Socket error"), QString::number(int(socketError)), socket->errorString());
}

void SocketTcpIp::dropUnreadLines(DroppedValues::Reason reason)
{
    // Remaining bytes may complete a line already begun; clearing the framer afterwards discards
    // any part-line left over.
    const LineFramer::Result unread =
        lineBuffer.feed(socket->bytesAvailable() > 0 ? socket->readAll() : QByteArray());
    lineBuffer.clear();
    // Blank lines hold no value: "{..}\n\n{..}\n" counts 2.
    const qint64 lines = std::count_if(unread.frames.cbegin(), unread.frames.cend(),
                                       [](const QByteArray &line) { return !line.isEmpty(); });
    dropValues(reason, lines);
}

void SocketTcpIp::resumeReading()
{
    // readyRead is not emitted again for bytes already buffered, so data left while reading was
    // held is read here.
    if (socket->bytesAvailable() > 0)
        OnReadyRead();
}

void SocketTcpIp::OnReadyRead()
{
    // The bytes stay in the socket; resumeReading picks them up later.
    if (holdReading())
        return;
    const LineFramer::Result received = lineBuffer.feed(socket->readAll());
    if (received.oversized > 0) {
        // Each such line may have held values of any tag: it counts as one value.
        dropValues(DroppedValues::Reason::Oversized, received.oversized, QString());
        if (tooLongTold.pass())
            logEvent(QStringLiteral("Line too long"), QString(),
                     QStringLiteral("More than %1 bytes without a line feed; dropped up to the next one")
                         .arg(LineFramer::kDefaultMaxFrameBytes));
    }
    for (const QByteArray &line : received.frames)
        processLine(line);
}

void SocketTcpIp::processLine(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError) {
        logEvent(QStringLiteral("Invalid JSON received"), QString::number(int(error.error)), error.errorString());
        return;
    }
    if (!document.isObject()) {
        if (notObjectTold.pass())
            logEvent(QStringLiteral("Expected JSON object"), QString(), QStringLiteral("Document is not a JSON object"));
        return;
    }
    // Each member is matched to tags through the cached index, and each match updates one tag.
    const auto updates = JsonValueMapping::tagUpdates(document.object(), variables.of(data.tags));
    for (const JsonValueMapping::TagUpdate &update : updates)
        UpdateTagValue(update.value, data.TagAt(update.tag));
}

QString SocketTcpIp::invalidSettings() const
{
    return NetworkSettingCheck::firstProblem({NetworkSettingCheck::address(data.customData, QStringLiteral("Ip"), {}),
                                              NetworkSettingCheck::port(data.customData, QStringLiteral("Port"), {})});
}
