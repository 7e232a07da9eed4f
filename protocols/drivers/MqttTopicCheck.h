// Whether a text can be an MQTT topic of a tag: subscribed to at every connection and
// published on when a value is routed to the tag. A topic the broker takes for a malformed
// packet (an empty one, one holding U+0000) ends the connection, and the next connection
// ends the same way; one the library refuses (wildcards out of place, invalid UTF-8,
// control characters, more than 65,535 bytes) is never sent; one cut at a U+0000 would
// be another topic. The checks are MQTT's own, made by libmosquitto's functions.
// A filter with wildcards is a topic to subscribe to (a message reaches the tag only on
// the filter's exact text), not one to publish on.
// Thread: pure functions, any thread.
#pragma once

#include <QString>
#include <QVariant>

#include "TagData.h"

class MqttTopicCheck
{
public:
    enum class Use { Subscribe, Publish };

    // Why the topic cannot be used so, or empty.
    static QString problem(const QString &topic, Use use);
    // Why the tag's option "Variable" cannot be subscribed to, with the value as a message
    // shows it ("an empty topic (Variable=\"\")"), or empty.
    static QString tagProblem(const TagData &tag);
};
