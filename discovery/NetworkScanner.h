// Host discovery over one IPv4 subnet: neighbour-table entries of the subnet plus the
// candidate addresses that accept a TCP connection on one of the probe ports.
// Thread: created on the GUI thread with the discovery manager; discover() runs on the
// discovery job's thread and fans the connect tests out to a private pool of its own. The
// scanner keeps no state between calls, so calls on different threads don't interfere.
#pragma once

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

#include "DiscoveryRecords.h"

class QThreadPool;

// Tests whether a TCP connection to host:port can be opened. Must be callable from any
// thread at once.
class ITcpConnectChecker
{
public:
    virtual ~ITcpConnectChecker() = default;
    virtual bool canConnect(const QString &host, quint16 port, qint32 timeoutMs) = 0;
};

// Gives the operating system's neighbour table: devices with ipAddress and macAddress.
class INeighborTableProvider
{
public:
    virtual ~INeighborTableProvider() = default;
    virtual QList<DiscoveredDevice> neighbors(qint32 timeoutMs) = 0;
};

class NetworkScanner : public QObject
{
    Q_OBJECT
public:
    using KnownDevices = QHash<QString, DiscoveredDevice>;
    using HostProbeOutcome = QPair<QString, bool>;

    explicit NetworkScanner(std::shared_ptr<INeighborTableProvider> provider = nullptr,
                            std::shared_ptr<ITcpConnectChecker> checker = nullptr, QObject *parent = nullptr);
    ~NetworkScanner() override;

    // Called on the discovering thread after each candidate host's connect tests with the
    // number of candidates tested so far and their total.
    using ProbeProgress = std::function<void(int probed, int total)>;

    QList<DiscoveredDevice> discover(const DiscoveryConfig &config, const QList<quint16> &probePorts,
                                     const std::atomic_bool *cancelFlag,
                                     const ProbeProgress &onProbed = ProbeProgress()) const;

    static QStringList candidateHosts(const QString &subnet, qint32 scanMode);
    static QList<quint16> defaultProbePorts(const QList<quint16> &requested);
    static qint32 connectTimeoutMs(qint32 timeoutMs);

    KnownDevices neighborDevices(const DiscoveryConfig &config) const;
    QList<QFuture<HostProbeOutcome>> probeCandidateHosts(const QStringList &candidates, const QList<quint16> &probePorts,
                                                         qint32 connectTimeout, QThreadPool *pool,
                                                         const KnownDevices &known,
                                                         const std::atomic_bool *cancelFlag) const;
    static void collectProbeResults(QList<QFuture<HostProbeOutcome>> &futures, KnownDevices &known,
                                    const ProbeProgress &onProbed = ProbeProgress());

private:
    std::shared_ptr<INeighborTableProvider> provider_;
    std::shared_ptr<ITcpConnectChecker> checker_;
};
