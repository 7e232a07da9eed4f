// Stand-ins for the network seams of discovery: a neighbour table, connect checker,
// reachability tester and probe that answer from tables and record what they were asked,
// so scans run without touching any address.
// Thread: callable from the scanners' worker threads at once (calls are recorded under a
// mutex); configure them before a scan starts.
#pragma once

#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QStringList>

#include "IProtocolProbe.h"
#include "NetworkScanner.h"
#include "PortScanner.h"
#include "ProtocolDetector.h"
#include "ProtocolDiscoveryManager.h"
#include "ProtocolRegistry.h"

class FakeNeighborTable : public INeighborTableProvider
{
public:
    explicit FakeNeighborTable(QList<DiscoveredDevice> devices = {}) : devices(std::move(devices)) {}
    QList<DiscoveredDevice> neighbors(qint32) override { return devices; }
    QList<DiscoveredDevice> devices;
};

class FakeConnectChecker : public ITcpConnectChecker
{
public:
    explicit FakeConnectChecker(QSet<QString> alive = {}) : alive(std::move(alive)) {}
    bool canConnect(const QString &host, quint16 port, qint32) override
    {
        QMutexLocker lock(&mutex);
        calls << QStringLiteral("%1:%2").arg(host).arg(port);
        return alive.contains(host);
    }
    QStringList recorded()
    {
        QMutexLocker lock(&mutex);
        return calls;
    }
    QSet<QString> alive;

private:
    QMutex mutex;
    QStringList calls;
};

// Open ports answer "open"; a hook may run during a check (to cancel a scan mid-way).
class FakeReachability : public IPortReachability
{
public:
    bool checkTcp(const QString &, quint16 port, qint32, QString *detail) override { return check(port, detail); }
    bool checkUdp(const QString &, quint16 port, qint32, QString *detail) override { return check(port, detail); }
    QSet<quint16> openPorts;
    std::function<void()> duringCheck;

private:
    bool check(quint16 port, QString *detail)
    {
        if (duringCheck)
            duringCheck();
        const bool open = openPorts.contains(port);
        *detail = open ? QStringLiteral("fake open") : QStringLiteral("fake closed");
        return open;
    }
};

class FakeProbe : public IProtocolProbe
{
public:
    FakeProbe(QString name, ProbeResult result) : name(std::move(name)), result(std::move(result)) {}
    QString protocolName() const override { return name; }
    QList<quint16> defaultPorts() const override { return {}; }
    ProbeResult probe(const QString &, quint16 port, qint32 timeoutMs) const override
    {
        QMutexLocker lock(&mutex);
        calls << qMakePair(port, timeoutMs);
        return result;
    }
    QString name;
    ProbeResult result;
    mutable QMutex mutex;
    mutable QList<QPair<quint16, qint32>> calls;
};

// Port checks that hold every host of one subnet until the test lets them go.
class GatedReachability : public IPortReachability
{
public:
    bool checkTcp(const QString &host, quint16 port, qint32, QString *detail) override
    {
        if (!gatedPrefix.isEmpty() && host.startsWith(gatedPrefix)) {
            entered.release();
            gate.acquire();
            gate.release();
        }
        const bool open = openPorts.contains(port);
        *detail = open ? QStringLiteral("open") : QStringLiteral("closed");
        return open;
    }
    bool checkUdp(const QString &, quint16, qint32, QString *detail) override
    {
        *detail = QStringLiteral("closed");
        return false;
    }
    QSet<quint16> openPorts;
    QString gatedPrefix;
    QSemaphore entered;
    QSemaphore gate;
};

// A discovery manager whose hosts, ports and services come only from the stand-ins above
// (an empty neighbour table, no probes): it never sends a packet.
inline std::unique_ptr<ProtocolDiscoveryManager> makeOfflineManager(std::shared_ptr<ITcpConnectChecker> checker,
                                                                    std::shared_ptr<IPortReachability> reachability)
{
    auto registry = ProtocolRegistry::createDefault();
    return std::make_unique<ProtocolDiscoveryManager>(
        std::make_unique<NetworkScanner>(std::make_shared<FakeNeighborTable>(), std::move(checker)),
        std::make_unique<PortScanner>(std::move(reachability)),
        std::make_unique<ProtocolDetector>(registry, QList<std::shared_ptr<IProtocolProbe>>{}), registry);
}
