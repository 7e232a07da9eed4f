// Connection type "SERIAL": exchanges tag values with a device on a serial port as small
// JSON objects. Each written value goes out as one object; received frames end with a
// carriage return and each holds one object whose members select tags by "Variable".
// Toward the device, at most FlowLimits::peerQueueBytes wait in the port's write buffer;
// routed values wait in the inbox beyond that, and values still unsent when the port closes
// are counted as dropped. A stop waits a moment for the buffer to empty.
// Thread: the object and its port live on the connection's worker thread; the driver
// operations and the port's slots run there only. The ProtocolIf operations may be called
// from any thread (see ProtocolBase).
#pragma once

#include <QSerialPort>

#include "ByteStreamBacklog.h"
#include "LineFramer.h"
#include "ProtocolBase.h"
#include "TagVariables.h"

class SerialConnection : public ProtocolBase
{
    Q_OBJECT
public:
    SerialConnection(const ProtocolData &data, QObject *parent);
    ~SerialConnection() override;

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    bool peerQueueFull() const override;
    qint64 peerQueueLength() const override;
    bool beginSettle() override;
    qint64 discardPeerQueue() override;

private Q_SLOTS:
    void HandleReadyRead();
    void HandleBytesWritten(qint64 bytes);
    void HandleError(QSerialPort::SerialPortError error);

private:
    bool openPort();
    void closePort();
    void processFrame(const QByteArray &frame);

    QSerialPort *serialPort = nullptr;
    // Bytes received and not yet taken as a frame.
    LineFramer readBuffer{'\r'};
    // Frames too long are told at most once a second.
    RepeatedEventThrottle tooLongTold;
    ByteStreamBacklog backlog{serialPort};
    // The tags each received member feeds.
    TagVariables variables;
};
