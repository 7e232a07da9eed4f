// Checks a list of port targets on one host in parallel: TCP by connecting, UDP by sending
// one zero byte and waiting for any datagram back.
// Thread: created on the GUI thread with the discovery manager; scanHost() runs on the
// discovery job's thread and fans the checks out to a private pool of its own. No state
// between calls.
#pragma once

#include <QFuture>
#include <QList>
#include <QObject>
#include <atomic>
#include <memory>

#include "DiscoveryRecords.h"

class QThreadPool;

// Reachability tests; must be callable from any thread at once. detail, when given,
// receives the reason.
class IPortReachability
{
public:
    virtual ~IPortReachability() = default;
    virtual bool checkTcp(const QString &host, quint16 port, qint32 timeoutMs, QString *detail) = 0;
    virtual bool checkUdp(const QString &host, quint16 port, qint32 timeoutMs, QString *detail) = 0;
};

class PortScanner : public QObject
{
    Q_OBJECT
public:
    explicit PortScanner(std::shared_ptr<IPortReachability> reachability = nullptr, QObject *parent = nullptr);
    ~PortScanner() override;

    static QList<PortTarget> defaultTargets();

    QList<PortScanResult> scanHost(const QString &host, const QList<PortTarget> &targets, qint32 timeoutMs,
                                   qint32 maxConcurrency, const std::atomic_bool *cancelFlag) const;
    QList<QFuture<PortScanResult>> launchScanTasks(const QString &host, const QList<PortTarget> &targets,
                                                   qint32 timeoutMs, QThreadPool *pool,
                                                   const std::atomic_bool *cancelFlag) const;
    static QList<PortScanResult> collectScanResults(const QString &host, QList<QFuture<PortScanResult>> &futures);
    PortScanResult checkTarget(const QString &host, const PortTarget &target, qint32 timeoutMs,
                               const std::atomic_bool *cancelFlag) const;

private:
    std::shared_ptr<IPortReachability> reachability_;
};
