#include "SocketTcpIp.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QTimer>

#include "NetworkSettingCheck.h"
#include "JsonValueMapping.h"

namespace {
Q_LOGGING_CATEGORY(lcSocket, "quenderfall.socket")

const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("SOCKET_TCP_IP"), 6,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new SocketTcpIp(d, p);
                                                      }),
                         true);
} // namespace

SocketTcpIp::SocketTcpIp(const ProtocolData &initial, QObject *parent)
    : ProtocolBase(initial, parent), socket(new QTcpSocket(this)), resumeTimer(new QTimer(this))
{
    data.type = 6;
    data.icon = QStringLiteral("qrc:/images/images/tcp_ip.png");
    socket->setReadBufferSize(kReadBufferBytes);
    resumeTimer->setInterval(kResumeCheckMs);
    connect(resumeTimer, &QTimer::timeout, this, &SocketTcpIp::ResumeReading);
    connect(socket, &QTcpSocket::connected, this, &SocketTcpIp::OnConnected);
    connect(socket, &QTcpSocket::disconnected, this, &SocketTcpIp::OnDisconnected);
    connect(socket, &QTcpSocket::readyRead, this, &SocketTcpIp::OnReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &SocketTcpIp::OnErrorOccurred);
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
    // Aborting an established connection raises disconnected, reported as a loss.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
    connectToConfiguredHost();
}

void SocketTcpIp::connectToConfiguredHost()
{
    lineBuffer.clear();
    resumeTimer->stop();
    holdLogged = false;
    socket->connectToHost(setting(QStringLiteral("Ip")).toString(),
                          quint16(setting(QStringLiteral("Port")).toUInt()), QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void SocketTcpIp::DisconnectFromPeer()
{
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
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(JsonValueMapping::encodeValue(JsonValueMapping::variableOf(data.GetTag(tag_name)), value));
}

void SocketTcpIp::OnConnected()
{
    reportConnected();
}

void SocketTcpIp::OnDisconnected()
{
    lineBuffer.clear();
    resumeTimer->stop();
    reportConnectionLost();
}

void SocketTcpIp::OnErrorOccurred(QAbstractSocket::SocketError socketError)
{
    qCWarning(lcSocket) << "Socket error:" << QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(socketError)
                        << socket->errorString();
    logEvent(QStringLiteral("Socket error"), QString::number(int(socketError)), socket->errorString());
}

void SocketTcpIp::holdReading()
{
    if (!holdLogged) {
        holdLogged = true;
        logEvent(QStringLiteral("Reading paused while values are routed"), QString(),
                 QStringLiteral("More than %1 received values wait for routing; the peer is read as they are routed")
                     .arg(kMaxValuesAwaitingRoute));
    }
    if (!resumeTimer->isActive())
        resumeTimer->start();
}

void SocketTcpIp::ResumeReading()
{
    if (valuesAwaitingRoute() >= kMaxValuesAwaitingRoute)
        return;
    resumeTimer->stop();
    if (socket->bytesAvailable() > 0)
        OnReadyRead();
}

void SocketTcpIp::OnReadyRead()
{
    if (valuesAwaitingRoute() >= kMaxValuesAwaitingRoute) {
        holdReading();
        return;
    }
    const LineFramer::Result received = lineBuffer.feed(socket->readAll());
    for (int i = 0; i < received.oversized; ++i) {
        qCWarning(lcSocket) << "Line longer than" << LineFramer::kDefaultMaxFrameBytes
                            << "bytes dropped up to its line feed";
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
        qCWarning(lcSocket) << "Invalid JSON received:" << line << "-" << error.errorString();
        logEvent(QStringLiteral("Invalid JSON received"), QString::number(int(error.error)), error.errorString());
        return;
    }
    if (!document.isObject()) {
        qCWarning(lcSocket) << "Expected JSON object, got:" << document;
        logEvent(QStringLiteral("Expected JSON object"), QString(), QStringLiteral("Document is not a JSON object"));
        return;
    }
    const auto updates = JsonValueMapping::tagUpdates(document.object(), data.tags);
    for (const JsonValueMapping::TagUpdate &update : updates)
        UpdateTagValue(update.value, data.TagAt(update.tag));
}

QString SocketTcpIp::invalidSettings() const
{
    return NetworkSettingCheck::firstProblem({NetworkSettingCheck::address(data.customData, QStringLiteral("Ip"), {}),
                                              NetworkSettingCheck::port(data.customData, QStringLiteral("Port"), {})});
}
