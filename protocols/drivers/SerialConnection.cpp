#include "SerialConnection.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "JsonValueMapping.h"

namespace {

const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("SERIAL"), 7,
                                                      [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
                                                          return new SerialConnection(d, p);
                                                      }),
                         true);
} // namespace

SerialConnection::SerialConnection(const ProtocolData &initial, QObject *parent)
    : ProtocolBase(initial, parent, PeerEcho::Never), serialPort(new QSerialPort(this))
{
    data.type = 7;
    data.icon = QStringLiteral("qrc:/images/images/serial.png");
    connect(this, &ProtocolBase::ProtocolDataChanged, this, [this] { variables.invalidate(); });
    connect(serialPort, &QSerialPort::readyRead, this, &SerialConnection::HandleReadyRead);
    connect(serialPort, &QSerialPort::errorOccurred, this, &SerialConnection::HandleError);
    connect(serialPort, &QSerialPort::bytesWritten, this, &SerialConnection::HandleBytesWritten);
}

SerialConnection::~SerialConnection()
{
    // Quietly: no slot of this half-destroyed object may run while the port goes.
    serialPort->disconnect(this);
    if (serialPort->isOpen())
        serialPort->close();
    delete serialPort;
}

void SerialConnection::ConnectToPeer()
{
    if (openPort())
        reportConnected();
}

void SerialConnection::DisconnectFromPeer()
{
    closePort();
    reportConnectionLost();
}

void SerialConnection::WriteValue(const QString &tag_name, const QString &value)
{
    if (!serialPort->isOpen()) {
        dropWrite(DroppedValues::Reason::NotConnected, tag_name);
        return;
    }
    // Port errors arrive through HandleError.
    const qint64 written =
        serialPort->write(JsonValueMapping::encodeValue(JsonValueMapping::variableOf(data.GetTag(tag_name)), value));
    if (written <= 0) {
        dropWrite(DroppedValues::Reason::PeerLost, tag_name);
        return;
    }
    backlog.valueWritten(written);
}

bool SerialConnection::peerQueueFull() const
{
    return backlog.full(flowLimits().peerQueueBytes);
}

qint64 SerialConnection::peerQueueLength() const
{
    return backlog.length();
}

void SerialConnection::HandleBytesWritten(qint64 bytes)
{
    backlog.bytesSent(bytes);
    if (!peerQueueFull())
        peerQueueDrained();
    if (settling() && backlog.length() == 0)
        QMetaObject::invokeMethod(this, [this] { settled(); }, Qt::QueuedConnection);
}

bool SerialConnection::beginSettle()
{
    return serialPort->isOpen() && backlog.length() > 0;
}

qint64 SerialConnection::discardPeerQueue()
{
    // Closing the port lets go of its write buffer; what the system took is on its way.
    return backlog.takeUnsentValues();
}

bool SerialConnection::openPort()
{
    closePort();
    serialPort->setPortName(setting(QStringLiteral("Port")).toString());
    serialPort->setBaudRate(setting(QStringLiteral("BaudRate")).toInt(), QSerialPort::AllDirections);
    serialPort->setDataBits(QSerialPort::DataBits(setting(QStringLiteral("DataBits")).toInt()));
    serialPort->setParity(QSerialPort::Parity(setting(QStringLiteral("Parity")).toInt()));
    serialPort->setStopBits(QSerialPort::StopBits(setting(QStringLiteral("StopBits")).toInt()));
    serialPort->setFlowControl(QSerialPort::NoFlowControl);
    if (serialPort->open(QIODevice::ReadWrite))
        return true;
    logEvent(QStringLiteral("Failed to open serial port"), QString::number(int(serialPort->error())),
             serialPort->errorString());
    return false;
}

void SerialConnection::closePort()
{
    dropValues(DroppedValues::Reason::PeerLost, backlog.takeUnsentValues());
    if (serialPort->isOpen())
        serialPort->close();
    readBuffer.clear();
}

void SerialConnection::HandleReadyRead()
{
    const LineFramer::Result received = readBuffer.feed(serialPort->readAll());
    if (received.oversized > 0) {
        // Each such frame may have held values of any tag: it counts as one value.
        dropValues(DroppedValues::Reason::Oversized, received.oversized, QString());
        if (tooLongTold.pass())
            logEvent(QStringLiteral("Frame too long"), QString(),
                     QStringLiteral("More than %1 bytes without a carriage return; dropped up to the next one")
                         .arg(LineFramer::kDefaultMaxFrameBytes));
    }
    for (const QByteArray &frame : received.frames) {
        if (!frame.isEmpty())
            processFrame(frame);
    }
}

void SerialConnection::processFrame(const QByteArray &frame)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(frame, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        logEvent(QStringLiteral("Invalid JSON received"), QString::number(int(error.error)), error.errorString());
        return;
    }
    const auto updates = JsonValueMapping::tagUpdates(document.object(), variables.of(data.tags));
    for (const JsonValueMapping::TagUpdate &update : updates)
        UpdateTagValue(update.value, data.TagAt(update.tag));
}

void SerialConnection::HandleError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError)
        return;
    logEvent(QStringLiteral("Serial port error"), QString::number(int(error)), serialPort->errorString());
    // The device is gone (unplugged, the far end of a pty closed): Qt reports a resource
    // error, or a read error when the device reads as ended, and keeps raising the read
    // error for as long as the port stays open. The port is useless until reopened, so the
    // connection is lost and the reconnection series takes over.
    const bool device_gone = error == QSerialPort::ResourceError || error == QSerialPort::ReadError;
    if (device_gone && serialPort->isOpen()) {
        closePort();
        reportConnectionLost();
    }
}
