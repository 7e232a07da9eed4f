#include "HttpProbe.h"

QString HttpProbe::protocolName() const
{
    return QStringLiteral("http");
}

QList<quint16> HttpProbe::defaultPorts() const
{
    return {80, 8080};
}

QByteArray HttpProbe::request() const
{
    return QByteArrayLiteral("HEAD / HTTP/1.0\r\nHost: probe\r\n\r\n");
}

ProbeResult HttpProbe::evaluate(const QByteArray &reply) const
{
    if (reply.startsWith("HTTP/"))
        return outcome(true, 0.9, QStringLiteral("HTTP response banner detected"));
    return outcome(false, 0.3, QStringLiteral("Unexpected response"));
}

QString HttpProbe::noReplyText() const
{
    return QStringLiteral("No HTTP response");
}
