// Runs one discovery job over one IPv4 subnet at a time: finds the live hosts, scans their
// ports and names their services, reporting progress, each examined host and at the end the
// device list or a failure.
// Thread: lives on the GUI thread; startDiscovery, cancelDiscovery, isRunning, lastResults
// and destruction are called there. The job runs as one task on Qt's global thread pool
// and emits progressChanged (but for "starting") and deviceDiscovered on that thread;
// discoveryCompleted and discoveryFailed are emitted on the manager's thread. Destroying
// the manager during a job cancels it and blocks until it has stopped.
#pragma once

#include <QFutureWatcher>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <atomic>
#include <memory>
#include <optional>

#include "DiscoveryRecords.h"
#include "NetworkScanner.h"
#include "PortScanner.h"
#include "ProtocolDetector.h"
#include "ProtocolRegistry.h"

class ProtocolDiscoveryManager : public QObject
{
    Q_OBJECT
public:
    explicit ProtocolDiscoveryManager(std::unique_ptr<NetworkScanner> networkScanner = nullptr,
                                      std::unique_ptr<PortScanner> portScanner = nullptr,
                                      std::unique_ptr<ProtocolDetector> detector = nullptr,
                                      std::shared_ptr<ProtocolRegistry> registry = nullptr, QObject *parent = nullptr);
    ~ProtocolDiscoveryManager() override;

    void startDiscovery(const DiscoveryConfig &config);
    void cancelDiscovery();
    bool isRunning() const;
    QList<DiscoveredDevice> lastResults() const;
    static QJsonDocument resultsToJson(const QList<DiscoveredDevice> &devices);

    // The port targets that a job narrows by scan mode and protocol filter; the scanner's
    // default targets unless replaced here. Call only while no job runs.
    void setBaseTargets(const QList<PortTarget> &targets);
    // The targets a job with this config checks on each host.
    QList<PortTarget> buildPortTargets(const DiscoveryConfig &config) const;
    static QList<PortTarget> dropQuickModeTargets(const QList<PortTarget> &targets);
    QList<PortTarget> filterTargetsByProtocols(const QList<PortTarget> &targets, const QStringList &protocols) const;
    static QList<quint16> hostProbePorts(const QList<PortTarget> &targets);
    static int progressPercent(int index, int count);
    // Percent while the candidate hosts are tested: 15 before the first, kHostsProbedPercent
    // after the last.
    static int hostProbePercent(int probed, int total);
    static constexpr int kHostsProbedPercent = 60;
    // Empty when the config may run, else the reason it may not.
    static QString validateConfig(const DiscoveryConfig &config);

signals:
    void progressChanged(int percent, const QString &step);
    void deviceDiscovered(const DiscoveredDevice &device);
    void discoveryCompleted(const QList<DiscoveredDevice> &devices);
    void discoveryFailed(const QString &error);

private:
    QList<DiscoveredDevice> runDiscovery(const DiscoveryConfig &config);
    QList<DiscoveredDevice> discoverHosts(const DiscoveryConfig &config, const QList<PortTarget> &targets);
    QList<PortScanResult> scanDevicePorts(const QString &host, const QList<PortTarget> &targets,
                                          const DiscoveryConfig &config) const;
    QList<DetectedService> detectDeviceServices(const QString &host, const QList<PortScanResult> &results,
                                                const DiscoveryConfig &config) const;
    bool isCancelled() const;
    void onJobFinished();

    std::unique_ptr<NetworkScanner> networkScanner_;
    std::unique_ptr<PortScanner> portScanner_;
    std::unique_ptr<ProtocolDetector> detector_;
    std::shared_ptr<ProtocolRegistry> registry_;
    QFutureWatcher<QList<DiscoveredDevice>> watcher_;
    std::atomic_bool cancelRequested_{false};
    QList<DiscoveredDevice> lastResults_;
    std::optional<QList<PortTarget>> baseTargets_;
};
