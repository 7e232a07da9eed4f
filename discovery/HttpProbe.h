// Probe for HTTP (a HEAD request, any status line passes): request bytes and reply test; the exchange is TcpRequestProbe's.
// Thread: no state; any thread.
#pragma once

#include "TcpRequestProbe.h"

class HttpProbe : public TcpRequestProbe
{
public:
    QString protocolName() const override;
    QList<quint16> defaultPorts() const override;
    QByteArray request() const override;
    ProbeResult evaluate(const QByteArray &reply) const override;
    QString noReplyText() const override;
};
