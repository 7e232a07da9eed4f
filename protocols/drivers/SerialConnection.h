// Connection type "SERIAL": exchanges tag values with a device on a serial port as small
// JSON objects. Each written value goes out as one object; received frames end with a
// carriage return and each holds one object whose members select tags by "Variable".
// Thread: the object and its port live on the connection's worker thread; the driver
// operations and the port's slots run there only. The ProtocolIf operations may be called
// from any thread (see ProtocolBase).
#pragma once

#include <QSerialPort>

#include "LineFramer.h"
#include "ProtocolBase.h"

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

private Q_SLOTS:
    void HandleReadyRead();
    void HandleError(QSerialPort::SerialPortError error);

private:
    bool openPort();
    void closePort();
    void processFrame(const QByteArray &frame);

    QSerialPort *serialPort = nullptr;
    // Bytes received and not yet taken as a frame.
    LineFramer readBuffer{'\r'};
};
