/*
 * Tests TagsLinkWorkingModel, an editable copy of each connection's tags, tag configs and links
 * that is filled from snapshots and read back through buildCommitPayload. init rebuilds one
 * fixture before every test slot, so each slot starts from connections M and N with three links,
 * plus an imported but unlisted "Ghost". Link keys have the form sender::protocol::tag. Helpers
 * build snapshots from such keys and turn each payload element's links into
 * "src|dstProtocol|dstTag" strings. The slots cover key splitting, refusals that must leave the
 * payload unchanged, renames that repoint links, removal, link toggles and reading a raw snapshot
 * map.
 */
#include <QtTest>

#include "TagsLinkWorkingModel.h"

namespace {

// Each link key is split, and the link is stored under the full key with data built from its
// protocol and tag parts; the split result is not checked.
TagsLinkSnapshot record(const QString &type, const QStringList &tags, const QStringList &link_keys = {},
                        const QVariantMap &custom = {})
{
    TagsLinkSnapshot snapshot;
    snapshot.typeName = type;
    snapshot.tags = tags;
    snapshot.customData = custom;
    for (const QString &key : link_keys) {
        QString sender, protocol, tag;
        splitLinkKey(key, sender, protocol, tag);
        snapshot.links.insert(key, makeLinkData(protocol, tag));
    }
    return snapshot;
}

// The payload element of one connection.
QVariantMap element(const TagsLinkWorkingModel &model, const QString &protocol)
{
    // Builds the whole payload on each call; a connection missing from it, such as Ghost, yields
    // an empty map.
    for (const QVariant &item : model.buildCommitPayload()) {
        if (item.toMap().value("protocol") == protocol)
            return item.toMap();
    }
    return {};
}

// Keeps the payload's order of workingLinks, so comparisons also check the order.
QStringList linkTriples(const QVariantMap &element)
{
    QStringList triples;
    for (const QVariant &item : element.value("workingLinks").toList()) {
        const QVariantMap link = item.toMap();
        triples << link.value("srcTag").toString() + "|" + link.value("dstProtocol").toString() + "|"
                       + link.value("dstTag").toString();
    }
    return triples;
}

QVariantList renames(const QVariantMap &element)
{
    return element.value("renamedTags").toList();
}

} // namespace

// The model member is shared by all slots; Qt calls init before each one, and clear resets it
// first.
class TestTagsLinkWorkingModel : public QObject
{
    Q_OBJECT
    TagsLinkWorkingModel model;

private Q_SLOTS:
    // Connections M and N; M:A -> N:X with a script, N:X -> M:A, M:B -> M:A.
    void init()
    {
        model.clear();
        // The names are given unsorted and with a duplicate; protocolNames later returns "M", "N".
        model.setProtocolNames({"N", "M", "N"});
        // A duplicated tag is stored once and sortedTags returns "A", "B".
        TagsLinkSnapshot m = record("TEST", {"B", "A", "A"}, {"A::N::X", "B::M::A"});
        m.links["A::N::X"].scriptConfig = QVariantMap{{"ScriptName", "s"}};
        model.importSnapshot("M", m);
        model.importSnapshot("N", record("MQTT", {"X", "Y"}, {"X::M::A"}));
        // Ghost is imported but is not among the protocol names, so it counts as not loaded and is
        // left out of the payload.
        model.importSnapshot("Ghost", record("TEST", {"G"}));
    }

    // The key splits at the first two "::"; any later "::" stays in the destination tag. An empty
    // sender or tag returns false but still writes the parts. Fewer than three parts leave the
    // outputs at "o".
    void splitLinkKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("parts");
        QTest::newRow("plain") << "a::P::b" << true << QStringList{"a", "P", "b"};
        QTest::newRow("destination tag keeps ::") << "a::P::b::c" << true << QStringList{"a", "P", "b::c"};
        QTest::newRow("empty sender") << "::P::b" << false << QStringList{"", "P", "b"};
        QTest::newRow("empty destination tag") << "a::P::" << false << QStringList{"a", "P", ""};
        QTest::newRow("two parts leave outputs") << "a::P" << false << QStringList{"o", "o", "o"};
        QTest::newRow("sender with :: splits wrong") << "a::x::P::b" << true << QStringList{"a", "x", "P::b"};
    }
    void splitLinkKey()
    {
        QFETCH(QString, key);
        QFETCH(bool, ok);
        QFETCH(QStringList, parts);
        QString s = "o", p = "o", t = "o";
        // The leading :: selects the free function over this slot of the same name.
        QCOMPARE(::splitLinkKey(key, s, p, t), ok);
        QCOMPARE((QStringList{s, p, t}), parts);
        // Accepted keys must rebuild to the same text through makeLinkKey, except rows whose key
        // starts with "a::x".
        if (ok && !key.startsWith("a::x"))
            QCOMPARE(makeLinkKey(s, p, t), key);
    }

    void importAndLookups()
    {
        QCOMPARE(model.protocolNames(), (QStringList{"M", "N"}));
        QVERIFY(!model.isLoaded("Ghost"));
        QCOMPARE(model.sortedTags("M"), (QStringList{"A", "B"}));
        // A tag without stored config gives an empty map, yet the payload still carries one config
        // entry for each of M's two tags.
        QCOMPARE(model.tagConfig("M", "A"), QVariantMap());
        QVERIFY(element(model, "M").value("workingTagConfigs").toList().size() == 2);
        QVERIFY(model.hasLink("M", "A", "N", "X"));
        // linkName is "protocol::tag" of the destination; a link that does not exist gives an
        // entry with an empty name.
        QCOMPARE(model.linkEntry("M", "A", "N", "X").linkName, QString("N::X"));
        QCOMPARE(model.linkEntry("M", "A", "N", "Y").linkName, QString());
        QCOMPARE(model.sortedTags("Ghost"), QStringList());
    }

    // An empty original means create. Tag names are case-sensitive, so "a" does not match "A".
    void saveTagRefusals_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("error");
        QTest::newRow("not loaded") << "Ghost" << "" << "Z" << "Protocol is not loaded.";
        QTest::newRow("empty name") << "M" << "A" << "" << "Tag name is required.";
        QTest::newRow("create existing") << "M" << "" << "A" << "Tag name already exists.";
        QTest::newRow("unknown original") << "M" << "Q" << "Z" << "Selected tag does not exist.";
        QTest::newRow("rename onto existing") << "M" << "A" << "B" << "Tag name already exists.";
        QTest::newRow("case differs is another tag") << "M" << "a" << "Z" << "Selected tag does not exist.";
    }
    void saveTagRefusals()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, original);
        QFETCH(QString, tag);
        QFETCH(QString, error);
        const QVariantList before = model.buildCommitPayload();
        QString text;
        QVERIFY(!model.saveTag(protocol, original, tag, {{"Variable", "v"}}, text));
        QCOMPARE(text, error);
        // Comparing the payload before and after shows that a refusal changes nothing.
        QCOMPARE(model.buildCommitPayload(), before);
    }

    void renameRepointsLinksAndCollapsesChains()
    {
        QString error;
        // Renaming A to C moves A's outgoing link with its script and repoints links to A from N:X
        // and from M:B.
        QVERIFY(model.saveTag("M", "A", "C", {{"Variable", "c"}}, error));
        QCOMPARE(model.sortedTags("M"), (QStringList{"B", "C"}));
        QCOMPARE(model.tagConfig("M", "C"), (QVariantMap{{"Variable", "c"}}));
        // Own outgoing link moved with its script; links to it (other and same connection) follow.
        QCOMPARE(linkTriples(element(model, "M")), (QStringList{"B|M|C", "C|N|X"}));
        QCOMPARE(model.linkEntry("M", "C", "N", "X").scriptConfig.value("ScriptName"), QVariant("s"));
        QCOMPARE(linkTriples(element(model, "N")), (QStringList{"X|M|C"}));
        QCOMPARE(model.linkEntry("N", "X", "M", "C").linkName, QString("M::C"));

        // A chain of renames A->C->D is recorded once, from the original name; renaming back to A
        // leaves no rename.
        QVERIFY(model.saveTag("M", "C", "D", {}, error));
        QCOMPARE(renames(element(model, "M")), (QVariantList{QVariantMap{{"from", "A"}, {"to", "D"}}}));
        QVERIFY(model.saveTag("M", "D", "A", {}, error));
        QVERIFY(renames(element(model, "M")).isEmpty());

        // A tag created in the editor records no rename.
        QVERIFY(model.saveTag("M", "", "X1", {}, error));
        QVERIFY(model.saveTag("M", "X1", "Y1", {}, error));
        QVERIFY(renames(element(model, "M")).isEmpty());
        QVERIFY(element(model, "M").value("workingTags").toStringList().contains("Y1"));
        QVERIFY(!element(model, "M").value("originalTags").toStringList().contains("Y1"));
    }

    void removeTagDropsLinksBothWays()
    {
        // Removal fails for an unknown tag and for a connection that is not loaded.
        QVERIFY(!model.removeTag("M", "Q"));
        QVERIFY(!model.removeTag("Ghost", "G"));
        QVERIFY(model.removeTag("M", "A"));
        QCOMPARE(model.sortedTags("M"), QStringList{"B"});
        QVERIFY(linkTriples(element(model, "M")).isEmpty());
        QVERIFY(linkTriples(element(model, "N")).isEmpty());
        // originalTags keeps the removed tag, while both links to A and A's own link are gone.
        QCOMPARE(element(model, "M").value("originalTags").toStringList(), (QStringList{"A", "B"}));
    }

    void links()
    {
        // Self-links, unknown destination tags and links to unloaded connections are refused.
        QVERIFY(!model.setLink("M", "A", "M", "A", true));
        QVERIFY(!model.setLink("M", "A", "N", "Nope", true));
        QVERIFY(!model.setLink("M", "A", "Ghost", "G", true));
        QVERIFY(model.setLink("M", "A", "M", "B", true));
        // Linking again keeps the script; unlinking an absent link is no failure.
        QVERIFY(model.setLink("M", "A", "N", "X", true));
        QVERIFY(!model.linkEntry("M", "A", "N", "X").scriptConfig.isEmpty());
        QVERIFY(model.setLink("M", "B", "N", "Y", false));

        // Reverse off on an unlinked row links it forward and drops the reverse.
        QVERIFY(model.setBidirectional("N", "Y", "M", "B", false));
        QVERIFY(model.hasLink("N", "Y", "M", "B"));
        QVERIFY(!model.hasLink("M", "B", "N", "Y"));
        QVERIFY(model.setLinkScript("M", "B", "N", "Y", {{"ScriptName", "r"}}) == false);
        // Reverse on adds M:B->N:Y. Calling it again keeps the script set in between.
        QVERIFY(model.setBidirectional("N", "Y", "M", "B", true));
        QVERIFY(model.setLinkScript("M", "B", "N", "Y", {{"ScriptName", "r"}}));
        QVERIFY(model.setBidirectional("N", "Y", "M", "B", true));
        QCOMPARE(model.linkEntry("M", "B", "N", "Y").scriptConfig.value("ScriptName"), QVariant("r"));
        QVERIFY(model.setBidirectional("N", "Y", "M", "B", false));
        QVERIFY(!model.hasLink("M", "B", "N", "Y"));
        // Linking a tag to itself is refused here too.
        QVERIFY(!model.setBidirectional("N", "Y", "N", "Y", true));
    }

    void payloadHoldsEveryLoadedConnection()
    {
        const QVariantList payload = model.buildCommitPayload();
        // Two elements, because Ghost is not loaded; M comes first and, before any edit, its
        // original and working tags are equal.
        QCOMPARE(payload.size(), 2);
        const QVariantMap m = payload.first().toMap();
        QCOMPARE(m.value("protocol"), QVariant("M"));
        QCOMPARE(m.value("originalTags"), m.value("workingTags"));
        // The first working link A|N|X carries the script set in init.
        QCOMPARE(linkTriples(m), (QStringList{"A|N|X", "B|M|A"}));
        QCOMPARE(m.value("workingLinks").toList().first().toMap().value("scriptConfig").toMap().value("ScriptName"),
                 QVariant("s"));
    }

    void dashboardProtocol()
    {
        QCOMPARE(model.dashboardEnabledProtocol(), QString());
        // An empty key and an unloaded connection are refused.
        QVERIFY(!model.setCustomDataValue("M", "", true));
        QVERIFY(!model.setCustomDataValue("Ghost", "k", true));
        QVERIFY(model.setCustomDataValue("M", "MqttDashboardEnabled", true)); // type TEST
        // The flag on M (type TEST) does not make M the dashboard connection; on N (type MQTT),
        // even the string "true" does.
        QCOMPARE(model.dashboardEnabledProtocol(), QString());
        QVERIFY(model.setCustomDataValue("N", "MqttDashboardEnabled", "true"));
        QCOMPARE(model.dashboardEnabledProtocol(), QString("N"));
        // Only the working custom data changes; the original custom data in the payload stays
        // empty.
        QCOMPARE(element(model, "N").value("originalProtocolCustomData").toMap(), QVariantMap());
    }

    void snapshotMapIsRead()
    {
        const QVariantMap snapshot{
            {"protocolType", "MQTT"},
            {"tags", QStringList{"b", "a"}},
            {"tagConfigs", QVariantList{QVariantMap{{"tag", "a"}, {"customData", QVariantMap{{"k", 1}}}},
                                        QVariantMap{{"tag", ""}, {"customData", QVariantMap{{"k", 2}}}}}},
            {"links", QVariantList{QVariantMap{{"srcTag", "a"}, {"dstProtocol", "P"}, {"dstTag", "t"}},
                                   QVariantMap{{"srcTag", "a"}, {"dstProtocol", ""}, {"dstTag", "t"}},
                                   QVariantMap{{"srcTag", "a"}, {"dstProtocol", "P"}, {"dstTag", "t"},
                                               {"scriptConfig", QVariantMap{{"ScriptName", "w"}}}}}},
        };
        // A tag config with an empty tag name and a link with an empty dstProtocol are dropped.
        // Two links with the same key keep the later one, so the script is "w".
        const TagsLinkSnapshot read = TagsLinkSnapshot::fromSnapshotMap("P", snapshot);
        QCOMPARE(read.typeName, QString("MQTT"));
        QCOMPARE(read.tagConfigs.keys(), QStringList{"a"});
        QCOMPARE(read.links.keys(), QStringList{"a::P::t"});
        QCOMPARE(read.links.first().linkName, QString("P::t"));
        QCOMPARE(read.links.first().scriptConfig.value("ScriptName"), QVariant("w"));
    }
};

// Runs under a non-GUI application; the model needs no widgets.
QTEST_GUILESS_MAIN(TestTagsLinkWorkingModel)
#include "tst_tags_link_working_model.moc"
