/*
 * Runs a discovery scan one subnet at a time. A start records diagnostics and queues the subnets.
 * The manager's completion or failure handler then starts the next subnet, or ends the run through
 * finishDiscovery (resultsReady) or failDiscoveryDiagnostics (discoveryError). running_,
 * pendingSubnets_, collected_ and cancelRequested_ hold the run's state, and clearRunState resets
 * them before the closing signals go out.
 */
#include "DiscoveryScanController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <utility>

#include "DiscoveryResultRows.h"
#include "LocalSubnets.h"
#include "NetworkScanner.h"
#include "PortScanner.h"
#include "ProtocolDiscoveryManager.h"

namespace {

// Keys of the map lastDiagnostics returns. kError also keys the error of each entry in the
// subnetErrors list.
const QString kSubnets = QStringLiteral("subnets");
const QString kSubnetsCount = QStringLiteral("subnetsCount");
const QString kScanMode = QStringLiteral("scanMode");
const QString kStartedAtMs = QStringLiteral("startedAtMs");
const QString kTargetPorts = QStringLiteral("targetPorts");
const QString kTimeoutMs = QStringLiteral("timeoutMs");
const QString kMaxConcurrent = QStringLiteral("maxConcurrentRequests");
const QString kCandidateHosts = QStringLiteral("candidateHosts");
const QString kCurrentSubnet = QStringLiteral("currentSubnet");
const QString kSubnetErrors = QStringLiteral("subnetErrors");
const QString kDurationMs = QStringLiteral("durationMs");
const QString kDevicesFound = QStringLiteral("devicesFound");
const QString kServicesFound = QStringLiteral("servicesFound");
const QString kError = QStringLiteral("error");

// Looks texts up in the "ViewModel" translation context rather than this class's.
QString viewModelText(const char *text)
{
    return QCoreApplication::translate("ViewModel", text);
}

QString cancelledText()
{
    return viewModelText("Discovery cancelled");
}

} // namespace

// By default the subnets come from the machine's interfaces and each manager is a fresh
// ProtocolDiscoveryManager. The manager itself is only made when the first scan starts.
DiscoveryScanController::DiscoveryScanController(QObject *parent)
    : QObject(parent)
    , subnetSource_(&LocalSubnets::ofThisMachine)
    , managerFactory_([] { return std::make_unique<ProtocolDiscoveryManager>(); })
{
}

DiscoveryScanController::~DiscoveryScanController() = default;

void DiscoveryScanController::setSubnetSource(SubnetSource source)
{
    subnetSource_ = std::move(source);
}

void DiscoveryScanController::setManagerFactory(ManagerFactory factory)
{
    managerFactory_ = std::move(factory);
}

QStringList DiscoveryScanController::localIpv4Subnets() const
{
    return subnetSource_ ? subnetSource_() : QStringList();
}

void DiscoveryScanController::ensureDiscoveryManager()
{
    // Assigning destroys any earlier manager together with its connections, so only the newest
    // manager's signals reach the handlers.
    std::unique_ptr<ProtocolDiscoveryManager> manager = managerFactory_();
    manager_ = std::move(manager);
    connect(manager_.get(), &ProtocolDiscoveryManager::progressChanged, this,
            &DiscoveryScanController::onDiscoveryProgress);
    connect(manager_.get(), &ProtocolDiscoveryManager::discoveryCompleted, this,
            &DiscoveryScanController::onDiscoverySubnetCompleted);
    connect(manager_.get(), &ProtocolDiscoveryManager::discoveryFailed, this,
            &DiscoveryScanController::onDiscoverySubnetFailed);
}

// ---- pure rules ------------------------------------------------------------------------

QString DiscoveryScanController::normalizedMode(const QString &scan_mode)
{
    // A non-empty unknown mode is kept as given; makeDiscoveryConfig then runs it with the safe
    // settings.
    const QString mode = scan_mode.trimmed().toLower();
    return mode.isEmpty() ? QStringLiteral("safe") : mode;
}

DiscoveryConfig DiscoveryScanController::makeDiscoveryConfig(const QString &subnet, const QString &scan_mode)
{
    DiscoveryConfig config;
    config.subnetRange = subnet;
    config.protocols = {QStringLiteral("modbus_tcp"), QStringLiteral("mqtt"), QStringLiteral("mqtt_tls"),
                        QStringLiteral("opc_ua"),     QStringLiteral("http"), QStringLiteral("modbus_tcp_tls")};
    // Deep allows 900 ms per request with 28 in flight, and standard 650 ms with 20. Safe, the
    // fallback, allows 450 ms with 12 and no active probes.
    if (scan_mode == QLatin1String("deep")) {
        config.scanMode = 2;
        config.timeoutMs = 900;
        config.maxConcurrentRequests = 28;
        config.activeProbes = true;
    } else if (scan_mode == QLatin1String("standard")) {
        config.scanMode = 1;
        config.timeoutMs = 650;
        config.maxConcurrentRequests = 20;
        config.activeProbes = true;
    } else {
        config.scanMode = 0;
        config.timeoutMs = 450;
        config.maxConcurrentRequests = 12;
        config.activeProbes = false;
    }
    return config;
}

QString DiscoveryScanController::discoveryPhrase(const QString &step, int subnet_number, int subnet_count)
{
    static const struct
    {
        const char *contains;
        const char *phrase;
    } phrases[] = {
        {"starting", QT_TRANSLATE_NOOP("QObject", "Rolling out the radar cart...")},
        {"discovering", QT_TRANSLATE_NOOP("QObject", "Knocking on neighborhood doors...")},
        {"scanning", QT_TRANSLATE_NOOP("QObject", "Reading mailbox labels on the street...")},
        {"completed", QT_TRANSLATE_NOOP("QObject", "Treasure map complete.")},
        {"no devices", QT_TRANSLATE_NOOP("QObject", "Quiet street today. No devices waved back.")},
    };
    // Matching uses the lower-cased text, and table order decides when several keys appear:
    // "completed, no devices" gives the "completed" phrase.
    const QString text = step.trimmed().toLower();
    // A step may carry what has been done so far after ": " ("12 of 254 hosts probed"); it
    // follows the phrase on a line of its own, named as the part of the scan it counts.
    const qsizetype detail_at = step.indexOf(QLatin1String(": "));
    QString detail;
    if (detail_at >= 0) {
        // Example: "Scanning: 12 of 254 hosts probed" for subnet 2 of 3 gives the scanning phrase,
        // then "Subnet 2 of 3, step 1 of 2: 12 of 254 hosts probed" on the next line.
        const QString stage = subnet_count < 2
                                  ? QCoreApplication::translate("QObject", "Step 1 of 2")
                                  : QCoreApplication::translate("QObject", "Subnet %1 of %2, step 1 of 2")
                                        .arg(subnet_number)
                                        .arg(subnet_count);
        detail = u'\n' + stage + QStringLiteral(": ") + step.mid(detail_at + 2).trimmed();
    }
    for (const auto &entry : phrases) {
        if (text.contains(QLatin1String(entry.contains)))
            return QCoreApplication::translate("QObject", entry.phrase) + detail;
    }
    return QCoreApplication::translate("QObject", "Following breadcrumbs through the network...") + detail;
}

int DiscoveryScanController::discoveryProgressPercent(int percent, int subnet_count, int pending_count)
{
    // With one subnet, or none, the manager's percent passes through unchanged.
    if (subnet_count < 2)
        return percent;
    // index is the zero-based position of the subnet in progress, which is already off the pending
    // list. Example: 3 subnets, 1 pending and 50% give index 1 and (50 + 100) / 3 = 50 overall.
    const int index = qBound(0, subnet_count - pending_count - 1, subnet_count - 1);
    return qMin(100, (percent + 100 * index) / subnet_count);
}

// ---- a scan ----------------------------------------------------------------------------

void DiscoveryScanController::startProtocolDiscoveryScan(const QString &scan_mode)
{
    if (!manager_)
        ensureDiscoveryManager();
    if (running_)
        return;
    const QStringList subnets = localIpv4Subnets();
    // An empty list ends the call with only the error signal: no diagnostics are reset and running
    // stays false.
    if (subnets.isEmpty()) {
        Q_EMIT discoveryError(viewModelText("No authorized local IPv4 subnet found."));
        return;
    }
    const QString mode = normalizedMode(scan_mode);
    beginDiscoveryDiagnostics(subnets, mode, makeDiscoveryConfig(subnets.first(), mode));
    beginDiscoveryRun(subnets, mode);
}

void DiscoveryScanController::beginDiscoveryDiagnostics(const QStringList &subnets, const QString &mode,
                                                        const DiscoveryConfig &config)
{
    // Sums the candidate hosts of every subnet. The scan mode comes from the first subnet's
    // config, but it depends only on the mode, so it holds for all.
    qint64 candidates = 0;
    for (const QString &subnet : subnets)
        candidates += NetworkScanner::candidateHosts(subnet, config.scanMode).size();
    // Cleared at each start, so lastDiagnostics describes the latest scan, including one that
    // later failed.
    diagnostics_.clear();
    diagnostics_.insert(kSubnets, subnets);
    diagnostics_.insert(kSubnetsCount, qint64(subnets.size()));
    diagnostics_.insert(kScanMode, mode);
    diagnostics_.insert(kStartedAtMs, QDateTime::currentMSecsSinceEpoch());
    diagnostics_.insert(kTargetPorts, qint64(PortScanner::defaultTargets().size()));
    diagnostics_.insert(kTimeoutMs, config.timeoutMs);
    diagnostics_.insert(kMaxConcurrent, config.maxConcurrentRequests);
    diagnostics_.insert(kCandidateHosts, int(candidates));
}

void DiscoveryScanController::beginDiscoveryRun(const QStringList &subnets, const QString &mode)
{
    mode_ = mode;
    pendingSubnets_ = subnets;
    subnetCount_ = int(subnets.size());
    collected_.clear();
    // Reset here so that a cancel requested while no scan ran does not end this one.
    cancelRequested_ = false;
    running_ = true;
    Q_EMIT runningChanged(true);
    Q_EMIT progressChanged(0, discoveryPhrase(QStringLiteral("starting")));
    // May finish or fail the whole run before returning, when the manager refuses at once and no
    // subnet remains.
    startNextDiscoverySubnet();
}

void DiscoveryScanController::startNextDiscoverySubnet()
{
    if (pendingSubnets_.isEmpty()) {
        finishDiscovery();
        return;
    }
    // Taken off before it starts, so pendingSubnets_ counts only subnets not yet begun; the
    // progress math relies on that.
    const QString subnet = pendingSubnets_.takeFirst();
    diagnostics_.insert(kCurrentSubnet, subnet);
    // A refusal comes back through onDiscoverySubnetFailed before this call returns.
    manager_->startDiscovery(makeDiscoveryConfig(subnet, mode_));
}

void DiscoveryScanController::onDiscoveryProgress(int percent, const QString &step)
{
    // Progress queued from the job thread can arrive after the run has ended; it is dropped then.
    if (!running_)
        return;
    const int pending = int(pendingSubnets_.size());
    const int overall = discoveryProgressPercent(qBound(0, percent, 100), subnetCount_, pending);
    Q_EMIT progressChanged(overall, discoveryPhrase(step, qMax(1, subnetCount_ - pending), subnetCount_));
}

void DiscoveryScanController::onDiscoverySubnetCompleted(const QList<DiscoveredDevice> &devices)
{
    if (!running_)
        return;
    // Devices of a subnet that ends during a cancel are gathered here, then cleared by
    // failDiscoveryDiagnostics.
    collected_.append(devices);
    // A cancel takes effect when the current subnet ends; the remaining subnets are never started.
    if (cancelRequested_)
        failDiscoveryDiagnostics(cancelledText());
    else if (!pendingSubnets_.isEmpty())
        startNextDiscoverySubnet();
    else
        finishDiscovery();
}

void DiscoveryScanController::onDiscoverySubnetFailed(const QString &error)
{
    if (!running_)
        return;
    if (cancelRequested_) {
        failDiscoveryDiagnostics(cancelledText());
        return;
    }
    // Each failed subnet appends its own entry, so a run with several failures keeps all of them.
    QVariantList errors = diagnostics_.value(kSubnetErrors).toList();
    errors.append(QVariantMap{{QStringLiteral("subnet"), diagnostics_.value(kCurrentSubnet)}, {kError, error}});
    diagnostics_.insert(kSubnetErrors, errors);
    if (!pendingSubnets_.isEmpty()) {
        startNextDiscoverySubnet();
    } else if (!collected_.isEmpty()) {
        diagnostics_.insert(kError, error);
        finishDiscovery();
    } else {
        failDiscoveryDiagnostics(error);
    }
}

void DiscoveryScanController::clearRunState()
{
    pendingSubnets_.clear();
    subnetCount_ = 0;
    mode_.clear();
    cancelRequested_ = false;
    running_ = false;
}

void DiscoveryScanController::finishDiscovery()
{
    const qint64 started = diagnostics_.value(kStartedAtMs).toLongLong();
    // A missing or zero start time gives a duration of 0 rather than the time since the epoch.
    diagnostics_.insert(kDurationMs, started < 1 ? qint64(0) : QDateTime::currentMSecsSinceEpoch() - started);
    int services = 0;
    for (const DiscoveredDevice &device : std::as_const(collected_))
        services += int(device.services.size());
    diagnostics_.insert(kDevicesFound, qint64(collected_.size()));
    diagnostics_.insert(kServicesFound, services);

    // Run before the signals, so isProtocolDiscoveryRunning already reads false in their handlers.
    clearRunState();
    Q_EMIT runningChanged(false);
    const QList<DiscoveredDevice> devices = std::exchange(collected_, {});
    Q_EMIT resultsReady(DiscoveryResultRows::discoveryResultRows(devices));
}

void DiscoveryScanController::failDiscoveryDiagnostics(const QString &message)
{
    const qint64 started = diagnostics_.value(kStartedAtMs).toLongLong();
    if (started > 0)
        diagnostics_.insert(kDurationMs, QDateTime::currentMSecsSinceEpoch() - started);
    diagnostics_.insert(kError, message);
    collected_.clear();
    clearRunState();
    Q_EMIT runningChanged(false);
    Q_EMIT discoveryError(message);
}

void DiscoveryScanController::cancelProtocolDiscoveryScan()
{
    // Set even when no scan runs. The manager's answer to the cancel ends the run through the
    // completion or failure handler.
    cancelRequested_ = true;
    if (manager_)
        manager_->cancelDiscovery();
}
