#include "NeighborTable.h"

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>

namespace NeighborTable {

namespace {
const QString kProcTable = QStringLiteral("/proc/net/arp");

QString runArpCommand(int timeoutMs)
{
    QProcess process;
    process.start(QStringLiteral("arp"), {QStringLiteral("-a")}, QIODevice::ReadWrite);
    if (!process.waitForFinished(timeoutMs) || process.error() == QProcess::FailedToStart) {
        process.kill();
        process.waitForFinished(100);
        return QString();
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput()) + u'\n'
        + QString::fromLocal8Bit(process.readAllStandardError());
}
} // namespace

QString withoutIncompleteEntries(const QString &procText)
{
    QStringList kept;
    for (const QString &line : procText.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList columns = line.simplified().split(u' ');
        // IP address, HW type, Flags, HW address, Mask, Device
        if (columns.size() >= 4 && columns.at(2) == QLatin1String("0x0"))
            continue;
        kept << line;
    }
    return kept.join(u'\n');
}

QString readText(int timeoutMs)
{
    QFile table(kProcTable);
    if (table.open(QIODevice::ReadOnly | QIODevice::Text))
        return withoutIncompleteEntries(QString::fromLocal8Bit(table.readAll()));
    return runArpCommand(timeoutMs);
}

QList<DiscoveredDevice> parse(const QString &text)
{
    static const QRegularExpression address_pattern(QStringLiteral("\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b"));
    static const QRegularExpression mac_pattern(QStringLiteral("(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}"));

    QHash<QString, DiscoveredDevice> devices;
    for (const QString &line : text.split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch address_match = address_pattern.match(line);
        if (!address_match.hasMatch())
            continue;
        QHostAddress address;
        if (!address.setAddress(address_match.captured()) || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        DiscoveredDevice device;
        device.ipAddress = address.toString();
        device.macAddress = mac_pattern.match(line).captured();
        devices.insert(device.ipAddress, device);
    }
    return devices.values();
}

} // namespace NeighborTable
