// The value an OPC UA client writes for a text, by the node's data type: in the built-in type
// the data type travels as, and refused where the type cannot hold the text.
#include <QtTest>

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
        QTest::addColumn<QString>("written"); // the value's text
        QTest::addColumn<int>("writtenAs");   // the built-in type it travels as

        const auto row = [](const QByteArray &name, int type, const QString &text, Outcome outcome,
                            const QString &written = QString(), int written_as = -1) {
            QTest::newRow(name.constData()) << type << text << outcome << written << (written_as < 0 ? type : written_as);
        };
        const Outcome ok = Outcome::Converted;
        const Outcome invalid = Outcome::Invalid;
        row("int32", UA_TYPES_INT32, "42", ok, "42");
        row("int32 signed, blanks around", UA_TYPES_INT32, " -5 ", ok, "-5");
        row("int32 plus sign", UA_TYPES_INT32, "+7", ok, "7");
        row("int32 letters", UA_TYPES_INT32, "abc", invalid);
        row("int32 exponent", UA_TYPES_INT32, "1e2", invalid);
        row("int32 fraction", UA_TYPES_INT32, "5.0", invalid);
        row("int32 too large", UA_TYPES_INT32, "3000000000", invalid);
        row("int32 empty", UA_TYPES_INT32, "", invalid);
        row("int32 hexadecimal", UA_TYPES_INT32, "0x10", invalid);
        row("uint64 negative zero", UA_TYPES_UINT64, "-0", ok, "0");
        row("int64", UA_TYPES_INT64, "-7", ok, "-7");
        // Every integer type at the edges of its range, and one past each.
        const struct
        {
            const char *name;
            int type;
            const char *min, *max, *belowMin, *aboveMax;
        } integers[] = {
            {"sbyte", UA_TYPES_SBYTE, "-128", "127", "-129", "128"},
            {"byte", UA_TYPES_BYTE, "0", "255", "-1", "256"},
            {"int16", UA_TYPES_INT16, "-32768", "32767", "-32769", "32768"},
            {"uint16", UA_TYPES_UINT16, "0", "65535", "-1", "65536"},
            {"int32", UA_TYPES_INT32, "-2147483648", "2147483647", "-2147483649", "2147483648"},
            {"uint32", UA_TYPES_UINT32, "0", "4294967295", "-1", "4294967296"},
            {"int64", UA_TYPES_INT64, "-9223372036854775808", "9223372036854775807", "-9223372036854775809",
             "9223372036854775808"},
            {"uint64", UA_TYPES_UINT64, "0", "18446744073709551615", "-1", "18446744073709551616"},
        };
        for (const auto &t : integers) {
            const QByteArray name(t.name);
            row(name + " smallest", t.type, t.min, ok, t.min);
            row(name + " largest", t.type, t.max, ok, t.max);
            row(name + " below its range", t.type, t.belowMin, invalid);
            row(name + " above its range", t.type, t.aboveMax, invalid);
        }
        row("double", UA_TYPES_DOUBLE, "2.5", ok, "2.5");
        row("double exponent", UA_TYPES_DOUBLE, "1e2", ok, "100");
        row("double blanks around", UA_TYPES_DOUBLE, " -3 ", ok, "-3");
        row("double letters", UA_TYPES_DOUBLE, "abc", invalid);
        row("double empty", UA_TYPES_DOUBLE, "", invalid);
        row("double decimal comma", UA_TYPES_DOUBLE, "2,5", invalid);
        row("double beyond its range", UA_TYPES_DOUBLE, "1e400", invalid);
        row("double not a number", UA_TYPES_DOUBLE, "nan", invalid);
        row("double infinite", UA_TYPES_DOUBLE, "inf", invalid);
        row("double infinite, negative", UA_TYPES_DOUBLE, "-inf", invalid);
        row("float", UA_TYPES_FLOAT, "0.5", ok, "0.5");
        // The largest float in the shortest text that reads back as it: a little above its
        // value, still that float.
        row("float largest, shortest text", UA_TYPES_FLOAT, "3.4028235e+38", ok, "3.4028235e+38");
        row("float smallest, shortest text", UA_TYPES_FLOAT, "-3.4028235e+38", ok, "-3.4028235e+38");
        row("float rounding to infinity", UA_TYPES_FLOAT, "3.4028236e+38", invalid);
        // The largest float's half-way point to the next power of two rounds to infinity (ties
        // to even); the text one below it, the same double, rounds to the largest float.
        row("float at its rounding point", UA_TYPES_FLOAT, "340282356779733661637539395458142568448", invalid);
        row("float just below its rounding point", UA_TYPES_FLOAT, "340282356779733661637539395458142568447", ok,
            "3.4028235e+38");
        // Not zero, and rounding to zero: refused as a Double refuses it.
        row("float below its smallest", UA_TYPES_FLOAT, "1e-50", invalid);
        row("float subnormal", UA_TYPES_FLOAT, "1e-45", ok, "1e-45");
        row("double below its smallest", UA_TYPES_DOUBLE, "1e-400", invalid);
        row("double subnormal", UA_TYPES_DOUBLE, "4.9e-324", ok, "4.9406564584124654e-324");
        row("float zero", UA_TYPES_FLOAT, "0e-500", ok, "0");
        row("float too large", UA_TYPES_FLOAT, "1e39", invalid);
        row("float too small", UA_TYPES_FLOAT, "-1e39", invalid);
        row("float not a number", UA_TYPES_FLOAT, "NaN", invalid);
        row("float infinite", UA_TYPES_FLOAT, "-inf", invalid);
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
        // A type derived from a built-in one travels as its base, as the client reads it.
        row("duration: a double", UA_TYPES_DURATION, "2.5", ok, "2.5", UA_TYPES_DOUBLE);
        row("integer id: a uint32", UA_TYPES_INTEGERID, "7", ok, "7", UA_TYPES_UINT32);
        row("uri string: a string", UA_TYPES_URISTRING, "urn:a", ok, "urn:a", UA_TYPES_STRING);
        row("handle: no byte string", UA_TYPES_HANDLE, "1", Outcome::Unsupported);
        row("enumeration named like an integer", UA_TYPES_INTERFACEADMINSTATUS, "1", Outcome::Unsupported);
        row("datetime", UA_TYPES_DATETIME, "1", Outcome::Unsupported);
        row("no type", -1, "1", Outcome::Unsupported);
    }

    void convertsOrRefuses()
    {
        QFETCH(int, typeIndex);
        QFETCH(QString, text);
        QFETCH(UaValueConversion::Outcome, outcome);
        QFETCH(QString, written);
        QFETCH(int, writtenAs);
        // As the client finds the type: by the node id its DataType attribute names.
        const UA_DataType *type = typeIndex < 0 ? nullptr : UA_findDataType(&UA_TYPES[typeIndex].typeId);
        OpcUaVariant value;
        QCOMPARE(UaValueConversion::convert(text, type, value), outcome);
        if (outcome != UaValueConversion::Outcome::Converted) {
            QVERIFY(UA_Variant_isEmpty(value.get()));
            return;
        }
        QVERIFY(UA_Variant_hasScalarType(value.get(), &UA_TYPES[writtenAs]));
        QCOMPARE(variantText(*value), written);
    }
};

QTEST_GUILESS_MAIN(TestUaValueConversion)
#include "tst_ua_value_conversion.moc"
