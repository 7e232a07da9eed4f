#include "ModbusCodec.h"

#include <QDataStream>
#include <QModbusDataUnit>
#include <QModbusPdu>
#include <QUrl>

Q_LOGGING_CATEGORY(lcModbus, "quenderfall.modbus")

namespace {
bool isBitTable(int register_type)
{
    return register_type == ModbusCodec::kDiscreteInputs || register_type == ModbusCodec::kCoils;
}

// A decimal integer with an optional sign and nothing else.
std::optional<qlonglong> decimalInteger(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = (text.front() == u'+' || text.front() == u'-') ? 1 : 0;
    if (i == text.size())
        return std::nullopt;
    for (; i < text.size(); ++i) {
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    return ok ? std::optional<qlonglong>(value) : std::nullopt;
}
} // namespace

std::optional<quint16> ModbusCodec::valueFromText(int register_type, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (isBitTable(register_type)) {
        if (trimmed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return 1;
        if (trimmed.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return 0;
        const auto number = decimalInteger(trimmed);
        if (number && (*number == 0 || *number == 1))
            return quint16(*number);
        return std::nullopt;
    }
    const auto number = decimalInteger(trimmed);
    if (number && *number >= 0 && *number <= 0xFFFF)
        return quint16(*number);
    return std::nullopt;
}

QString ModbusCodec::valueText(const QModbusDataUnit &unit)
{
    return unit.valueCount() > 0 ? QString::number(unit.value(0)) : QStringLiteral("0");
}

QString ModbusCodec::reportedText(int register_type, const QString &text)
{
    const std::optional<quint16> value = valueFromText(register_type, text);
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
    int code = 0xFF;
    if (wire.size() > 1 && (quint8(wire.at(0)) & QModbusPdu::ExceptionByte))
        code = quint8(wire.at(1));
    return QString::number(code, 16);
}

int ModbusCodec::tableSize(const QVariant &setting)
{
    const auto number = decimalInteger(setting.toString().trimmed());
    if (!number || *number < 0)
        return 0;
    return int(qMin<qlonglong>(*number, kMaxTableSize));
}

ModbusCodec::Endpoint ModbusCodec::tcpEndpoint(const QString &ip, const QString &port)
{
    const QUrl url = QUrl::fromUserInput(ip + QLatin1Char(':') + port);
    return Endpoint{url.host(QUrl::FullyDecoded), url.port()};
}
