#include "MosquittoErrorText.h"

#include <mosquitto.h>

QString MosquittoErrorText::of(int rc)
{
    // Codes newer than the library's table of texts.
    switch (rc) {
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("Keep-alive timed out: no answer from the broker in time.");
    case MOSQ_ERR_LOOKUP:
        return QStringLiteral("Host name lookup failed.");
    case MOSQ_ERR_MALFORMED_PACKET:
        return QStringLiteral("Malformed packet.");
    case MOSQ_ERR_TIMEOUT:
        return QStringLiteral("Timed out.");
    case MOSQ_ERR_RETAIN_NOT_SUPPORTED:
        return QStringLiteral("Retained messages not supported by the broker.");
    case MOSQ_ERR_TOPIC_ALIAS_INVALID:
        return QStringLiteral("Invalid topic alias.");
    case MOSQ_ERR_ADMINISTRATIVE_ACTION:
        return QStringLiteral("Disconnected by an administrative action.");
    case MOSQ_ERR_ALREADY_EXISTS:
        return QStringLiteral("Already exists.");
    default:
        break;
    }
    const char *text = mosquitto_strerror(rc);
    return text ? QString::fromUtf8(text) : QString();
}
