/*
 * Checks the JSON configuration format in both directions. `ProtocolConfigCodec::fromJson` and
 * `toJson` convert a single connection, while `ProtocolManager::ImportConfig` and `ExportConfig`
 * handle a whole file and decide which connections are accepted. `initTestCase` registers
 * `TestProtocol` and a second type, `kCheckedType`, whose address check rejects tags without a
 * non-empty "Variable". The tests cover a byte-exact round trip of a golden file, name ordering on
 * export, lenient reading of malformed members, name trimming, and leaving out unusable tags with
 * a logged reason.
 */
#include <QtTest>

#include "ProtocolConfigCodec.h"
#include "ProtocolManager.h"
#include "TagAddressCheck.h"
#include "TestLogReader.h"
#include "TestProtocol.h"
#include "TestSupport.h"

namespace {
QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file yields an empty array, which the golden test rejects.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject parse(const QByteArray &text)
{
    // Invalid JSON or a non-object top level yields an empty object.
    return QJsonDocument::fromJson(text).object();
}

// A test type whose tags need the option "Variable".
constexpr ProtocolType kCheckedType = 201;

QByteArray indented(const QJsonObject &object)
{
    // The indented form is compared byte for byte with the golden file, so layout and member order
    // count.
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
} // namespace

class TestConfigFile : public QObject
{
    Q_OBJECT
    QString golden() const { return QDir(TestSupport::sourceDir()).filePath("tests/core/data/config_golden.json"); }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        TestProtocol::registerType();
        // Connections of the checked type are built as plain `TestProtocol` instances; only the
        // address check differs.
        ProtocolIf::RegisterProtocol("TEST_CHECKED", kCheckedType, [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
            return new TestProtocol(d, p);
        });
        TagAddressCheck::Register(kCheckedType, [](const TagData &tag) {
            // A non-empty return is the reason the tag is left out. For example, `{"Variable":""}`
            // gives "no address", and a tag with no "Variable" at all gives the same.
            return tag.customData.value("Variable").toString().isEmpty() ? QStringLiteral("no address") : QString();
        });
        // The first registration of a type wins, as for the types themselves.
        TagAddressCheck::Register(kCheckedType, [](const TagData &) { return QStringLiteral("second"); });
    }

    void goldenFileRoundTripsByteForByte()
    {
        const QByteArray text = readFile(golden());
        QVERIFY(!text.isEmpty());
        ProtocolManager manager;
        // The result is a `QVariantMap`, so its keys come back sorted regardless of their order in
        // the file.
        const QVariantMap result = manager.ImportConfig(parse(text));
        QCOMPARE(result.keys(), QStringList({"Bridge", "Plant"}));
        QCOMPARE(result.value("Plant").toMap().value("type").toString(), "TEST_PROTOCOL");
        QCOMPARE(manager.ProtocolCount(), 2);
        const QByteArray exported = indented(manager.ExportConfig());
        // Export must reproduce the imported text exactly.
        QCOMPARE(exported, text);
        // And once more through a fresh manager.
        ProtocolManager again;
        // A second pass shows that exported text imports to the same export again.
        again.ImportConfig(parse(exported));
        QCOMPARE(indented(again.ExportConfig()), text);
    }

    void exportWritesMembersInNameOrder()
    {
        ProtocolData data;
        data.name = "Z";
        data.type = TestProtocol::kType;
        // The tags are inserted out of order. The expected "Mid" before "alpha" shows that export
        // sorts names case-sensitively, with uppercase first.
        for (const char *name : {"zeta", "alpha", "Mid"}) {
            TagData tag;
            tag.name = name;
            data.SetTag(tag);
        }
        LinkData second{"", "Q", "b", {}};
        LinkData first{"", "P", "a", {{"ScriptCommand", "sh"}}};
        second.key();
        first.key();
        // Link "Q" is inserted before "P", yet "P" is exported first, so links are sorted too.
        data.TagAt("alpha").links.insert(second.linkName, second);
        data.TagAt("alpha").links.insert(first.linkName, first);
        const QJsonObject object = ProtocolConfigCodec::toJson(data);
        const QJsonArray tags = object.value("Tags").toArray();
        QCOMPARE(tags.at(0).toObject().value("Name").toString(), "Mid");
        QCOMPARE(tags.at(1).toObject().value("Name").toString(), "alpha");
        QCOMPARE(tags.at(1).toObject().value("Links").toArray().at(0).toObject().value("DestinationProtocol").toString(), "P");
        // An empty id appears neither as "Id" nor as "id" in "CustomData".
        QCOMPARE(object.value("Id").toString(), QString());
        QVERIFY(!object.value("CustomData").toObject().contains("id"));
    }

    void importReadsWhatItCan_data()
    {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QString>("id");
        // An unknown type is refused by the manager, yet the codec still reads the tag "a".
        QTest::newRow("unknown type") << QByteArray(R"({"Type":"NOPE","Tags":[{"Name":"a"}]})") << "" << QStringList{"a"} << "";
        // Type names must match exactly: a different case or a trailing blank is refused.
        QTest::newRow("type in other case") << QByteArray(R"({"Type":"test_protocol"})") << "" << QStringList{} << "";
        QTest::newRow("type with blank") << QByteArray(R"({"Type":"TEST_PROTOCOL "})") << "" << QStringList{} << "";
        QTest::newRow("not an object") << QByteArray(R"([1,2])") << "" << QStringList{} << "";
        QTest::newRow("tags not an array") << QByteArray(R"({"Type":"TEST_PROTOCOL","Tags":5})") << "TEST_PROTOCOL" << QStringList{} << "";
        // The nameless object becomes tag "", the string "x" is skipped, and the second "d"
        // collapses into the first.
        QTest::newRow("tag without name, duplicates") << QByteArray(R"({"Type":"TEST_PROTOCOL","Tags":[{},"x",{"Name":"d"},{"Name":"d"}]})")
                                                      << "TEST_PROTOCOL" << QStringList{"", "d"} << "";
        // The id is taken from "ConnectionData" first, then "CustomData", then "Id".
        QTest::newRow("id overridden by CustomData then ConnectionData")
            << QByteArray(R"({"Type":"TEST_PROTOCOL","Id":"1","CustomData":{"id":"2"},"ConnectionData":{"id":"3"}})")
            << "TEST_PROTOCOL" << QStringList{} << "3";
        QTest::newRow("id not a string") << QByteArray(R"({"Type":"TEST_PROTOCOL","Id":7})") << "TEST_PROTOCOL" << QStringList{} << "";
    }
    void importReadsWhatItCan()
    {
        QFETCH(QByteArray, member);
        QFETCH(QString, type);
        QFETCH(QStringList, tags);
        QFETCH(QString, id);
        // Each row's member is wrapped as connection "Conn", so even `[1,2]` forms valid JSON.
        const QJsonObject file = parse("{\"Conn\":" + member + "}");
        // Confirms that the wrapper itself parsed, so any difference comes from the member.
        QCOMPARE(file.size(), 1);
        ProtocolManager manager;
        const QVariantMap result = manager.ImportConfig(file);
        QCOMPARE(result.value("Conn").toMap().value("type").toString(), type);
        // A connection is created exactly when its type is recognised.
        QCOMPARE(manager.ProtocolExists("Conn"), !type.isEmpty());

        const ProtocolData data = ProtocolConfigCodec::fromJson("Conn", file.value("Conn"));
        QCOMPARE(data.TagNames(), tags);
        QCOMPARE(data.customData.value("id").toString(), id);
        // Freshly read data is always marked as modified and starts at status 0.
        QVERIFY(data.modified);
        QCOMPARE(data.status, 0);
    }

    // Names are trimmed on the way in; a name holding the "::" that joins names into link
    // keys is left out, connection or tag.
    void importTrimsNamesAndLeavesOutSeparators()
    {
        const QJsonObject file = parse(R"({" Pump ":{"Type":"TEST_PROTOCOL","Tags":[
            {"Name":" T ","Links":[{"DestinationProtocol":" Valve ","DestinationTag":" X "}]},{"Name":"a::b"}]},
            "Bad::Name":{"Type":"TEST_PROTOCOL"}, " ":{"Type":"TEST_PROTOCOL"}})");
        ProtocolManager manager;
        QCOMPARE(manager.ImportConfig(file).keys(), QStringList{"Pump"});
        QCOMPARE(manager.ProtocolNames(), QStringList{"Pump"});
        // `fromJson` trims the name it is given as well.
        const ProtocolData data = ProtocolConfigCodec::fromJson(" Pump ", file.value(" Pump "));
        QCOMPARE(data.name, QStringLiteral("Pump"));
        QCOMPARE(data.TagNames(), QStringList{"T"});
        // The link key joins the trimmed destination connection and tag with "::".
        const LinkData link = data.GetTag("T").links.value("Valve::X");
        QCOMPARE(link.destinationProtocol, QStringLiteral("Valve"));
        QCOMPARE(link.destinationTag, QStringLiteral("X"));
    }

    // A tag whose address its type cannot send to its peer, or whose name holds "::", is
    // left out with a line naming the connection and the tag, in the event log and on the
    // terminal; the rest of the file is imported, other types' tags by their own rule.
    void unusableTagsAreLeftOutAndSaid()
    {
        const QJsonObject file = parse(R"({"Plant":{"Type":"TEST_CHECKED","Tags":[
            {"Name":"Bad","CustomData":{"Unit":"C"}},{"Name":"Good","CustomData":{"Variable":"v"}},
            {"Name":"a::b","CustomData":{"Variable":"w"}},{"Name":"Empty","CustomData":{"Variable":""}}]},
            "Other":{"Type":"TEST_PROTOCOL","Tags":[{"Name":"Bare"}]}})");
        QList<ProtocolConfigCodec::LeftOutTag> left_out;
        // Left-out tags are reported in file order, together with their reasons.
        const ProtocolData data = ProtocolConfigCodec::fromJson("Plant", file.value("Plant"), &left_out);
        QCOMPARE(data.TagNames(), QStringList{"Good"});
        QStringList said;
        for (const auto &tag : std::as_const(left_out))
            said << tag.name + ": " + tag.reason;
        QCOMPARE(said, (QStringList{"Bad: no address", "a::b: a tag name cannot hold \"::\"", "Empty: no address"}));
        // `TEST_PROTOCOL` has no address check, so a bare tag is kept.
        QCOMPARE(ProtocolConfigCodec::fromJson("Other", file.value("Other")).TagNames(), QStringList{"Bare"});

        // `ignoreMessage` also makes the test fail if any of these warnings is not emitted.
        for (const char *line : {"Plant (TEST_CHECKED): Tag left out of the configuration tag=Bad: no address",
                                 "Plant (TEST_CHECKED): Tag left out of the configuration tag=a::b: a tag name cannot hold \"::\"",
                                 "Plant (TEST_CHECKED): Tag left out of the configuration tag=Empty: no address"})
            QTest::ignoreMessage(QtWarningMsg, line);
        ProtocolManager manager;
        // Left-out tags do not stop their connection from being imported.
        QCOMPARE(manager.ImportConfig(file).keys(), (QStringList{"Other", "Plant"}));
        for (const char *tag : {"Bad", "Empty"}) {
            const QRegularExpression logged(
                QStringLiteral(R"(\[protocol name Plant\] \[type=TEST_CHECKED\].*Tag left out of the configuration.*tag=%1: no address)")
                    .arg(tag));
            // The log line carries the connection name and type in brackets; the log is polled for
            // up to 10 seconds.
            QTRY_VERIFY_WITH_TIMEOUT(logged.match(TestLogReader::todaysLog()).hasMatch(), 10000);
        }
    }

    void malformedLinksBecomeEmptyLinks()
    {
        // Both the number 7 and an object with a non-map "ScriptConfig" become empty links. Their
        // empty destinations give the same key "::".
        const QJsonObject file = parse(R"({"T":{"Type":"TEST_PROTOCOL","Tags":[{"Name":"a","Links":[7,{"ScriptConfig":3}]}]}})");
        const ProtocolData data = ProtocolConfigCodec::fromJson("T", file.value("T"));
        // A single key shows the two malformed links merged into one.
        QCOMPARE(data.GetTag("a").links.keys(), QStringList{"::"});
        QVERIFY(data.GetTag("a").links.value("::").scriptConfig.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestConfigFile)
#include "tst_config_file.moc"
