/*
 * Runs a blocking request-reply exchange over QTcpSocket for derived probes: connect, write
 * request(), wait for data, and hand everything read to evaluate().
 */
#include "TcpRequestProbe.h"

#include <QTcpSocket>

ProbeResult TcpRequestProbe::outcome(bool success, double confidence, const QString &details) const
{
    return ProbeResult{success, confidence, protocolName(), details};
}

ProbeResult TcpRequestProbe::probe(const QString &host, quint16 port, qint32 timeoutMs) const
{
    ProbeResult result = outcome(false, 0.0, QString());
    QTcpSocket socket;
    socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Each of the three waits gets the full timeout. A connect failure returns success false and
    // confidence 0, with the socket's error text.
    if (!socket.waitForConnected(timeoutMs)) {
        result.details = socket.errorString();
        return result;
    }
    socket.write(request());
    socket.waitForBytesWritten(timeoutMs);
    // Data may already be buffered by the write wait.
    if (socket.bytesAvailable() <= 0 && !socket.waitForReadyRead(timeoutMs)) {
        result.details = noReplyText();
        return result;
    }
    return evaluate(socket.readAll());
}
