// Probe for MQTT 3.1.1 (a CONNECT with a clean session): request bytes and reply test; the exchange is TcpRequestProbe's.
// Thread: no state; any thread.
#pragma once

#include "TcpRequestProbe.h"

class MqttProbe : public TcpRequestProbe
{
public:
    QString protocolName() const override;
    QList<quint16> defaultPorts() const override;
    QByteArray request() const override;
    ProbeResult evaluate(const QByteArray &reply) const override;
    QString noReplyText() const override;
};
