// Pure parts of the OPC UA server: settings with their limits, node id texts and their
// parsing, the text of written values, status names, and the defaults of a new connection.
#include <QtTest>
#include <cfloat>
#include <functional>

#include "OpcUaServer.h"
#include "OpcUaServerSettings.h"
#include "OpcUaText.h"

using VariantBuilder = std::function<void(UA_Variant *)>;
// Registers the builder function type as a Qt metatype, which QTest needs before a data column can
// carry VariantBuilder values.
Q_DECLARE_METATYPE(VariantBuilder)

namespace {
// Renders a node id in open62541's standard text form through UA_NodeId_print, then converts the
// bytes from UTF-8 using the explicit length, because a UA_String carries no terminating zero. The
// parse rows compare against this text, e.g. "ns=3;i=1001".
QString printed(const UA_NodeId &id)
{
    OpcUaString text;
    UA_NodeId_print(&id, text.get());
    return QString::fromUtf8(reinterpret_cast<const char *>(text->data), qsizetype(text->length));
}

// Captures the value and the UA_TYPES index by copy, so a row can build its variant later when the
// test runs. UA_Variant_setScalarCopy then deep-copies the value into the variant.
template <typename T>
VariantBuilder scalar(T value, int type_index)
{
    return [value, type_index](UA_Variant *variant) { UA_Variant_setScalarCopy(variant, &value, &UA_TYPES[type_index]); };
}

// Captures the content by value and builds the UA_String view from that captured copy inside the
// same call that copies it into the variant. The same builder serves String and ByteString, chosen
// by type_index.
VariantBuilder bytes(const QByteArray &content, int type_index)
{
    return [content, type_index](UA_Variant *variant) {
        const UA_String view = stringView(content);
        UA_Variant_setScalarCopy(variant, &view, &UA_TYPES[type_index]);
    };
}
} // namespace

class TestOpcUaText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Test mode makes QStandardPaths use test locations, so nothing here touches the user's real
    // settings folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void settingsFromCustomData_data()
    {
        QTest::addColumn<QVariantMap>("custom");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("namespaceUri");
        QTest::addColumn<int>("intervalMs");
        const QString urn = QStringLiteral("urn:quenderfall:opcua:server");
        QTest::newRow("nothing set") << QVariantMap() << "opc.tcp://:4840" << urn << 25;
        QTest::newRow("all interfaces, blanks around") << QVariantMap{{"Ip", " 0.0.0.0 "}} << "opc.tcp://:4840" << urn << 25;
        QTest::newRow("all interfaces ::") << QVariantMap{{"Ip", "::"}} << "opc.tcp://:4840" << urn << 25;
        QTest::newRow("all interfaces *") << QVariantMap{{"Ip", "*"}} << "opc.tcp://:4840" << urn << 25;
        QTest::newRow("IPv6 gets brackets") << QVariantMap{{"Ip", "::1"}} << "opc.tcp://[::1]:4840" << urn << 25;
        QTest::newRow("bracketed kept") << QVariantMap{{"Ip", "[::1]"}} << "opc.tcp://[::1]:4840" << urn << 25;
        QTest::newRow("address and port") << QVariantMap{{"Ip", "192.168.1.10"}, {"Port", 4841}}
                                          << "opc.tcp://192.168.1.10:4841" << urn << 25;
        QTest::newRow("port 0 gives 1") << QVariantMap{{"Port", 0}} << "opc.tcp://:1" << urn << 25;
        QTest::newRow("port text gives 1") << QVariantMap{{"Port", "many"}} << "opc.tcp://:1" << urn << 25;
        QTest::newRow("port 70000 gives 65535") << QVariantMap{{"Port", 70000}} << "opc.tcp://:65535" << urn << 25;
        QTest::newRow("port as text") << QVariantMap{{"Port", "4900"}} << "opc.tcp://:4900" << urn << 25;
        QTest::newRow("interval 0 gives 1") << QVariantMap{{"ServerIterateIntervalMs", 0}} << "opc.tcp://:4840" << urn << 1;
        QTest::newRow("interval 5000 gives 1000")
            << QVariantMap{{"ServerIterateIntervalMs", 5000}} << "opc.tcp://:4840" << urn << 1000;
        QTest::newRow("blank namespace gives default") << QVariantMap{{"NamespaceUri", "   "}} << "opc.tcp://:4840" << urn << 25;
        QTest::newRow("namespace trimmed") << QVariantMap{{"NamespaceUri", " urn:x "}} << "opc.tcp://:4840" << "urn:x" << 25;
    }
    // QTEST compares each result with the named column of the current row.
    void settingsFromCustomData()
    {
        QFETCH(QVariantMap, custom);
        const OpcUaServerSettings settings = OpcUaServerSettings::fromCustomData(custom);
        QTEST(settings.endpointUrl(), "url");
        QTEST(settings.namespaceUri, "namespaceUri");
        QTEST(settings.iterateIntervalMs, "intervalMs");
    }

    // applicationName trims its input and falls back to a fixed name when blank. A tag's trimmed
    // "Variable" entry in custom data wins over the built id. Otherwise the id is the given
    // namespace plus the name as a string id, e.g. "Temperature" in 2 gives "ns=2;s=Temperature".
    void nodeIdTexts()
    {
        QCOMPARE(OpcUaServerSettings::applicationName("  "), "Quenderfall OPC UA Server");
        QCOMPARE(OpcUaServerSettings::applicationName(" Plant "), "Plant");
        QCOMPARE(OpcUaServerSettings::rootNodeIdText(2, OpcUaServerSettings::applicationName("")),
                 "ns=2;s=Quenderfall/Quenderfall OPC UA Server");
        TagData tag; // as added on the fly: no name in the record itself
        QCOMPARE(OpcUaServerSettings::tagNodeIdText(tag, "Temperature", 2), "ns=2;s=Temperature");
        tag.customData.insert("Variable", "  ns=5;i=42 ");
        QCOMPARE(OpcUaServerSettings::tagNodeIdText(tag, "Temperature", 2), "ns=5;i=42");
        // Names that look like placeholders stay as they are.
        tag.customData.clear();
        // The expected text keeps %1%2 literally, so building the id must not run the filled-in
        // name through a second substitution.
        QCOMPARE(OpcUaServerSettings::tagNodeIdText(tag, "%1%2", 3), "ns=3;s=%1%2");
    }

    // Only lower-case "s=" or "i=" without an "ns=" part follows the standard form and means
    // namespace 0. Upper case, blanks around '=' or ';', and bare text all use the default
    // namespace passed in (7 here), and bare text becomes a string id. A namespace above 65535
    // falls back to the default. A numeric id above 32 bits fails, and so does blank text.
    void parseNodeId_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("node"); // printed standard form, namespace 7 by default
        QTest::newRow("numeric") << "ns=3;i=1001" << true << "ns=3;i=1001";
        QTest::newRow("loose string form") << "NS = 4 ; S = Pump 1" << true << "ns=4;s=Pump 1";
        QTest::newRow("standard s= is namespace 0") << "s=Tank" << true << "s=Tank";
        QTest::newRow("upper-case S= takes the default") << "S=Tank" << true << "ns=7;s=Tank";
        QTest::newRow("standard i= is namespace 0") << "i=5" << true << "i=5";
        QTest::newRow("loose I = takes the default") << "I = 5" << true << "ns=7;i=5";
        QTest::newRow("bare text is a string id") << "Flow rate" << true << "ns=7;s=Flow rate";
        QTest::newRow("root object") << "ns=2;s=Quenderfall/Plant" << true << "ns=2;s=Quenderfall/Plant";
        QTest::newRow("namespace too large takes the default") << "NS=70000;S=X" << true << "ns=7;s=X";
        // A failed parse is expected to leave the null node id, printed "i=0".
        QTest::newRow("numeric id beyond 32 bits") << "NS=2;I=4294967296" << false << "i=0";
        QTest::newRow("blank") << "   " << false << "i=0";
    }
    // A fresh id for each row, so the printed form shows only what this parse left in it.
    void parseNodeId()
    {
        QFETCH(QString, text);
        OpcUaNodeId id;
        QTEST(OpcUaServer::parseNodeId(text, 7, id), "ok");
        QTEST(printed(*id), "node");
    }

    // Integers print in full decimal up to both ends of their range. Float prints the shortest
    // text that reads back unchanged, while Double 0.1 shows 17 significant digits. A String is
    // decoded as UTF-8, invalid bytes included, and a ByteString becomes Base64 (bytes 1, 2, 3
    // give "AQID"). A null string, a DateTime, arrays of any length and an empty variant all give
    // empty text.
    void variantText_data()
    {
        QTest::addColumn<VariantBuilder>("build");
        QTest::addColumn<QString>("text");
        QTest::newRow("Boolean") << scalar<UA_Boolean>(true, UA_TYPES_BOOLEAN) << "true";
        QTest::newRow("Boolean false") << scalar<UA_Boolean>(false, UA_TYPES_BOOLEAN) << "false";
        QTest::newRow("SByte") << scalar<UA_SByte>(-128, UA_TYPES_SBYTE) << "-128";
        QTest::newRow("Byte") << scalar<UA_Byte>(255, UA_TYPES_BYTE) << "255";
        QTest::newRow("Int16") << scalar<UA_Int16>(-32768, UA_TYPES_INT16) << "-32768";
        QTest::newRow("UInt16") << scalar<UA_UInt16>(65535, UA_TYPES_UINT16) << "65535";
        QTest::newRow("Int32") << scalar<UA_Int32>(-5, UA_TYPES_INT32) << "-5";
        QTest::newRow("UInt32") << scalar<UA_UInt32>(4294967295u, UA_TYPES_UINT32) << "4294967295";
        QTest::newRow("Int64") << scalar<UA_Int64>(std::numeric_limits<UA_Int64>::min(), UA_TYPES_INT64)
                               << "-9223372036854775808";
        QTest::newRow("UInt64") << scalar<UA_UInt64>(std::numeric_limits<UA_UInt64>::max(), UA_TYPES_UINT64)
                                << "18446744073709551615";
        QTest::newRow("Float, shortest text") << scalar<UA_Float>(0.1f, UA_TYPES_FLOAT) << "0.1";
        QTest::newRow("Float exponent") << scalar<UA_Float>(1e20f, UA_TYPES_FLOAT) << "1e+20";
        // The row expects 9 significant digits, the most a float can need to read back unchanged.
        QTest::newRow("Float needing 9 digits") << scalar<UA_Float>(10.0001545f, UA_TYPES_FLOAT) << "10.0001545";
        QTest::newRow("Float largest") << scalar<UA_Float>(FLT_MAX, UA_TYPES_FLOAT) << "3.4028235e+38";
        QTest::newRow("Double, 17 digits") << scalar<UA_Double>(0.1, UA_TYPES_DOUBLE) << "0.10000000000000001";
        QTest::newRow("String UTF-8") << bytes("h\xc3\xa9llo", UA_TYPES_STRING) << QString::fromUtf8("h\xc3\xa9llo");
        QTest::newRow("String empty") << bytes(QByteArray(), UA_TYPES_STRING) << "";
        QTest::newRow("String invalid UTF-8 still gives text") << bytes("a\xff", UA_TYPES_STRING)
                                                               << QString::fromUtf8("a\xff");
        QTest::newRow("ByteString Base64") << bytes(QByteArray("\x01\x02\x03", 3), UA_TYPES_BYTESTRING) << "AQID";
        // UA_STRING_NULL has no data and length 0, and must print as empty text, just as an empty
        // string does.
        QTest::newRow("null String") << VariantBuilder([](UA_Variant *v) {
            UA_String null_string = UA_STRING_NULL;
            UA_Variant_setScalarCopy(v, &null_string, &UA_TYPES[UA_TYPES_STRING]);
        }) << "";
        QTest::newRow("other type") << scalar<UA_DateTime>(UA_DateTime(1), UA_TYPES_DATETIME) << "";
        QTest::newRow("array") << VariantBuilder([](UA_Variant *v) {
            const UA_Int32 values[] = {1, 2};
            UA_Variant_setArrayCopy(v, values, 2, &UA_TYPES[UA_TYPES_INT32]);
        }) << "";
        // A null pointer with count 0 still makes an array variant, and it must yield empty text
        // like any array.
        QTest::newRow("empty array") << VariantBuilder([](UA_Variant *v) {
            UA_Variant_setArrayCopy(v, nullptr, 0, &UA_TYPES[UA_TYPES_STRING]);
        }) << "";
        // The builder does nothing, leaving the variant as OpcUaVariant created it, with no type.
        QTest::newRow("empty variant") << VariantBuilder([](UA_Variant *) {}) << "";
    }
    // ::variantText names the free function, because this slot has the same name and would
    // otherwise hide it.
    void variantText()
    {
        QFETCH(VariantBuilder, build);
        OpcUaVariant variant;
        build(variant.get());
        QTEST(::variantText(*variant), "text");
    }

    // The expected names are the status code names in camel case, without the UA_STATUSCODE_
    // prefix, e.g. UA_STATUSCODE_BADTYPEMISMATCH gives "BadTypeMismatch".
    void statusNames()
    {
        QCOMPARE(statusCodeText(UA_STATUSCODE_GOOD), "Good");
        QCOMPARE(statusCodeText(UA_STATUSCODE_BADTYPEMISMATCH), "BadTypeMismatch");
    }

    // The fresh row expects all four defaults to be filled in. The handed row holds values that
    // settings parsing would change: the port as text, a blank namespace and interval 0. They must
    // come back unchanged, so defaults go only into missing keys, and the stored map is not
    // normalized.
    void defaultsOnlyWhereMissing_data()
    {
        QTest::addColumn<QVariantMap>("given");
        QTest::addColumn<QVariantMap>("expected");
        const QVariantMap defaults{{"Ip", "0.0.0.0"},
                                   {"Port", 4840},
                                   {"NamespaceUri", "urn:quenderfall:opcua:server"},
                                   {"ServerIterateIntervalMs", 25}};
        QTest::newRow("fresh") << QVariantMap() << defaults;
        const QVariantMap handed{{"Ip", "127.0.0.1"}, {"Port", "4999"}, {"NamespaceUri", ""}, {"ServerIterateIntervalMs", 0}};
        QTest::newRow("handed values kept") << handed << handed;
    }
    // future.result() blocks until GetProperties has finished. Type 11 must match the mapping of
    // "OPC_UA_SERVER". The loop checks only the expected keys, so extra keys in the returned
    // custom data do not fail the test.
    void defaultsOnlyWhereMissing()
    {
        QFETCH(QVariantMap, given);
        QFETCH(QVariantMap, expected);
        ProtocolData data;
        data.name = "Plant";
        data.customData = given;
        OpcUaServer server(data, nullptr);
        QFuture<ProtocolData> future = server.GetProperties();
        const ProtocolData props = future.result();
        QCOMPARE(props.type, ProtocolType(11));
        QCOMPARE(props.icon, "qrc:/images/images/opc_ua.png");
        QCOMPARE(ProtocolIf::ProtocolTypeFromString("OPC_UA_SERVER"), ProtocolType(11));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(props.customData.value(it.key()), it.value());
    }
};

// QTEST_GUILESS_MAIN builds a main around QCoreApplication. Because the Q_OBJECT class sits in
// this .cpp, the generated .moc must be included after it.
QTEST_GUILESS_MAIN(TestOpcUaText)
#include "tst_opcua_text.moc"
