/*
 * Unit tests for the ModbusCodec conversions, using Qt Test's data-driven pattern: each *_data
 * slot declares columns and rows, and the slot of the same name fetches one row at a time and
 * compares the codec's result. The tests pin how text becomes a 16-bit entry value for each table
 * type, and how a stored entry is worded back. They also cover what an entry reports after a
 * write, how an exception code is read from a response PDU, how a table-size setting is bounded,
 * and how a TCP endpoint splits into host and port. Only codec calls are made, so no connection or
 * server is involved.
 */
#include <QModbusDataUnit>
#include <QModbusPdu>
#include <QtTest>

#include "ModbusCodec.h"

class TestModbusCodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void valueFromText_data()
    {
        QTest::addColumn<int>("registerType");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("value");
        // The table constants are stored as int because the registerType column is int; each row
        // then reads as type, text, whether it is accepted, and the expected value.
        const int coil = ModbusCodec::kCoils;
        const int discrete = ModbusCodec::kDiscreteInputs;
        const int holding = ModbusCodec::kHoldingRegisters;
        const int input = ModbusCodec::kInputRegisters;
        // Coils accept 0 and 1 and the words true or false in any letter case, with surrounding
        // blanks ignored (" 1\n" gives 1); "on", 5, -1 and 1.5 are refused.
        QTest::newRow("coil 0") << coil << "0" << true << 0;
        QTest::newRow("coil 1") << coil << "1" << true << 1;
        QTest::newRow("coil true") << coil << "true" << true << 1;
        QTest::newRow("coil TRUE") << coil << "TRUE" << true << 1;
        QTest::newRow("coil False") << coil << "False" << true << 0;
        QTest::newRow("coil padded") << coil << " 1\n" << true << 1;
        QTest::newRow("coil 5") << coil << "5" << false << 0;
        QTest::newRow("coil -1") << coil << "-1" << false << 0;
        QTest::newRow("coil 1.5") << coil << "1.5" << false << 0;
        QTest::newRow("coil on") << coil << "on" << false << 0;
        QTest::newRow("coil abc") << coil << "abc" << false << 0;
        QTest::newRow("coil empty") << coil << "" << false << 0;
        QTest::newRow("discrete true") << discrete << "true" << true << 1;
        // Registers take plain decimal from 0 to 65535 with an optional plus sign. 65536 is
        // refused rather than wrapped to 0, hex and "true" are refused, and a 20-digit number is
        // refused rather than overflowing.
        QTest::newRow("holding 0") << holding << "0" << true << 0;
        QTest::newRow("holding 65535") << holding << "65535" << true << 65535;
        QTest::newRow("holding +7") << holding << "+7" << true << 7;
        QTest::newRow("holding 65536") << holding << "65536" << false << 0;
        QTest::newRow("holding 70000") << holding << "70000" << false << 0;
        QTest::newRow("holding -1") << holding << "-1" << false << 0;
        QTest::newRow("holding 2.5") << holding << "2.5" << false << 0;
        QTest::newRow("holding abc") << holding << "abc" << false << 0;
        QTest::newRow("holding empty") << holding << "" << false << 0;
        QTest::newRow("holding sign only") << holding << "-" << false << 0;
        QTest::newRow("holding hex") << holding << "0x10" << false << 0;
        QTest::newRow("holding true") << holding << "true" << false << 0;
        QTest::newRow("holding beyond 64 bits") << holding << "99999999999999999999" << false << 0;
        QTest::newRow("input 1234") << input << "1234" << true << 1234;
    }
    void valueFromText()
    {
        QFETCH(int, registerType);
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(int, value);
        // A refused text yields an empty optional, so the value column is only compared when the
        // row is accepted.
        const std::optional<quint16> result = ModbusCodec::valueFromText(registerType, text);
        QCOMPARE(result.has_value(), accepted);
        if (accepted)
            QCOMPARE(int(*result), value);
    }

    void valueText()
    {
        // The unit starts at address 3 and holds two values; the expected "65535" shows that
        // valueText words only the first one. An empty coil unit gives "0".
        QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, 3, QList<quint16>{0xFFFF, 7});
        QCOMPARE(ModbusCodec::valueText(unit), "65535");
        QCOMPARE(ModbusCodec::valueText(QModbusDataUnit(QModbusDataUnit::Coils, 0, QList<quint16>{1})), "1");
        QCOMPARE(ModbusCodec::valueText(QModbusDataUnit(QModbusDataUnit::Coils)), "0");
    }

    void entryText_data()
    {
        QTest::addColumn<int>("registerType");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("coil off") << int(ModbusCodec::kCoils) << 0 << "0";
        QTest::newRow("coil on") << int(ModbusCodec::kCoils) << 1 << "1";
        // For a coil, 0xFF00 is worded as "1"; the same number in a holding register below is
        // worded as 65280.
        QTest::newRow("coil on as written by a master") << int(ModbusCodec::kCoils) << 0xFF00 << "1";
        QTest::newRow("discrete input on") << int(ModbusCodec::kDiscreteInputs) << 1 << "1";
        QTest::newRow("holding register") << int(ModbusCodec::kHoldingRegisters) << 0xFF00 << "65280";
        QTest::newRow("input register") << int(ModbusCodec::kInputRegisters) << 65535 << "65535";
    }
    void entryText()
    {
        QFETCH(int, registerType);
        QFETCH(int, value);
        QFETCH(QString, text);
        QCOMPARE(ModbusCodec::entryText(registerType, quint16(value)), text);
    }

    void reportedText_data()
    {
        // What an entry reports after a write of the text: its own wording, or the text
        // itself when the write stores nothing.
        QTest::addColumn<int>("registerType");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("reported");
        QTest::newRow("true to a coil") << int(ModbusCodec::kCoils) << "True" << "1";
        QTest::newRow("false to a coil") << int(ModbusCodec::kCoils) << " false" << "0";
        QTest::newRow("leading zeros to a register") << int(ModbusCodec::kHoldingRegisters) << "050" << "50";
        QTest::newRow("spaces to a register") << int(ModbusCodec::kHoldingRegisters) << " 7 " << "7";
        QTest::newRow("already its wording") << int(ModbusCodec::kHoldingRegisters) << "65535" << "65535";
        // A text the codec refuses is reported back unchanged, so 65536 stays "65536" instead of
        // any stored wording.
        QTest::newRow("too large: stores nothing") << int(ModbusCodec::kHoldingRegisters) << "65536" << "65536";
        QTest::newRow("not a bit: stores nothing") << int(ModbusCodec::kCoils) << "2" << "2";
    }
    void reportedText()
    {
        QFETCH(int, registerType);
        QFETCH(QString, written);
        QFETCH(QString, reported);
        QCOMPARE(ModbusCodec::reportedText(registerType, written), reported);
    }

    void exceptionCode_data()
    {
        QTest::addColumn<int>("functionCode");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("code");
        // 0x86 is function 0x06 with the high bit set, which marks a Modbus exception response.
        // The code is given in lowercase hex without padding, so 0x0b becomes "b". "ff" stands for
        // a normal response or an exception with no code byte.
        QTest::newRow("illegal data address") << 0x86 << QByteArray("\x02", 1) << "2";
        QTest::newRow("gateway target failed") << 0x90 << QByteArray("\x0b", 1) << "b";
        QTest::newRow("no exception") << 0x06 << QByteArray("\x00\x01\x00\x02", 4) << "ff";
        QTest::newRow("exception without code") << 0x86 << QByteArray() << "ff";
    }
    void exceptionCode()
    {
        QFETCH(int, functionCode);
        QFETCH(QByteArray, payload);
        QFETCH(QString, code);
        const QModbusResponse response(QModbusPdu::FunctionCode(functionCode), payload);
        QCOMPARE(ModbusCodec::exceptionCode(response), code);
    }

    void tableSize_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<int>("size");
        // A missing, negative or non-numeric setting gives 0. Numbers above 65536 are capped at
        // 65536, the count of addresses 0 to 65535; text such as "250" is read as a number.
        QTest::newRow("missing") << QVariant() << 0;
        QTest::newRow("number") << QVariant(100) << 100;
        QTest::newRow("text") << QVariant("250") << 250;
        QTest::newRow("full range") << QVariant(65536) << 65536;
        QTest::newRow("beyond the address range") << QVariant(70000) << 65536;
        QTest::newRow("negative") << QVariant("-5") << 0;
        QTest::newRow("not a number") << QVariant("many") << 0;
    }
    void tableSize()
    {
        QFETCH(QVariant, setting);
        QFETCH(int, size);
        QCOMPARE(ModbusCodec::tableSize(setting), size);
    }

    void tcpEndpoint_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("portNumber");
        QTest::newRow("address and port") << "127.0.0.1" << "1502" << "127.0.0.1" << 1502;
        QTest::newRow("host name and port") << "localhost" << "502" << "localhost" << 502;
        // An empty port text gives port -1, while the host is still passed through.
        QTest::newRow("port missing") << "127.0.0.1" << "" << "127.0.0.1" << -1;
    }
    void tcpEndpoint()
    {
        QFETCH(QString, ip);
        QFETCH(QString, port);
        QFETCH(QString, host);
        QFETCH(int, portNumber);
        const ModbusCodec::Endpoint endpoint = ModbusCodec::tcpEndpoint(ip, port);
        QCOMPARE(endpoint.host, host);
        QCOMPARE(endpoint.port, portNumber);
    }
};

// QTEST_GUILESS_MAIN runs the tests without a GUI application. The moc include is needed because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestModbusCodec)
#include "tst_modbus_codec.moc"
