#include "OpcUaPortProbe.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace OpcUaPortProbe {

namespace {
bool taken(const QHostAddress &address, quint16 port, QString *detail)
{
    QTcpSocket socket;
    // Reusing the address passes over connections of an earlier server that linger in
    // TIME_WAIT, never over a socket that listens.
    if (socket.bind(address, port, QAbstractSocket::ReuseAddressHint))
        return false;
    // Other failures (e.g. no IPv6 on this machine) are left to the server's own start.
    if (socket.error() != QAbstractSocket::AddressInUseError)
        return false;
    if (detail)
        *detail = socket.errorString();
    return true;
}
} // namespace

bool isTaken(const QString &host, quint16 port, QString *detail)
{
    if (host.isEmpty())
        return taken(QHostAddress::AnyIPv4, port, detail) || taken(QHostAddress::AnyIPv6, port, detail);
    QString literal = host;
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']')))
        literal = literal.mid(1, literal.size() - 2);
    const QHostAddress address(literal);
    if (address.isNull())
        return false;
    return taken(address, port, detail);
}

} // namespace OpcUaPortProbe
