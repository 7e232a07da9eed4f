/*
 * Checks the rules of ProtocolData and the ProtocolIf registry without any connection running. The
 * tests cover which lookups create a tag and which only read, how links are added, replaced and
 * removed by their key, and that a copy of ProtocolData is independent of the original. They also
 * check how protocol type codes map to names, factories and categories, and that the custom
 * deleter hands deletion to the object's own thread. Each slot builds its own data, so the order
 * of slots does not matter.
 */
#include <QtTest>

#include "ProtocolConfigCodec.h"
#include "ProtocolData.h"
#include "ProtocolIf.h"
#include "TestProtocol.h"

namespace {
// Builds a link to the given protocol's tag; the tests then find it by the key "protocol::tag",
// for example "B::x".
LinkData makeLink(const QString &protocol, const QString &tag, const QVariantMap &script = {})
{
    LinkData l;
    l.destinationProtocol = protocol;
    l.destinationTag = tag;
    l.scriptConfig = script;
    l.key();
    return l;
}
} // namespace

class TestProtocolData : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lookupsOnlyAddWhereDocumented()
    {
        ProtocolData data;
        // These lookups and failed edits must leave the data without tag "a"; the TagHasLink check
        // below is the one that adds it.
        QVERIFY(!data.HasTag("a"));
        QCOMPARE(data.GetTag("a").name, QString());
        QVERIFY(!data.HasTag("a"));
        QVERIFY(!data.RemoveTag("a"));
        QVERIFY(!data.AddLink("a", makeLink("B", "t")));
        QVERIFY(!data.HasTag("a"));

        QVERIFY(!data.TagHasLink("a", "B::t"));
        QVERIFY(data.HasTag("a")); // reached through TagAt
        QCOMPARE(data.GetTag("a").name, QString());

        TagData upper;
        upper.name = "A";
        data.SetTag(upper);
        // Tag names are case-sensitive: "A" is a second tag next to "a", and it is listed before
        // it.
        QCOMPARE(data.TagNames(), QStringList({"A", "a"}));
    }

    void linksAddRemoveReplace()
    {
        ProtocolData data;
        TagData tag;
        tag.name = "t1";
        data.SetTag(tag);
        const LinkData plain = makeLink("B", "x");
        QVERIFY(data.AddLink("t1", plain));
        // Adding the same link to the same tag again is refused, so a tag holds each key at most
        // once.
        QVERIFY(!data.AddLink("t1", plain));
        QVERIFY(data.TagHasLink("t1", "B::x"));
        // Link keys are case-sensitive: "b::x" does not match "B::x".
        QVERIFY(!data.TagHasLink("t1", "b::x"));

        // The old link must match the stored one field by field.
        LinkData stale = plain;
        stale.scriptConfig.insert("ScriptTimeout", 10);
        QVERIFY(!data.ReplaceLink("t1", stale, makeLink("C", "y")));
        QVERIFY(data.TagHasLink("t1", "B::x"));

        // With the exact stored link as the old one, the replace succeeds and the new link is
        // stored under its own key "C::y".
        QVERIFY(data.ReplaceLink("t1", plain, makeLink("C", "y", {{"ScriptCommand", "sh"}})));
        QVERIFY(!data.TagHasLink("t1", "B::x"));
        QCOMPARE(data.GetTag("t1").links.value("C::y").scriptConfig.value("ScriptCommand").toString(), "sh");

        QVERIFY(data.RemoveLink("t1", "C::y"));
        // The second removal finds nothing and returns false.
        QVERIFY(!data.RemoveLink("t1", "C::y"));
    }

    void copiesAreSnapshots()
    {
        ProtocolData data;
        data.TagAt("t").value = "1";
        data.SetCustomValue("Ip", "127.0.0.1");
        // Changes made to data after this line must not show in copy.
        const ProtocolData copy = data;
        data.TagAt("t").value = "2";
        data.SetCustomValue("Ip", "127.0.0.2");
        QCOMPARE(copy.GetTag("t").value, "1");
        QCOMPARE(copy.customData.value("Ip").toString(), "127.0.0.1");
    }

    void registryLookups()
    {
        TestProtocol::registerType();
        // A second registration of a code keeps the first name and factory.
        ProtocolIf::RegisterProtocol("OTHER_NAME", TestProtocol::kType,
                                     [](const ProtocolData &, QObject *) -> ProtocolIf * { return nullptr; });
        QCOMPARE(ProtocolIf::ProtocolTypeToString(TestProtocol::kType), QString(TestProtocol::kTypeName));
        // The factory for kType still builds a TestProtocol, so the null-returning factory
        // registered second did not replace it.
        std::unique_ptr<ProtocolIf> made(ProtocolIf::Factories().value(TestProtocol::kType)(ProtocolData(), nullptr));
        QVERIFY(qobject_cast<TestProtocol *>(made.get()));

        QCOMPARE(ProtocolIf::ProtocolTypeFromString(TestProtocol::kTypeName), TestProtocol::kType);
        // A name matches only exactly: a different case or a trailing space gives type 0.
        QCOMPARE(ProtocolIf::ProtocolTypeFromString("test_protocol"), ProtocolType(0));
        QCOMPARE(ProtocolIf::ProtocolTypeFromString("TEST_PROTOCOL "), ProtocolType(0));
        QCOMPARE(ProtocolIf::ProtocolTypeToString(0), QString());
        // Type 12 has no registration, so it has no name.
        QCOMPARE(ProtocolIf::ProtocolTypeToString(12), QString());
    }

    void categories_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("category");
        for (int t : {1, 2, 3, 4, 7, 8, 11})
            QTest::addRow("industrial %d", t) << t << "Industrial";
        for (int t : {5, 6, 9, 10})
            QTest::addRow("iot %d", t) << t << "Iot";
        for (int t : {0, 12, 200})
            QTest::addRow("undefined %d", t) << t << "Undefined";
    }
    void categories()
    {
        QFETCH(int, type);
        QFETCH(QString, category);
        QCOMPARE(ProtocolIf::ProtocolCategory(ProtocolType(type)), category);
    }

    void deleterDefersToOwnThread()
    {
        QThread worker;
        worker.start();
        auto *object = new TestProtocol(ProtocolData(), nullptr);
        QPointer<QObject> guard(object);
        object->moveToThread(&worker);
        ProtocolIf::CustomProtocolDeleter(object);
        // Not deleted synchronously from a foreign thread; the worker's loop deletes it.
        QTRY_VERIFY(guard.isNull());
        // Stop the worker's loop and wait for it before the QThread is destroyed at the end of the
        // test.
        worker.quit();
        worker.wait();
    }
};

QTEST_GUILESS_MAIN(TestProtocolData)
#include "tst_protocol_data.moc"
