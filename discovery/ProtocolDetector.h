// Names the services behind the open ports of one host from the signature table,
// restricted to the scan's protocol filter, and with active probes on tries to confirm
// each named service with the probe registered for its protocol.
// Thread: table and probe map are only read after construction; detect() runs on the
// discovery job's thread and calls the probes synchronously, one after another.
#pragma once

#include <QHash>
#include <QList>
#include <QStringList>
#include <memory>

#include "DiscoveryRecords.h"
#include "IProtocolProbe.h"
#include "ProtocolRegistry.h"

class ProtocolDetector
{
public:
    ProtocolDetector(std::shared_ptr<ProtocolRegistry> registry,
                     const QList<std::shared_ptr<IProtocolProbe>> &probes);

    QList<DetectedService> detect(const QString &host, const QList<PortScanResult> &results, int timeoutMs,
                                  bool activeProbes, const QStringList &protocols) const;
    void classifyPort(const PortScanResult &result, const QStringList &protocols,
                      QList<DetectedService> &services) const;
    void confirmWithProbe(const QString &host, int timeoutMs, DetectedService &service) const;

    static DetectedService unknownService(const PortScanResult &result);
    static DetectedService defaultPortService(const PortScanResult &result, const ProtocolSignature &signature);
    static bool isHttpService(const QString &protocolName);
    static bool matchesFilter(const ProtocolSignature &signature, const QStringList &protocols);

private:
    std::shared_ptr<ProtocolRegistry> registry;
    QHash<QString, std::shared_ptr<IProtocolProbe>> probes;
};
