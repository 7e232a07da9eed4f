// The value an OPC UA client writes for a text, by the node's data type: in the node's own
// type, and refused where the type cannot hold the text.
#include <QtTest>

#include "OpcUaClient.h"
#include "OpcUaText.h"
#include "UaValueConversion.h"

Q_DECLARE_METATYPE(UaValueConversion::Outcome)

class TestUaValueConversion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void convertsOrRefuses_data()
    {
        using Outcome = UaValueConversion::Outcome;
        QTest::addColumn<int>("typeIndex"); // -1: no built-in type
        QTest::addColumn<QString>("text");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("written"); // the value's text, in the node's type

        const auto row = [](const char *name, int type, const QString &text, Outcome outcome,
                            const QString &written = QString()) {
            QTest::newRow(name) << type << text << outcome << written;
        };
        const Outcome ok = Outcome::Converted;
        const Outcome invalid = Outcome::Invalid;
        row("int32", UA_TYPES_INT32, "42", ok, "42");
        row("int32 signed, blanks around", UA_TYPES_INT32, " -5 ", ok, "-5");
        row("int32 plus sign", UA_TYPES_INT32, "+7", ok, "7");
        row("int32 smallest", UA_TYPES_INT32, "-2147483648", ok, "-2147483648");
        row("int32 letters", UA_TYPES_INT32, "abc", invalid);
        row("int32 exponent", UA_TYPES_INT32, "1e2", invalid);
        row("int32 fraction", UA_TYPES_INT32, "5.0", invalid);
        row("int32 too large", UA_TYPES_INT32, "3000000000", invalid);
        row("int32 just too large", UA_TYPES_INT32, "2147483648", invalid);
        row("int32 empty", UA_TYPES_INT32, "", invalid);
        row("int32 hexadecimal", UA_TYPES_INT32, "0x10", invalid);
        row("int16 too small", UA_TYPES_INT16, "-32769", invalid);
        row("uint16 largest", UA_TYPES_UINT16, "65535", ok, "65535");
        row("uint16 negative", UA_TYPES_UINT16, "-1", invalid);
        row("uint16 too large", UA_TYPES_UINT16, "65536", invalid);
        row("uint32 largest", UA_TYPES_UINT32, "4294967295", ok, "4294967295");
        row("uint32 too large", UA_TYPES_UINT32, "4294967296", invalid);
        row("int64", UA_TYPES_INT64, "-7", ok, "-7");
        row("uint64 largest", UA_TYPES_UINT64, "18446744073709551615", ok, "18446744073709551615");
        row("uint64 too large", UA_TYPES_UINT64, "18446744073709551616", invalid);
        row("uint64 negative zero", UA_TYPES_UINT64, "-0", ok, "0");
        row("double", UA_TYPES_DOUBLE, "2.5", ok, "2.5");
        row("double exponent", UA_TYPES_DOUBLE, "1e2", ok, "100");
        row("double blanks around", UA_TYPES_DOUBLE, " -3 ", ok, "-3");
        row("double letters", UA_TYPES_DOUBLE, "abc", invalid);
        row("double empty", UA_TYPES_DOUBLE, "", invalid);
        row("double decimal comma", UA_TYPES_DOUBLE, "2,5", invalid);
        row("float", UA_TYPES_FLOAT, "0.5", ok, "0.5");
        row("float too large", UA_TYPES_FLOAT, "1e39", invalid);
        row("boolean true", UA_TYPES_BOOLEAN, "true", ok, "true");
        row("boolean one", UA_TYPES_BOOLEAN, "1", ok, "true");
        row("boolean capitals", UA_TYPES_BOOLEAN, "TRUE", ok, "true");
        row("boolean blank and capitals", UA_TYPES_BOOLEAN, " TRUE", ok, "true");
        row("boolean false", UA_TYPES_BOOLEAN, "False", ok, "false");
        row("boolean zero", UA_TYPES_BOOLEAN, "0", ok, "false");
        row("boolean on", UA_TYPES_BOOLEAN, "on", invalid);
        row("boolean yes", UA_TYPES_BOOLEAN, "yes", invalid);
        row("boolean two", UA_TYPES_BOOLEAN, "2", invalid);
        row("string as it is", UA_TYPES_STRING, " a b ", ok, " a b ");
        row("datetime", UA_TYPES_DATETIME, "1", Outcome::Unsupported);
        row("byte: no rule for its name", UA_TYPES_BYTE, "1", Outcome::Unsupported);
        row("no type", -1, "1", Outcome::Unsupported);
    }

    void convertsOrRefuses()
    {
        QFETCH(int, typeIndex);
        QFETCH(QString, text);
        QFETCH(UaValueConversion::Outcome, outcome);
        QFETCH(QString, written);
        const UA_DataType *type = typeIndex < 0 ? nullptr : &UA_TYPES[typeIndex];
        const QString type_name = type ? OpcUaClient::dataTypeName(type->typeId) : QString();
        OpcUaVariant value;
        QCOMPARE(UaValueConversion::convert(text, type_name, type, value), outcome);
        if (outcome != UaValueConversion::Outcome::Converted) {
            QVERIFY(UA_Variant_isEmpty(value.get()));
            return;
        }
        QVERIFY(UA_Variant_hasScalarType(value.get(), type));
        QCOMPARE(variantText(*value), written);
    }
};

QTEST_GUILESS_MAIN(TestUaValueConversion)
#include "tst_ua_value_conversion.moc"
