/*
 * Makes and reads the "<run>.<number>" marks. newRun draws the run, format joins it to a write
 * number, and numberOf gives the number back only from a mark of that exact run.
 */
#include "MqttWriteMark.h"

#include <QRandomGenerator>
#include <cstdlib>
#include <mosquitto.h>
#include <mqtt_protocol.h>

QByteArray MqttWriteMark::newRun()
{
    // Zeros pad the hexadecimal text to 16 digits, so a small random value still gives a run of
    // fixed length.
    return QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
}

QByteArray MqttWriteMark::format(const QByteArray &run, quint64 number)
{
    return run + '.' + QByteArray::number(number);
}

std::optional<quint64> MqttWriteMark::numberOf(const QByteArray &value, const QByteArray &run)
{
    if (run.isEmpty() || value.size() <= run.size() + 1 || !value.startsWith(run) || value.at(run.size()) != '.')
        return std::nullopt;
    const QByteArray digits = value.mid(run.size() + 1);
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    bool ok = false;
    const quint64 number = digits.toULongLong(&ok);
    // Number zero is refused, so valid marks count from one.
    if (!ok || number == 0)
        return std::nullopt;
    return number;
}
