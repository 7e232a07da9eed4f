// Base of the probes that send one request over TCP and judge the first burst of the
// reply: owns the socket exchange; a probe supplies only its request bytes, its test of
// the reply and its texts.
// Thread: no state; probe() blocks the calling thread (at most about 3 x timeoutMs) and
// needs no event loop. request() and evaluate() are pure.
#pragma once

#include <QByteArray>

#include "IProtocolProbe.h"

class TcpRequestProbe : public IProtocolProbe
{
public:
    ProbeResult probe(const QString &host, quint16 port, qint32 timeoutMs) const final;

    // The bytes written after connecting, in one piece.
    virtual QByteArray request() const = 0;
    // Judges the reply bytes read at once after the first data arrived: success,
    // confidence and details; protocol is the probe's name.
    virtual ProbeResult evaluate(const QByteArray &reply) const = 0;
    // details when no data arrives in time.
    virtual QString noReplyText() const = 0;

protected:
    ProbeResult outcome(bool success, double confidence, const QString &details) const;
};
