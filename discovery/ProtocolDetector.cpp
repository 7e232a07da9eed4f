/*
 * Turns one host's port scan results into named services. Each open port is matched against the
 * shared signature table and filtered by the requested protocol names. When active probes are on,
 * each resulting service then goes to the probe registered under its protocol name. All ports are
 * classified before any probe runs, and probes run one at a time in service order. The registry
 * and the probe map are set once in the constructor and only read afterwards.
 */
#include "ProtocolDetector.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcProtocolDetector, "quenderfall.discovery.protocol_detector", QtInfoMsg)

ProtocolDetector::ProtocolDetector(std::shared_ptr<ProtocolRegistry> registry_,
                                   const QList<std::shared_ptr<IProtocolProbe>> &probes_)
    : registry(registry_ ? std::move(registry_) : ProtocolRegistry::createDefault())
{
    // Null probes are skipped. Probes sharing a protocol name replace one another, so the last one
    // in the list wins.
    for (const std::shared_ptr<IProtocolProbe> &probe : probes_) {
        if (probe)
            probes.insert(probe->protocolName(), probe);
    }
}

QList<DetectedService> ProtocolDetector::detect(const QString &host, const QList<PortScanResult> &results,
                                                int timeoutMs, bool activeProbes, const QStringList &protocols) const
{
    QList<DetectedService> services;
    for (const PortScanResult &result : results) {
        // Closed ports yield nothing. An open port with no signature yields one unknown entry
        // whatever the filter says.
        if (result.open)
            classifyPort(result, protocols, services);
    }
    if (activeProbes) {
        for (DetectedService &service : services)
            confirmWithProbe(host, timeoutMs, service);
    }
    return services;
}

void ProtocolDetector::classifyPort(const PortScanResult &result, const QStringList &protocols,
                                    QList<DetectedService> &services) const
{
    const QList<ProtocolSignature> signatures = registry->signaturesFor(result.port, result.transport);
    if (signatures.isEmpty()) {
        services << unknownService(result);
        return;
    }
    // A port listed under several signatures yields one service per signature the filter keeps. If
    // the filter keeps none, the port is left out.
    for (const ProtocolSignature &signature : signatures) {
        if (matchesFilter(signature, protocols))
            services << defaultPortService(result, signature);
    }
}

void ProtocolDetector::confirmWithProbe(const QString &host, int timeoutMs, DetectedService &service) const
{
    // HTTP and HTTPS are recognised by their port alone.
    if (isHttpService(service.protocolName))
        return;
    const std::shared_ptr<IProtocolProbe> probe = probes.value(service.protocolName);
    if (!probe)
        return;
    // The probe gets 150 ms less than the scan timeout, but at least 200 ms: 1000 gives 850, and
    // 300 gives 200.
    const ProbeResult result = probe->probe(host, service.port, qMax(200, timeoutMs - 150));
    // A failed probe keeps the port-inference method and confidence and only records the reason in
    // details.
    if (!result.success) {
        service.details = QStringLiteral("Port signature only; probe inconclusive: %1").arg(result.details);
        return;
    }
    service.detectionMethod = DetectionActiveProbe;
    // A probe can only raise the confidence, never lower it below the signature's value.
    if (result.confidence > service.confidence)
        service.confidence = result.confidence;
    service.details = result.details;
    qCInfo(lcProtocolDetector) << "Probe confirmed" << host << service.protocolName << service.port
                               << service.confidence;
}

DetectedService ProtocolDetector::unknownService(const PortScanResult &result)
{
    return DetectedService{result.port, result.transport, QStringLiteral("unknown"), 0.3, DetectionPortInference,
                           QStringLiteral("Open port with no known signature")};
}

DetectedService ProtocolDetector::defaultPortService(const PortScanResult &result, const ProtocolSignature &signature)
{
    return DetectedService{result.port,          result.transport,       signature.protocolName,
                           signature.confidence, DetectionPortInference, QStringLiteral("Matched known default port")};
}

bool ProtocolDetector::isHttpService(const QString &protocolName)
{
    return protocolName == QLatin1String("http") || protocolName == QLatin1String("https");
}

bool ProtocolDetector::matchesFilter(const ProtocolSignature &signature, const QStringList &protocols)
{
    // An empty filter keeps every signature; names are compared case-insensitively.
    return protocols.isEmpty() || protocols.contains(signature.protocolName, Qt::CaseInsensitive);
}
