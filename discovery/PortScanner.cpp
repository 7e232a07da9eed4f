#include "PortScanner.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <QUdpSocket>
#include <QtConcurrent/QtConcurrentRun>

Q_LOGGING_CATEGORY(lcPortScanner, "quenderfall.discovery.port_scanner", QtInfoMsg)

namespace {

bool isSet(const std::atomic_bool *flag)
{
    return flag && flag->load();
}

void setDetail(QString *detail, const QString &text)
{
    if (detail)
        *detail = text;
}

class QtPortReachability : public IPortReachability
{
public:
    bool checkTcp(const QString &host, quint16 port, qint32 timeoutMs, QString *detail) override
    {
        QString error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            QTcpSocket socket;
            socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
            if (socket.waitForConnected(timeoutMs)) {
                socket.disconnectFromHost();
                setDetail(detail, QStringLiteral("TCP connect succeeded"));
                return true;
            }
            error = socket.errorString();
            QThread::msleep(15);
        }
        setDetail(detail, error);
        return false;
    }

    bool checkUdp(const QString &host, quint16 port, qint32 timeoutMs, QString *detail) override
    {
        QUdpSocket socket;
        if (socket.writeDatagram(QByteArray(1, '\0'), QHostAddress(host), port) != 1) {
            setDetail(detail, socket.errorString());
            return false;
        }
        if (socket.waitForReadyRead(timeoutMs)) {
            setDetail(detail, QStringLiteral("UDP response received"));
            return true;
        }
        setDetail(detail, QStringLiteral("No UDP response"));
        return false;
    }
};

} // namespace

PortScanner::PortScanner(std::shared_ptr<IPortReachability> reachability, QObject *parent)
    : QObject(parent), reachability_(reachability ? std::move(reachability) : std::make_shared<QtPortReachability>())
{
}

PortScanner::~PortScanner() = default;

QList<PortTarget> PortScanner::defaultTargets()
{
    return {
        {502, TransportTcp},  {1502, TransportTcp}, {802, TransportTcp},   {1883, TransportTcp}, {1884, TransportTcp},
        {8883, TransportTcp}, {9001, TransportTcp}, {4840, TransportTcp},  {80, TransportTcp},   {443, TransportTcp},
        {102, TransportTcp},  {44818, TransportTcp}, {47808, TransportUdp}, {20000, TransportTcp},
    };
}

QList<PortScanResult> PortScanner::scanHost(const QString &host, const QList<PortTarget> &targets, qint32 timeoutMs,
                                            qint32 maxConcurrency, const std::atomic_bool *cancelFlag) const
{
    if (targets.isEmpty())
        return {};
    QThreadPool pool;
    pool.setMaxThreadCount(qMax(1, maxConcurrency));
    QList<QFuture<PortScanResult>> futures = launchScanTasks(host, targets, timeoutMs, &pool, cancelFlag);
    QList<PortScanResult> results = collectScanResults(host, futures);
    pool.waitForDone();
    return results;
}

QList<QFuture<PortScanResult>> PortScanner::launchScanTasks(const QString &host, const QList<PortTarget> &targets,
                                                            qint32 timeoutMs, QThreadPool *pool,
                                                            const std::atomic_bool *cancelFlag) const
{
    QList<QFuture<PortScanResult>> futures;
    if (!pool)
        return futures;
    for (const PortTarget &target : targets) {
        if (isSet(cancelFlag))
            break;
        futures << QtConcurrent::run(pool, [this, host, target, timeoutMs, cancelFlag] {
            QThread::msleep(5);
            return checkTarget(host, target, timeoutMs, cancelFlag);
        });
    }
    return futures;
}

QList<PortScanResult> PortScanner::collectScanResults(const QString &host, QList<QFuture<PortScanResult>> &futures)
{
    QList<PortScanResult> results;
    results.reserve(futures.size());
    for (QFuture<PortScanResult> &future : futures) {
        future.waitForFinished();
        const PortScanResult result = future.result();
        if (result.open)
            qCInfo(lcPortScanner) << "Open port detected" << host << result.port << qPrintable(transportName(result.transport));
        results << result;
    }
    return results;
}

PortScanResult PortScanner::checkTarget(const QString &host, const PortTarget &target, qint32 timeoutMs,
                                        const std::atomic_bool *cancelFlag) const
{
    PortScanResult result;
    result.port = target.port;
    result.transport = target.transport;
    if (isSet(cancelFlag)) {
        result.detail = QStringLiteral("Cancelled");
        return result;
    }
    QString detail;
    result.open = target.transport != TransportTcp ? reachability_->checkUdp(host, target.port, timeoutMs, &detail)
                                                   : reachability_->checkTcp(host, target.port, timeoutMs, &detail);
    if (isSet(cancelFlag)) {
        result.open = false;
        detail = QStringLiteral("Cancelled");
    }
    result.detail = detail;
    return result;
}
