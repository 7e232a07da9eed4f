/*
 * Finds the Modbus RTU clients whose "Port" names a given serial port, and words the message about
 * clients left on a server's old port. Both paths are compared after trimming and QDir::cleanPath,
 * so "/dev/ttyS0 " and "/dev//ttyS0" both match "/dev/ttyS0". The message quotes each client name
 * and writes both paths with the system's separators.
 */
#include "RtuPortUsers.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>

namespace RtuPortUsers {

namespace {
constexpr ProtocolType kModbusRtuClient = 3;

QString portPath(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Blank text gives an empty path, which clientsOn takes as no port at all.
    return trimmed.isEmpty() ? QString() : QDir::cleanPath(trimmed);
}
} // namespace

QStringList clientsOn(const QString &port, const QList<ProtocolData> &connections)
{
    const QString wanted = portPath(port);
    QStringList names;
    if (wanted.isEmpty())
        return names;
    for (const ProtocolData &connection : connections) {
        if (connection.type == kModbusRtuClient
            && portPath(connection.customData.value(QStringLiteral("Port")).toString()) == wanted)
            names.append(connection.name);
    }
    // The sort makes the order of names independent of the order of the connections passed in.
    std::sort(names.begin(), names.end());
    return names;
}

LeftBehindMessage leftBehindMessage(const QString &server, const QString &new_port, const QStringList &clients,
                                    const QString &old_port)
{
    QStringList quoted;
    for (const QString &client : clients)
        quoted.append(QStringLiteral("\"%1\"").arg(client));
    const QString newPath = QDir::toNativeSeparators(new_port);
    const QString oldPath = QDir::toNativeSeparators(old_port);
    // Exactly one client takes the singular text; any other count takes the plural one, with the
    // names joined by ", ".
    if (clients.size() == 1)
        return {QCoreApplication::translate("RtuPortUsers", "Modbus RTU client left on the old port"),
                QCoreApplication::translate("RtuPortUsers",
                                            "The serial port of \"%1\" follows its name and is now %2. The Modbus "
                                            "RTU client connection %3 still opens %4, which no longer exists: set "
                                            "its serial port to the new path.")
                    .arg(server, newPath, quoted.first(), oldPath)};
    return {QCoreApplication::translate("RtuPortUsers", "Modbus RTU clients left on the old port"),
            QCoreApplication::translate("RtuPortUsers",
                                        "The serial port of \"%1\" follows its name and is now %2. The Modbus RTU "
                                        "client connections %3 still open %4, which no longer exists: set their "
                                        "serial port to the new path.")
                .arg(server, newPath, quoted.join(QStringLiteral(", ")), oldPath)};
}

} // namespace RtuPortUsers
