/*
 * Converts tag value text to and from one Modbus register word. Bit tables (discrete inputs,
 * coils) take ValueWords bits and report "1" or "0"; other tables take decimal integers from 0 to
 * 0xFFFF.
 */
#include "ModbusCodec.h"

#include <QDataStream>
#include <QModbusDataUnit>
#include <QModbusPdu>
#include <QUrl>

#include "ValueWords.h"

Q_LOGGING_CATEGORY(lcModbus, "quenderfall.modbus", QtInfoMsg)

namespace {
bool isBitTable(int register_type)
{
    return register_type == ModbusCodec::kDiscreteInputs || register_type == ModbusCodec::kCoils;
}
} // namespace

// Text is trimmed first; a number outside the word's range, e.g. "70000" or "-1", gives nullopt,
// as does text ValueWords does not accept.
std::optional<quint16> ModbusCodec::valueFromText(int register_type, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (isBitTable(register_type)) {
        const std::optional<bool> bit = ValueWords::bit(trimmed);
        return bit ? std::optional<quint16>(*bit ? 1 : 0) : std::nullopt;
    }
    const auto number = ValueWords::decimalInteger(trimmed);
    if (number && *number >= 0 && *number <= 0xFFFF)
        return quint16(*number);
    return std::nullopt;
}

QString ModbusCodec::valueText(const QModbusDataUnit &unit)
{
    // A unit holding no values reads as "0".
    return unit.valueCount() > 0 ? QString::number(unit.value(0)) : QStringLiteral("0");
}

QString ModbusCodec::reportedText(int register_type, const QString &text)
{
    const std::optional<quint16> value = valueFromText(register_type, text);
    // Text the table cannot hold is reported unchanged; otherwise it is reported in its normalized
    // form, e.g. "true" on a coil becomes "1".
    return value ? entryText(register_type, *value) : text;
}

QString ModbusCodec::entryText(int register_type, quint16 value)
{
    if (isBitTable(register_type))
        return value ? QStringLiteral("1") : QStringLiteral("0");
    return QString::number(value);
}

QString ModbusCodec::exceptionCode(const QModbusPdu &response)
{
    // Read from the PDU's wire form: a PDU parsed off the wire may hold a function code
    // outside its enumeration, which its inline accessors must not be asked about.
    QByteArray wire;
    QDataStream stream(&wire, QIODevice::WriteOnly);
    stream << response;
    // The fallback when the response has no exception bit or no code byte; the code is returned in
    // hexadecimal.
    int code = 0xFF;
    if (wire.size() > 1 && (quint8(wire.at(0)) & QModbusPdu::ExceptionByte))
        code = quint8(wire.at(1));
    return QString::number(code, 16);
}

int ModbusCodec::tableSize(const QVariant &setting)
{
    // Non-numeric or negative settings give 0, larger ones are capped at kMaxTableSize.
    const auto number = ValueWords::decimalInteger(setting.toString().trimmed());
    if (!number || *number < 0)
        return 0;
    return int(qMin<qlonglong>(*number, kMaxTableSize));
}

ModbusCodec::Endpoint ModbusCodec::tcpEndpoint(const QString &ip, const QString &port)
{
    // QUrl::port() gives -1 when the port cannot be read.
    const QUrl url = QUrl::fromUserInput(ip + QLatin1Char(':') + port);
    return Endpoint{url.host(QUrl::FullyDecoded), url.port()};
}
