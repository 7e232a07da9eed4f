// The mark an MQTT client puts on each of its publishes where the broker speaks MQTT 5: a
// user property "qf-write" whose value names the connection's run (made afresh for each
// connection at each program start) and the write's number, "<run>.<number>", so that a
// message bearing it again is known for the echo of exactly that write. Subscribers that
// speak 3.1.1 see nothing of it.
// Thread: pure functions, any thread.
#pragma once

#include <QByteArray>
#include <cstdlib>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <optional>

class MqttWriteMark
{
public:
    static constexpr char kName[] = "qf-write";

    // A run of its own: 16 hexadecimal digits of the system's random source.
    static QByteArray newRun();
    static QByteArray format(const QByteArray &run, quint64 number);
    // The number of a mark of run; nothing for a mark of another run (another connection,
    // another program, an earlier start) or a value that is no mark.
    static std::optional<quint64> numberOf(const QByteArray &value, const QByteArray &run);
    // The mark among a message's properties (its user property of that name), or empty.
    // Defined here, so that the tests' peers read marks without linking the drivers.
    static QByteArray ofProperties(const mosquitto_property *properties);
};

inline QByteArray MqttWriteMark::ofProperties(const mosquitto_property *properties)
{
    QByteArray mark;
    char *name = nullptr;
    char *value = nullptr;
    for (const mosquitto_property *property =
             mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         property;
         property = mosquitto_property_read_string_pair(property, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
        const bool found = name && value && qstrcmp(name, kName) == 0;
        if (found)
            mark = QByteArray(value);
        std::free(name);
        std::free(value);
        name = value = nullptr;
        if (found)
            break;
    }
    return mark;
}

