// An active probe: one minimal request to an open TCP port and a judgement of the first
// reply. Probes hold no data; one object may serve calls on several threads at once, each
// call blocking its own thread.
#pragma once

#include <QList>
#include <QString>

struct ProbeResult
{
    bool success = false;
    double confidence = 0.0;
    QString protocol;
    QString details;
};

class IProtocolProbe
{
public:
    virtual ~IProtocolProbe() = default;
    virtual QString protocolName() const = 0;
    virtual QList<quint16> defaultPorts() const = 0;
    virtual ProbeResult probe(const QString &host, quint16 port, qint32 timeoutMs) const = 0;
};
