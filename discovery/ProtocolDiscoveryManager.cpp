/*
 * Drives one discovery job. The constructor fills in a default scanner, port scanner, registry and
 * detector (with the HTTP, MQTT, Modbus TCP and OPC UA probes) for any dependency passed as null.
 * startDiscovery validates the config and runs runDiscovery on the global thread pool. The job
 * builds the port targets, finds live hosts using the TCP target ports, then scans and classifies
 * each host in turn. The atomic cancelRequested_ flag is shared with the scanners and checked
 * between steps, and the future watcher brings the result back to onJobFinished on the manager's
 * thread.
 */
#include "ProtocolDiscoveryManager.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "HttpProbe.h"
#include "ModbusTcpProbe.h"
#include "MqttProbe.h"
#include "NetworkScanner.h"
#include "OpcUaProbe.h"
#include "PortScanner.h"
#include "ProtocolDetector.h"
#include "ProtocolRegistry.h"

Q_LOGGING_CATEGORY(lcDiscoveryManager, "quenderfall.discovery.manager", QtInfoMsg)

namespace {
const QRegularExpression &ipv4Pattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(25[0-5]|2[0-4]\\d|1\\d{2}|[1-9]?\\d)\\.(25[0-5]|2[0-4]\\d|1\\d{2}|[1-9]?\\d)\\."
        "(25[0-5]|2[0-4]\\d|1\\d{2}|[1-9]?\\d)\\.(25[0-5]|2[0-4]\\d|1\\d{2}|[1-9]?\\d)$"));
    return pattern;
}
} // namespace

ProtocolDiscoveryManager::ProtocolDiscoveryManager(std::unique_ptr<NetworkScanner> networkScanner,
                                                   std::unique_ptr<PortScanner> portScanner,
                                                   std::unique_ptr<ProtocolDetector> detector,
                                                   std::shared_ptr<ProtocolRegistry> registry, QObject *parent)
    : QObject(parent),
      networkScanner_(std::move(networkScanner)),
      portScanner_(std::move(portScanner)),
      detector_(std::move(detector)),
      registry_(std::move(registry))
{
    // Registered so that DiscoveredDevice values emitted from the job's thread can be queued to
    // receivers on other threads.
    qRegisterMetaType<DiscoveredDevice>("DiscoveredDevice");
    qRegisterMetaType<QList<DiscoveredDevice>>("QList<DiscoveredDevice>");
    if (!registry_)
        registry_ = ProtocolRegistry::createDefault();
    if (!networkScanner_)
        networkScanner_ = std::make_unique<NetworkScanner>();
    if (!portScanner_)
        portScanner_ = std::make_unique<PortScanner>();
    if (!detector_) {
        const QList<std::shared_ptr<IProtocolProbe>> probes{std::make_shared<HttpProbe>(), std::make_shared<MqttProbe>(),
                                                            std::make_shared<ModbusTcpProbe>(),
                                                            std::make_shared<OpcUaProbe>()};
        // The default detector shares registry_, so target filtering and service naming use the
        // same table.
        detector_ = std::make_unique<ProtocolDetector>(registry_, probes);
    }
    connect(&watcher_, &QFutureWatcher<QList<DiscoveredDevice>>::finished, this,
            &ProtocolDiscoveryManager::onJobFinished);
}

ProtocolDiscoveryManager::~ProtocolDiscoveryManager()
{
    // Setting the flag makes the job stop at its next check. Disconnecting keeps onJobFinished
    // from running on a manager that is being destroyed. The wait keeps the job, which uses this
    // object's members, from outliving them.
    if (watcher_.isRunning())
        cancelRequested_ = true;
    watcher_.disconnect(this);
    watcher_.waitForFinished();
}

QString ProtocolDiscoveryManager::validateConfig(const DiscoveryConfig &config)
{
    const QString range = config.subnetRange.trimmed();
    if (range.isEmpty())
        return QStringLiteral("subnetRange must not be empty");
    const QStringList parts = range.split(u'/');
    if (parts.size() != 2 || !ipv4Pattern().match(parts.at(0)).hasMatch())
        return QStringLiteral("subnetRange must be IPv4 CIDR, for example 192.168.1.0/24");
    bool ok = false;
    const int prefix = parts.at(1).toInt(&ok, 10);
    if (!ok || prefix < 1 || prefix > 30)
        return QStringLiteral("subnetRange CIDR prefix must be within [1, 30]");
    if (config.timeoutMs < 100 || config.timeoutMs > 10000)
        return QStringLiteral("timeoutMs must be within [100, 10000]");
    if (config.maxConcurrentRequests < 1 || config.maxConcurrentRequests > 256)
        return QStringLiteral("maxConcurrentRequests must be within [1, 256]");
    return QString();
}

void ProtocolDiscoveryManager::startDiscovery(const DiscoveryConfig &config)
{
    if (watcher_.isRunning()) {
        emit discoveryFailed(QStringLiteral("Discovery is already running"));
        return;
    }
    const QString reason = validateConfig(config);
    if (!reason.isEmpty()) {
        emit discoveryFailed(QStringLiteral("Invalid discovery config: %1").arg(reason));
        return;
    }
    // The flag is cleared before the job starts, since an earlier cancel leaves it set. The config
    // is captured by value, so the job keeps its own copy.
    cancelRequested_ = false;
    emit progressChanged(0, QStringLiteral("starting"));
    watcher_.setFuture(
        QtConcurrent::run(QThreadPool::globalInstance(), [this, config] { return runDiscovery(config); }));
}

void ProtocolDiscoveryManager::cancelDiscovery()
{
    // Only raises the flag. The job returns an empty list at its next check, and onJobFinished
    // reports the cancellation.
    if (watcher_.isRunning())
        cancelRequested_ = true;
}

bool ProtocolDiscoveryManager::isRunning() const
{
    return watcher_.isRunning();
}

QList<DiscoveredDevice> ProtocolDiscoveryManager::lastResults() const
{
    return lastResults_;
}

QJsonDocument ProtocolDiscoveryManager::resultsToJson(const QList<DiscoveredDevice> &devices)
{
    QJsonArray array;
    for (const DiscoveredDevice &device : devices)
        array.append(device.toJson());
    return QJsonDocument(QJsonObject{{QStringLiteral("devices"), array}});
}

void ProtocolDiscoveryManager::setBaseTargets(const QList<PortTarget> &targets)
{
    baseTargets_ = targets;
}

QList<PortTarget> ProtocolDiscoveryManager::buildPortTargets(const DiscoveryConfig &config) const
{
    // Targets replaced through setBaseTargets take precedence over the scanner's defaults, even
    // when they are an empty list.
    QList<PortTarget> targets = baseTargets_ ? *baseTargets_ : PortScanner::defaultTargets();
    if (config.scanMode == 0)
        targets = dropQuickModeTargets(targets);
    if (!config.protocols.isEmpty())
        targets = filterTargetsByProtocols(targets, config.protocols);
    return targets;
}

QList<PortTarget> ProtocolDiscoveryManager::dropQuickModeTargets(const QList<PortTarget> &targets)
{
    QList<PortTarget> kept;
    for (const PortTarget &target : targets) {
        // Drops ports 102, 44818, 47808 and 20000, which the default table assigns to s7,
        // ethernet_ip, bacnet_ip and dnp3. The transport is not compared.
        if (target.port != 102 && target.port != 44818 && target.port != 47808 && target.port != 20000)
            kept << target;
    }
    return kept;
}

QList<PortTarget> ProtocolDiscoveryManager::filterTargetsByProtocols(const QList<PortTarget> &targets,
                                                                     const QStringList &protocols) const
{
    QList<PortTarget> kept;
    for (const PortTarget &target : targets) {
        // A target is kept when any signature at its port and transport has a requested name,
        // compared case-insensitively. A target with no signature is dropped.
        const QList<ProtocolSignature> signatures = registry_->signaturesFor(target.port, target.transport);
        const bool wanted = std::any_of(signatures.cbegin(), signatures.cend(), [&](const ProtocolSignature &s) {
            return protocols.contains(s.protocolName, Qt::CaseInsensitive);
        });
        if (wanted)
            kept << target;
    }
    return kept;
}

QList<quint16> ProtocolDiscoveryManager::hostProbePorts(const QList<PortTarget> &targets)
{
    QList<quint16> ports;
    for (const PortTarget &target : targets) {
        // Only TCP target ports go to host discovery. UDP targets are still checked later by the
        // per-host port scan.
        if (target.transport == TransportTcp)
            ports << target.port;
    }
    return ports;
}

int ProtocolDiscoveryManager::progressPercent(int index, int count)
{
    if (count < 1)
        return kHostsProbedPercent;
    // Host scanning spans 60 to 90 percent. With 3 hosts, index 0 gives 1*30/3+60 = 70 and index 2
    // gives 90; a count below 1 gives 60.
    return (index + 1) * (90 - kHostsProbedPercent) / count + kHostsProbedPercent;
}

int ProtocolDiscoveryManager::hostProbePercent(int probed, int total)
{
    if (total < 1)
        return kHostsProbedPercent;
    // probed is clamped to [0, total]. With total 10 and probed 4, the result is 15 + 4*45/10 = 33
    // in integer division.
    return 15 + qBound(0, probed, total) * (kHostsProbedPercent - 15) / total;
}

bool ProtocolDiscoveryManager::isCancelled() const
{
    return cancelRequested_.load();
}

QList<DiscoveredDevice> ProtocolDiscoveryManager::discoverHosts(const DiscoveryConfig &config,
                                                                const QList<PortTarget> &targets)
{
    emit progressChanged(15, QStringLiteral("discovering devices"));
    // Connect tests of the candidate hosts take most of a scan: each finished host moves the
    // percent from 15 towards kHostsProbedPercent and the step names the count.
    int last_percent = 15;
    // Called by the network scanner during discover, on the job's thread. A repeated percent is
    // skipped except for the last host, so the final count is always emitted. last_percent is held
    // by reference, so the callback is only valid inside this call.
    const auto probed = [this, &last_percent](int done, int total) {
        const int percent = hostProbePercent(done, total);
        if (percent == last_percent && done != total)
            return;
        last_percent = percent;
        emit progressChanged(percent, QStringLiteral("discovering devices: %1 of %2 hosts probed").arg(done).arg(total));
    };
    return networkScanner_->discover(config, hostProbePorts(targets), &cancelRequested_, probed);
}

QList<PortScanResult> ProtocolDiscoveryManager::scanDevicePorts(const QString &host, const QList<PortTarget> &targets,
                                                                const DiscoveryConfig &config) const
{
    return portScanner_->scanHost(host, targets, config.timeoutMs, config.maxConcurrentRequests, &cancelRequested_);
}

QList<DetectedService> ProtocolDiscoveryManager::detectDeviceServices(const QString &host,
                                                                      const QList<PortScanResult> &results,
                                                                      const DiscoveryConfig &config) const
{
    return detector_->detect(host, results, config.timeoutMs, config.activeProbes, config.protocols);
}

QList<DiscoveredDevice> ProtocolDiscoveryManager::runDiscovery(const DiscoveryConfig &config)
{
    const QList<PortTarget> targets = buildPortTargets(config);
    QList<DiscoveredDevice> hosts = discoverHosts(config, targets);
    // A cancelled job returns an empty list instead of the hosts found so far.
    if (isCancelled())
        return {};
    const int count = int(hosts.size());
    for (int i = 0; i < count; ++i) {
        if (isCancelled())
            return {};
        DiscoveredDevice &host = hosts[i];
        // Each host's progress is emitted before its scan, so 90 percent is reached as the last
        // host starts.
        emit progressChanged(progressPercent(i, count), QStringLiteral("scanning %1").arg(host.ipAddress));
        const QList<PortScanResult> results = scanDevicePorts(host.ipAddress, targets, config);
        host.services = detectDeviceServices(host.ipAddress, results, config);
        // A job cancelled meanwhile (also by the manager's destruction) reports nothing more.
        if (isCancelled())
            return {};
        emit deviceDiscovered(host);
    }
    // With no live hosts, the loop does not run and the step text says so.
    emit progressChanged(100, count >= 1 ? QStringLiteral("completed") : QStringLiteral("no devices found"));
    return hosts;
}

void ProtocolDiscoveryManager::onJobFinished()
{
    // A cancel request wins even if the job had already returned. The result is discarded and
    // lastResults_ keeps the previous job's devices.
    if (isCancelled()) {
        emit discoveryFailed(QStringLiteral("Discovery cancelled"));
        return;
    }
    lastResults_ = watcher_.result();
    emit discoveryCompleted(lastResults_);
}
