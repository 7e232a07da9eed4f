// The network scan behind the connection wizard: finds the machine's own IPv4 subnets,
// runs the discovery manager over them one after another, turns the manager's progress
// into a percentage over all subnets with a friendly phrase, gathers the devices and hands
// out result rows and a diagnostics map. The view model forwards its scan operations and
// signals here.
// Thread: lives on the GUI thread; every operation is called there. The manager's progress
// arrives queued from its job thread; its completion and failure are emitted on this
// thread, so the next subnet may start nested inside the previous subnet's end handler.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "DiscoveryRecords.h"

class ProtocolDiscoveryManager;

class DiscoveryScanController : public QObject
{
    Q_OBJECT
public:
    using SubnetSource = std::function<QStringList()>;
    using ManagerFactory = std::function<std::unique_ptr<ProtocolDiscoveryManager>()>;

    explicit DiscoveryScanController(QObject *parent = nullptr);
    // Deletes the manager, which waits for a running job.
    ~DiscoveryScanController() override;

    // Seams: where the subnets come from (the machine's interfaces by default) and how a
    // manager is made (default components by default). Set them before a scan starts.
    void setSubnetSource(SubnetSource source);
    void setManagerFactory(ManagerFactory factory);

    // Creates a manager, replacing (and deleting) any earlier one, and connects it.
    void ensureDiscoveryManager();
    ProtocolDiscoveryManager *manager() const { return manager_.get(); }

    // Starts a scan in a mode ("safe", "standard", "deep"; anything else runs as safe)
    // unless one runs.
    void startProtocolDiscoveryScan(const QString &scan_mode);
    void cancelProtocolDiscoveryScan();
    bool isProtocolDiscoveryRunning() const { return running_; }
    QVariantMap lastDiagnostics() const { return diagnostics_; }
    QStringList localIpv4Subnets() const;

    static DiscoveryConfig makeDiscoveryConfig(const QString &subnet, const QString &scan_mode);
    // Trimmed and lower-cased; empty becomes "safe".
    static QString normalizedMode(const QString &scan_mode);
    // The phrase for a manager's step, and on a line of its own what the step has done so
    // far when it says ("12 of 254 hosts probed", after ": "). That count belongs to the first
    // of a subnet's two steps (probing the hosts, then scanning the ports of those found)
    // and it is said so, with the subnet when the scan covers several (subnet_number of
    // subnet_count): "Subnet 2 of 3, step 1 of 2: 12 of 254 hosts probed", so that it agrees
    // with the percent over the whole scan.
    static QString discoveryPhrase(const QString &step, int subnet_number = 1, int subnet_count = 1);
    // The manager's percent of one subnet as a percent over all subnets.
    static int discoveryProgressPercent(int percent, int subnet_count, int pending_count);

Q_SIGNALS:
    void runningChanged(bool running);
    void progressChanged(int percent, const QString &phrase);
    void resultsReady(const QVariantList &results);
    void discoveryError(const QString &message);

private:
    void beginDiscoveryDiagnostics(const QStringList &subnets, const QString &mode, const DiscoveryConfig &config);
    void beginDiscoveryRun(const QStringList &subnets, const QString &mode);
    void startNextDiscoverySubnet();
    void onDiscoveryProgress(int percent, const QString &step);
    void onDiscoverySubnetCompleted(const QList<DiscoveredDevice> &devices);
    void onDiscoverySubnetFailed(const QString &error);
    void finishDiscovery();
    void failDiscoveryDiagnostics(const QString &message);
    void clearRunState();

    SubnetSource subnetSource_;
    ManagerFactory managerFactory_;
    std::unique_ptr<ProtocolDiscoveryManager> manager_;
    bool running_ = false;
    QVariantMap diagnostics_;
    QStringList pendingSubnets_;
    QList<DiscoveredDevice> collected_;
    int subnetCount_ = 0;
    QString mode_;
    bool cancelRequested_ = false;
};
