#include "NetworkScanner.h"

#include <QLoggingCategory>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "Ipv4Cidr.h"
#include "NeighborTable.h"

Q_LOGGING_CATEGORY(lcNetworkScanner, "quenderfall.discovery.network_scanner", QtInfoMsg)

namespace {

bool isSet(const std::atomic_bool *flag)
{
    return flag && flag->load();
}

class QtTcpConnectChecker : public ITcpConnectChecker
{
public:
    bool canConnect(const QString &host, quint16 port, qint32 timeoutMs) override
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            QTcpSocket socket;
            socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
            if (socket.waitForConnected(timeoutMs)) {
                socket.disconnectFromHost();
                return true;
            }
            QThread::msleep(10);
        }
        return false;
    }
};

class QtNeighborTableProvider : public INeighborTableProvider
{
public:
    QList<DiscoveredDevice> neighbors(qint32 timeoutMs) override
    {
        return NeighborTable::parse(NeighborTable::readText(timeoutMs));
    }
};

} // namespace

NetworkScanner::NetworkScanner(std::shared_ptr<INeighborTableProvider> provider,
                               std::shared_ptr<ITcpConnectChecker> checker, QObject *parent)
    : QObject(parent),
      provider_(provider ? std::move(provider) : std::make_shared<QtNeighborTableProvider>()),
      checker_(checker ? std::move(checker) : std::make_shared<QtTcpConnectChecker>())
{
}

NetworkScanner::~NetworkScanner()
{
    checker_.reset();
    provider_.reset();
}

QStringList NetworkScanner::candidateHosts(const QString &subnet, qint32 scanMode)
{
    Ipv4Cidr cidr;
    if (!parseIpv4Cidr(subnet, cidr))
        return {};
    const quint32 first = cidr.network + 1;
    const quint32 last = cidr.broadcast - 1;
    if (first >= cidr.broadcast)
        return {};
    const quint32 hosts = cidr.broadcast - first;

    quint32 cap = 128;
    switch (scanMode) {
    case 1:
        cap = hosts <= 1024 ? hosts : 512;
        break;
    case 2:
        cap = 4096;
        break;
    case 0:
        cap = hosts <= 254 ? hosts : 128;
        break;
    default:
        break;
    }

    QStringList result;
    if (cap >= hosts) {
        result.reserve(int(hosts));
        for (quint32 address = first; address <= last; ++address)
            result << ipv4Text(address);
        return result;
    }

    // Evenly spaced sample of cap addresses; a repeated address is taken once.
    const double step = double(hosts) / double(cap);
    QSet<quint32> taken;
    result.reserve(int(cap));
    for (quint32 j = 0; j < cap; ++j) {
        const quint32 offset = quint32(double(j) * step);
        quint32 address = first + offset;
        if (address > last)
            address = last;
        if (address < first)
            address = first;
        if (taken.contains(address))
            continue;
        taken.insert(address);
        result << ipv4Text(address);
    }
    return result;
}

QList<quint16> NetworkScanner::defaultProbePorts(const QList<quint16> &requested)
{
    if (!requested.isEmpty())
        return requested;
    return {80, 443, 502, 1883, 4840};
}

qint32 NetworkScanner::connectTimeoutMs(qint32 timeoutMs)
{
    return qMax(120, qMin(timeoutMs, timeoutMs / 2));
}

NetworkScanner::KnownDevices NetworkScanner::neighborDevices(const DiscoveryConfig &config) const
{
    KnownDevices known;
    for (const DiscoveredDevice &device : provider_->neighbors(config.timeoutMs)) {
        if (isIpv4InSubnet(device.ipAddress, config.subnetRange))
            known.insert(device.ipAddress, device);
    }
    return known;
}

QList<QFuture<NetworkScanner::HostProbeOutcome>>
NetworkScanner::probeCandidateHosts(const QStringList &candidates, const QList<quint16> &probePorts,
                                    qint32 connectTimeout, QThreadPool *pool, const KnownDevices &known,
                                    const std::atomic_bool *cancelFlag) const
{
    QList<QFuture<HostProbeOutcome>> futures;
    if (!pool)
        return futures;
    const std::shared_ptr<ITcpConnectChecker> checker = checker_;
    for (const QString &host : candidates) {
        if (isSet(cancelFlag))
            break;
        if (known.contains(host))
            continue;
        futures << QtConcurrent::run(pool, [checker, host, probePorts, connectTimeout, cancelFlag] {
            QThread::msleep(3);
            for (quint16 port : probePorts) {
                if (isSet(cancelFlag))
                    break;
                if (checker->canConnect(host, port, connectTimeout))
                    return HostProbeOutcome(host, true);
            }
            return HostProbeOutcome(host, false);
        });
    }
    return futures;
}

void NetworkScanner::collectProbeResults(QList<QFuture<HostProbeOutcome>> &futures, KnownDevices &known,
                                         const ProbeProgress &onProbed)
{
    const int total = int(futures.size());
    int probed = 0;
    for (QFuture<HostProbeOutcome> &future : futures) {
        future.waitForFinished();
        const HostProbeOutcome outcome = future.result();
        if (onProbed)
            onProbed(++probed, total);
        if (!outcome.second)
            continue;
        DiscoveredDevice device;
        device.ipAddress = outcome.first;
        known.insert(device.ipAddress, device);
    }
}

QList<DiscoveredDevice> NetworkScanner::discover(const DiscoveryConfig &config, const QList<quint16> &probePorts,
                                                 const std::atomic_bool *cancelFlag,
                                                 const ProbeProgress &onProbed) const
{
    KnownDevices known = neighborDevices(config);
    const QStringList candidates = candidateHosts(config.subnetRange, config.scanMode);
    if (candidates.isEmpty())
        return known.values();
    const QList<quint16> ports = defaultProbePorts(probePorts);

    {
        QThreadPool pool;
        pool.setMaxThreadCount(qMax(1, config.maxConcurrentRequests));
        QList<QFuture<HostProbeOutcome>> futures =
            probeCandidateHosts(candidates, ports, connectTimeoutMs(config.timeoutMs), &pool, known, cancelFlag);
        collectProbeResults(futures, known, onProbed);
        pool.waitForDone();
    }

    qCInfo(lcNetworkScanner) << "Network discovery yielded" << known.size() << "devices";
    return known.values();
}
