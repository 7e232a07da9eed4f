// Which Modbus RTU client connections open a given serial port: those whose "Port" names
// it. A Modbus RTU server's port is named after the server, so a rename leaves the clients
// pointed at the old name behind.
// Pure; any thread.
#pragma once

#include <QList>
#include <QStringList>

#include "ProtocolData.h"

namespace RtuPortUsers {

// Names, in sorted order, of the Modbus RTU clients among connections whose "Port" is port
// (both trimmed and cleaned as paths); none for an empty port.
QStringList clientsOn(const QString &port, const QList<ProtocolData> &connections);

// The title and text telling the user that the clients (at least one) still open old_port
// after the server was renamed and its port became new_port; the paths as the system writes
// them.
struct LeftBehindMessage
{
    QString title;
    QString text;
};
LeftBehindMessage leftBehindMessage(const QString &server, const QString &new_port, const QStringList &clients,
                                    const QString &old_port);

} // namespace RtuPortUsers
