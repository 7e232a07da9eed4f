/*
 * Checks that buildTagContext turns one protocol's data, a list of selected tag names and a
 * generation time into a JSON object naming the protocol, the time in UTC, the selection and one
 * entry per selected tag. The fixture mixes well-formed and malformed report items with a fully
 * populated tag, a tag holding only whitespace, a default tag and a name with no tag at all. Each
 * entry is compared whole, so any extra or missing key fails the test.
 */
#include "ReportFixtures.h"
#include "ReportTagContext.h"
#include "SqlNaming.h"

#include <QTimeZone>
#include <QtTest>

using ReportFixtures::json;
using ReportTagContext::buildTagContext;

class TestReportTagContext : public QObject
{
    Q_OBJECT

private slots:
    void describesSelectedTags();
};

void TestReportTagContext::describesSelectedTags()
{
    ProtocolData data;
    data.name = QStringLiteral("plant db");
    // The expected "temp" entry takes the second item's disabled flag and trimmed observation, so
    // " temp " and "temp" count as the same tag. The whitespace-only observation of "ghost" is
    // dropped. The blank-named item and the non-map entry add nothing.
    data.customData.insert(QStringLiteral("AiReportItems"), QVariantList{
        QVariantMap{{"tag", " temp "}, {"enabled", true}, {"observation", "first"}},
        QVariantMap{{"tag", "temp"}, {"enabled", false}, {"observation", "  spikes at night  "}},
        QVariantMap{{"tag", "ghost"}, {"observation", "   "}},
        QVariantMap{{"tag", "  "}, {"enabled", true}},
        QVariant(QStringLiteral("not a map"))});

    TagData temp;
    temp.value = QStringLiteral("  21.5 ");
    // The offset of 7200 s is UTC+2, so the expected timestampUtc is 10:20:30.123Z.
    temp.timestamp = QDateTime(QDate(2024, 5, 1), QTime(12, 20, 30, 123), QTimeZone(7200));
    temp.scriptConfigured = true;
    temp.customData = {{"unit", "C"}, {"limits", QVariantMap{{"max", 90}}}, {"flags", QVariantList{1, "x"}}};
    LinkData plain;
    plain.linkName = QStringLiteral("mqtt::t");
    plain.destinationProtocol = QStringLiteral("mqtt");
    plain.destinationTag = QStringLiteral("t");
    LinkData scripted = plain;
    scripted.linkName = QStringLiteral("api::t");
    scripted.destinationProtocol = QStringLiteral("api");
    // Only this link carries scriptConfig. The expected array lists api::t before mqtt::t, which
    // is name order and not insertion order.
    scripted.scriptConfig = {{"script", "value * 2"}};
    temp.links.insert(plain.linkName, plain);
    temp.links.insert(scripted.linkName, scripted);
    data.tags.insert(QStringLiteral("temp"), temp);

    TagData blank;
    // A whitespace-only value leaves lastDataReceived with its timestamp but no value key.
    blank.value = QStringLiteral("   ");
    blank.timestamp = QDateTime(QDate(2024, 5, 1), QTime(10, 0), QTimeZone::utc());
    data.tags.insert(QStringLiteral("blank"), blank);
    // A default TagData yields no lastDataReceived at all.
    data.tags.insert(QStringLiteral("never"), TagData());

    // A 70-character name must yield a table name from SqlNaming no longer than 63 characters.
    const QString long_name(70, QLatin1Char('x'));
    const QStringList selected{"blank", "ghost", long_name, "never", "temp"};
    const QJsonObject context = buildTagContext(
        data, selected, QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30, 5), QTimeZone::utc()));

    QCOMPARE(context.value("protocol").toString(), QStringLiteral("plant db"));
    QCOMPARE(context.value("generatedAtUtc").toString(), QStringLiteral("2024-05-01T10:20:30.005Z"));
    QCOMPARE(context.value("selectedTags").toArray(), QJsonArray::fromStringList(selected));
    const QJsonArray tags = context.value("tags").toArray();
    QCOMPARE(tags.size(), 5);
    QCOMPARE(tags.at(0).toObject(), json(R"({"tag": "blank", "table": "blank", "scriptConfigured": false,
        "customParameters": {}, "lastDataReceived": {"timestampUtc": "2024-05-01T10:00:00.000Z"}})"));
    // A selected name with no tag still gets an entry, with enabled false and no tag fields.
    QCOMPARE(tags.at(1).toObject(), json(R"({"tag": "ghost", "table": "ghost", "enabled": false})"));
    QCOMPARE(tags.at(2).toObject().value("table").toString(), SqlNaming::tagLogTableName(long_name));
    QVERIFY(tags.at(2).toObject().value("table").toString().size() <= 63);
    QCOMPARE(tags.at(3).toObject(), json(R"({"tag": "never", "table": "never", "scriptConfigured": false,
        "customParameters": {}})"));
    QCOMPARE(tags.at(4).toObject(), json(R"({"tag": "temp", "table": "temp", "enabled": false,
        "observation": "spikes at night", "scriptConfigured": true,
        "customParameters": {"unit": "C", "limits": {"max": 90}, "flags": [1, "x"]},
        "lastDataReceived": {"value": "21.5", "timestampUtc": "2024-05-01T10:20:30.123Z"},
        "links": [
          {"name": "api::t", "destinationProtocol": "api", "destinationTag": "t",
           "scriptConfig": {"script": "value * 2"}},
          {"name": "mqtt::t", "destinationProtocol": "mqtt", "destinationTag": "t"}]})"));
}

QTEST_GUILESS_MAIN(TestReportTagContext)
#include "tst_report_tag_context.moc"
