// Pure conversions between the texts and settings of the Modbus connection types and the
// values that travel on the wire: the value check of a write, the text of a value read,
// the exception code of a refused write, the size of a server table and the TCP endpoint
// of a client.
// Thread: stateless; every function may be called from any thread.
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QVariant>
#include <optional>

class QModbusDataUnit;
class QModbusPdu;

Q_DECLARE_LOGGING_CATEGORY(lcModbus)

class ModbusCodec
{
public:
    // Register types of the tag option "RegisterType" (QModbusDataUnit's numbering).
    static constexpr int kDiscreteInputs = 1;
    static constexpr int kCoils = 2;
    static constexpr int kInputRegisters = 3;
    static constexpr int kHoldingRegisters = 4;
    // Entries of the largest table: addresses 0 to 65535.
    static constexpr int kMaxTableSize = 65536;

    // The value a write of text stores in one entry of the given table, or nothing when
    // the text does not fit it. Bits (coils, discrete inputs) take 0, 1, "true" or "false"
    // (any letter case); registers take a decimal integer from 0 to 65535. Surrounding
    // white space is ignored; fractions, other bases and out-of-range numbers are refused.
    static std::optional<quint16> valueFromText(int register_type, const QString &text);

    // The text of a value read: the unit's first value as unsigned decimal, "0" when the
    // unit holds none.
    static QString valueText(const QModbusDataUnit &unit);
    // The text of one table entry: "0" or "1" for bits (a master's single-coil write
    // leaves its on value, 0xFF00, in the table), unsigned decimal for registers.
    static QString entryText(int register_type, quint16 value);
    // The text an entry of the table reports after a write of text: its entryText, or the
    // text itself when the write stores nothing.
    static QString reportedText(int register_type, const QString &text);

    // The exception code of a response as lower-case hexadecimal ("2", "b"); "ff" when the
    // response is no exception or carries no code.
    static QString exceptionCode(const QModbusPdu &response);

    // Entries of a server table from its size setting: a non-negative integer, capped at
    // kMaxTableSize; 0 when missing or not such a number.
    static int tableSize(const QVariant &setting);

    struct Endpoint
    {
        QString host;
        int port = -1;
    };
    // Host and port of a TCP client from the settings "Ip" and "Port", read the way a user
    // types an address ("host:port"); port -1 when there is none.
    static Endpoint tcpEndpoint(const QString &ip, const QString &port);
};
