/*
 * Tests the helpers that move protocol settings between form values and ProtocolData: building a
 * new entry from the create form, merging an edit form into an existing entry, filling the edit
 * form back in, naming the first missing required setting, and turning a status number into text.
 * Each case builds a ProtocolData directly, so only the type and settings matter unless a test
 * sets more fields. Type-specific rules, such as what a serial line or an SQL connection with AI
 * reports needs, are exercised through table rows named after each case.
 */
#include <QtTest>

#include "ProtocolFormValues.h"

namespace {

// Sets only the type and the settings; every other field keeps its default.
ProtocolData withSettings(ProtocolType type, const QVariantMap &settings)
{
    ProtocolData data;
    data.type = type;
    data.customData = settings;
    return data;
}

// The line settings shared by the serial cases, without a port.
const QVariantMap kLine{{"BaudRate", 9600}, {"DataBits", 8}, {"Parity", 2}, {"StopBits", 2}};

// Adds "Type" 2 over the line settings; extra entries are inserted last, so they replace any of
// these, as the empty "StopBits" row does.
QVariantMap line(const QVariantMap &extra)
{
    QVariantMap settings = kLine;
    settings.insert("Type", 2);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        settings.insert(it.key(), it.value());
    return settings;
}

} // namespace

class TestProtocolFormValues : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fromCreateForm_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QString>("icon");
        // The name moves out of the settings, "Type" is added for the type, a numeric "id" becomes
        // the text "5", and the icon comes from the type.
        QTest::newRow("network, id as text")
            << 2 << QVariantMap{{"name", "PLC"}, {"Ip", "10.0.0.1"}, {"Port", 502}, {"id", 5}} << "PLC"
            << QVariantMap{{"Type", 1}, {"Ip", "10.0.0.1"}, {"Port", 502}, {"id", "5"}}
            << "qrc:/images/images/modbus.png";
        QTest::newRow("serial line, name trimmed")
            << 7 << QVariantMap{{"name", " line "}, {"Port", "/dev/ttyS0"}} << "line"
            << QVariantMap{{"Type", 2}, {"Port", "/dev/ttyS0"}} << "qrc:/images/images/serial.png";
        // A "Type" in the form values wins over the one the type would give.
        QTest::newRow("values replace the medium") << 6 << QVariantMap{{"name", "s"}, {"Type", 2}} << "s"
                                                   << QVariantMap{{"Type", 2}} << "qrc:/images/images/tcp_ip.png";
        // A fractional id keeps its fraction as text: 2.5 becomes "2.5".
        QTest::newRow("fractional id") << 5 << QVariantMap{{"name", "m"}, {"id", 2.5}} << "m"
                                       << QVariantMap{{"Type", 1}, {"id", "2.5"}} << "qrc:/images/images/mqtt.png";
        // Without a name the entry gets an empty name; the other values are still stored.
        QTest::newRow("no name") << 10 << QVariantMap{{"Ip", "db"}} << ""
                                 << QVariantMap{{"Type", 1}, {"Ip", "db"}} << "qrc:/images/images/sql_database.png";
        // An unknown code still gets "Type" 0, but no icon.
        QTest::newRow("unknown code") << 0 << QVariantMap{{"name", "x"}} << "x" << QVariantMap{{"Type", 0}} << "";
    }

    void fromCreateForm()
    {
        QFETCH(int, type);
        QFETCH(QVariantMap, values);
        QFETCH(QString, name);
        QFETCH(QVariantMap, settings);
        QFETCH(QString, icon);
        const ProtocolData data = ProtocolFormValues::fromCreateForm(ProtocolType(type), values);
        QCOMPARE(int(data.type), type);
        QCOMPARE(data.name, name);
        QCOMPARE(data.customData, settings);
        // Map equality alone is not enough here; each value's stored type is compared as well, so
        // "5" as text and 5 as a number count as different.
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            QCOMPARE(data.customData.value(it.key()).typeId(), it.value().typeId());
        QCOMPARE(data.icon, icon);
        QVERIFY(data.tags.isEmpty());
    }

    void applyEditForm_data()
    {
        QTest::addColumn<int>("newType");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariantMap>("settings");
        // The settings of the entry every row starts from, with "id" stored as text.
        const QVariantMap before{{"Type", 1}, {"Ip", "h"}, {"id", "5"}};
        // Unlike the create form, an edit stores a new id as given, here as the number 7; newType
        // 0 leaves the type at 2.
        QTest::newRow("id keeps its type") << 0 << QVariantMap{{"id", 7}} << "A" << 2
                                           << QVariantMap{{"Type", 1}, {"Ip", "h"}, {"id", 7}};
        QTest::newRow("rename") << 0 << QVariantMap{{"name", "B"}} << "B" << 2 << before;
        QTest::newRow("rename trimmed") << 0 << QVariantMap{{"name", " Pump "}} << "Pump" << 2 << before;
        // A blank new name is trimmed to empty and replaces "A"; the old name is not kept.
        QTest::newRow("blank new name") << 0 << QVariantMap{{"name", "  "}} << "" << 2 << before;
        // An empty name still lets the other values merge: "Ip" changes while "Type" and "id"
        // stay.
        QTest::newRow("empty new name") << 0 << QVariantMap{{"name", ""}, {"Ip", "k"}} << "" << 2
                                        << QVariantMap{{"Type", 1}, {"Ip", "k"}, {"id", "5"}};
        // A non-zero new type replaces the old one; with no values the settings stay as they were.
        QTest::newRow("new type") << 1 << QVariantMap{} << "A" << 1 << before;
    }

    void applyEditForm()
    {
        QFETCH(int, newType);
        QFETCH(QVariantMap, values);
        QFETCH(QString, name);
        QFETCH(int, type);
        QFETCH(QVariantMap, settings);
        ProtocolData data = withSettings(2, {{"Type", 1}, {"Ip", "h"}, {"id", "5"}});
        data.name = "A";
        data.status = ConnectionState::Connected;
        data.icon = "icon";
        QCOMPARE(ProtocolFormValues::applyEditForm(data, "A", ProtocolType(newType), values), name);
        QCOMPARE(data.name, name);
        QCOMPARE(int(data.type), type);
        QCOMPARE(data.customData, settings);
        QCOMPARE(data.customData.value("id").typeId(), settings.value("id").typeId());
        // Every edit marks the entry as modified, while its status and icon pass through
        // unchanged.
        QVERIFY(data.modified);
        QCOMPARE(int(data.status), int(ConnectionState::Connected));
        QCOMPARE(data.icon, QStringLiteral("icon"));
    }

    void editFormValues()
    {
        // The stored "name" setting is stale; the edit form must show the entry's own name
        // instead.
        ProtocolData data = withSettings(6, {{"Ip", "h"}, {"name", "stale"}, {"Pass", "secret"}});
        data.name = "S";
        QCOMPARE(ProtocolFormValues::editFormValues(data),
                 (QVariantMap{{"Ip", "h"}, {"name", "S"}, {"Pass", "secret"}}));
    }

    void isValidConfig_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariantMap>("settings");
        // The key the check reports as missing, or empty when the settings are valid.
        QTest::addColumn<QString>("missing"); // empty when valid
        QTest::newRow("network with host") << 6 << QVariantMap{{"Type", 1}, {"Ip", "h"}} << "";
        // A host of one space counts as present here, while a blank AI key below counts as
        // missing.
        QTest::newRow("network, host a space") << 6 << QVariantMap{{"Type", 1}, {"Ip", " "}} << "";
        QTest::newRow("network, empty host") << 6 << QVariantMap{{"Type", 1}, {"Ip", ""}} << "Ip";
        QTest::newRow("network, no host (MQTT)") << 5 << QVariantMap{{"Type", 1}} << "Ip";
        // The medium may be stored as text; "1" is accepted like 1.
        QTest::newRow("medium as text") << 6 << QVariantMap{{"Type", "1"}, {"Ip", "h"}} << "";
        QTest::newRow("no medium") << 6 << QVariantMap{{"Ip", "h"}} << "Type";
        QTest::newRow("unknown medium") << 6 << QVariantMap{{"Type", 3}, {"Ip", "h"}} << "Type";
        QTest::newRow("serial line complete") << 7 << line({{"Port", "/dev/ttyS0"}}) << "";
        QTest::newRow("serial line, empty stop bits") << 7 << line({{"Port", "p"}, {"StopBits", ""}}) << "StopBits";
        // With everything else set, the absent parity is the one reported.
        QTest::newRow("serial line, no parity") << 3 << QVariantMap{{"Type", 2}, {"Port", "p"}, {"BaudRate", 1},
                                                                    {"DataBits", 8}, {"StopBits", 1}}
                                                << "Parity";
        QTest::newRow("serial line, no port") << 7 << line({}) << "Port";
        // The RTU server row needs no port, while the RTU client row with the same line settings
        // reports "Port".
        QTest::newRow("RTU server, no port") << 4 << line({}) << "";
        QTest::newRow("RTU client, no port") << 3 << line({}) << "Port";
        const QVariantMap sql{{"Type", 1}, {"Ip", "db"}};
        QVariantMap ai = sql;
        // insert with a map adds all three entries at once; this is the complete AI setup the
        // later rows take apart.
        ai.insert({{"AiReportsEnabled", true}, {"AiApiKey", "k"}, {"AiApiUrl", "https://u"}});
        QTest::newRow("SQL without AI") << 10 << sql << "";
        QTest::newRow("SQL with AI") << 10 << ai << "";
        QVariantMap blank_key = ai;
        blank_key.insert("AiApiKey", "   ");
        QTest::newRow("SQL with AI, blank key") << 10 << blank_key << "AiApiKey";
        QVariantMap no_url = ai;
        no_url.remove("AiApiUrl");
        QTest::newRow("SQL with AI, no URL") << 10 << no_url << "AiApiUrl";
        QVariantMap custom = ai;
        custom.insert("AiApiUseCustomModel", true);
        // Asking for a custom model makes its name required; a name with spaces around it then
        // counts as given.
        QTest::newRow("SQL, custom model without name") << 10 << custom << "AiApiModelName";
        custom.insert("AiApiModelName", " m ");
        QTest::newRow("SQL, custom model named") << 10 << custom << "";
        QVariantMap off = blank_key;
        off.insert("AiReportsEnabled", false);
        // With AI reports off, the blank key is not checked.
        QTest::newRow("SQL, AI off, blank key") << 10 << off << "";
        // The same blank-key settings pass for another type, since the AI checks apply only to the
        // SQL type.
        QTest::newRow("AI settings ignored elsewhere") << 6 << blank_key << "";
    }

    void isValidConfig()
    {
        QFETCH(int, type);
        QFETCH(QVariantMap, settings);
        QFETCH(QString, missing);
        const ProtocolData data = withSettings(ProtocolType(type), settings);
        QCOMPARE(ProtocolFormValues::missingSetting(data), missing);
        // Validity is exactly the absence of a missing key, so the two helpers must agree on every
        // row.
        QCOMPARE(ProtocolFormValues::isValidConfig(data), missing.isEmpty());
    }

    void statusText()
    {
        QCOMPARE(ProtocolFormValues::statusText(0), QStringLiteral("Disconnected"));
        QCOMPARE(ProtocolFormValues::statusText(1), QStringLiteral("Connected"));
        QCOMPARE(ProtocolFormValues::statusText(2), QStringLiteral("Error"));
        QCOMPARE(ProtocolFormValues::statusText(3), QString());
        // Numbers outside 0 to 2, negative ones included, give empty text.
        QCOMPARE(ProtocolFormValues::statusText(-1), QString());
    }
};

QTEST_GUILESS_MAIN(TestProtocolFormValues)
#include "tst_protocol_form_values.moc"
