/*
 * Turns libmosquitto result codes and MQTT 5 reason codes into readable text, and maps MQTT 5
 * connect refusals onto the MQTT 3.1.1 CONNACK return codes.
 */
#include "MosquittoErrorText.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace {
// MQTT 5 reason codes of failures (a byte); lower codes are the library's own results.
bool isReasonCode(int rc)
{
    return rc >= 128 && rc <= 255;
}
} // namespace

QString MosquittoErrorText::of(int rc)
{
    if (isReasonCode(rc))
        return QString::fromUtf8(mosquitto_reason_string(rc));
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
    // Any other code falls to the library's own text; a null pointer from it gives an empty
    // string.
    const char *text = mosquitto_strerror(rc);
    return text ? QString::fromUtf8(text) : QString();
}

int MosquittoErrorText::connackCode(int rc)
{
    // Example: MQTT_RC_BANNED has no 3.1.1 code of its own and reports as not authorized; a code
    // not listed, including one that is already a 3.1.1 code, comes back unchanged.
    switch (rc) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
        return CONNACK_REFUSED_PROTOCOL_VERSION;
    case MQTT_RC_CLIENTID_NOT_VALID:
        return CONNACK_REFUSED_IDENTIFIER_REJECTED;
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
        return CONNACK_REFUSED_SERVER_UNAVAILABLE;
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
        return CONNACK_REFUSED_BAD_USERNAME_PASSWORD;
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED:
        return CONNACK_REFUSED_NOT_AUTHORIZED;
    default:
        return rc;
    }
}

QString MosquittoErrorText::connackText(int rc)
{
    // A 3.1.1 code such as CONNACK_REFUSED_NOT_AUTHORIZED is below 128 and goes to
    // mosquitto_connack_string, while an MQTT 5 code from 128 to 255 goes to the reason-string
    // table.
    return QString::fromUtf8(isReasonCode(rc) ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
}
