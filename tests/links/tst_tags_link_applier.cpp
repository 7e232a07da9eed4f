/*
 * Unit tests for the link-editing helpers, run on plain in-memory data with no live connections.
 * Small builders make ProtocolData values. The tests check four things: link-data equality,
 * parsing the editor's commit payload into TagsLinkChangeSet values and qualified removed-tag
 * names, rebuilding one connection from a change set, and the sweeps that rename or drop links
 * across every collected connection.
 */
#include <QtTest>

#include "TagsLinkApplier.h"
#include "TagsLinkEquality.h"
#include "TagsLinkSnapshot.h"

namespace {

// Each link entry is written "protocol::tag" and split at the separator. The link is stored under
// the linkName that makeLinkData gives it, so entries that yield the same linkName leave one link.
TagData tag(const QString &name, const QStringList &link_names = {}, const QVariantMap &options = {})
{
    TagData data;
    data.name = name;
    data.customData = options;
    for (const QString &link_name : link_names) {
        const QStringList parts = link_name.split("::");
        const LinkData link = makeLinkData(parts.at(0), parts.at(1));
        data.links.insert(link.linkName, link);
    }
    return data;
}

// Tags are keyed by name, so a later tag with a repeated name replaces the earlier one.
ProtocolData connection(const QString &name, const QList<TagData> &tags, const QVariantMap &custom = {})
{
    ProtocolData data;
    data.name = name;
    data.customData = custom;
    for (const TagData &t : tags)
        data.tags.insert(t.name, t);
    return data;
}

// Builds one workingLinks entry of the commit payload, in the shape parseTagsLinkChanges reads.
QVariantMap linkElement(const QString &src, const QString &protocol, const QString &dst, const QVariantMap &script = {})
{
    return {{"srcTag", src}, {"dstProtocol", protocol}, {"dstTag", dst}, {"scriptConfig", script}};
}

} // namespace

class TestTagsLinkApplier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The first row changes only runtime fields and the connection name, and still expects
    // equality. The comparison therefore covers configuration alone: tag options, link scripts and
    // destinations, connection settings, and the name stored inside each tag record.
    void equality_data()
    {
        QTest::addColumn<ProtocolData>("a");
        QTest::addColumn<ProtocolData>("b");
        QTest::addColumn<bool>("equal");
        const ProtocolData base = connection("M", {tag("A", {"N::X"}, {{"Variable", "v"}})}, {{"k", 1}});
        ProtocolData value_differs = base;
        value_differs.tags["A"].value = "42";
        value_differs.tags["A"].timestamp = QDateTime::currentDateTime();
        value_differs.status = 1;
        value_differs.name = "other";
        ProtocolData option_differs = base;
        option_differs.tags["A"].customData["Variable"] = "w";
        ProtocolData script_differs = base;
        script_differs.tags["A"].links["N::X"].scriptConfig = {{"ScriptName", "s"}};
        ProtocolData setting_differs = base;
        setting_differs.customData["k"] = 2;
        ProtocolData link_differs = connection("M", {tag("A", {"N::Y"}, {{"Variable", "v"}})}, {{"k", 1}});
        ProtocolData tag_name_differs = base;
        tag_name_differs.tags["A"].name = "a";
        QTest::newRow("values, status and name ignored") << base << value_differs << true;
        QTest::newRow("tag option") << base << option_differs << false;
        QTest::newRow("link script") << base << script_differs << false;
        QTest::newRow("setting") << base << setting_differs << false;
        QTest::newRow("link destination") << base << link_differs << false;
        QTest::newRow("tag record name") << base << tag_name_differs << false;
        QTest::newRow("both empty") << ProtocolData() << connection("x", {}) << true;
    }
    void equality()
    {
        QFETCH(ProtocolData, a);
        QFETCH(ProtocolData, b);
        QFETCH(bool, equal);
        QCOMPARE(protocolLinkDataEqual(a, b), equal);
        // Checked in both argument orders, so the comparison must be symmetric.
        QCOMPARE(protocolLinkDataEqual(b, a), equal);
    }

    // " M " trims to M, and originalTags B, A, A sort and dedupe to A, B. The rename B to B and
    // the rename from a blank name are dropped. The blank config and the blank-protocol link are
    // dropped, the repeated C::N::X keeps the later script, and C::Nowhere::Q stays although
    // Nowhere is not collected.
    void parseTrimsAndSkipsBadElements()
    {
        const QMap<QString, ProtocolData> collected{{"M", ProtocolData()}, {"N", ProtocolData()}};
        const QVariantList payload{QVariantMap{
            {"protocol", " M "},
            {"originalTags", QStringList{"B", "A", "A"}},
            {"workingTags", QStringList{"C"}},
            {"renamedTags", QVariantList{QVariantMap{{"from", " A "}, {"to", "C"}}, QVariantMap{{"from", "B"}, {"to", "B"}},
                                         QVariantMap{{"from", ""}, {"to", "Z"}}}},
            {"workingTagConfigs", QVariantList{QVariantMap{{"tag", " C "}, {"customData", QVariantMap{{"k", 1}}}},
                                               QVariantMap{{"tag", " "}}}},
            {"workingLinks", QVariantList{linkElement("C", "N", "X"), linkElement("C", " ", "X"),
                                          linkElement("C", "N", "X", {{"ScriptName", "later"}}),
                                          linkElement("C", "Nowhere", "Q")}},
        }};
        QList<TagsLinkChangeSet> sets;
        QSet<QString> removed;
        QString bad;
        QVERIFY(TagsLinkApplier::parseTagsLinkChanges(payload, collected, sets, removed, bad));
        QCOMPARE(sets.size(), 1);
        const TagsLinkChangeSet &set = sets.first();
        QCOMPARE(set.protocol, QString("M"));
        QCOMPARE(set.originalTags, (QStringList{"A", "B"}));
        QCOMPARE(set.renamedTags, (QMap<QString, QString>{{"A", "C"}}));
        QCOMPARE(set.tagConfigs.keys(), QStringList{"C"});
        QCOMPARE(set.links.keys(), (QStringList{"C::N::X", "C::Nowhere::Q"}));
        QCOMPARE(set.links.value("C::N::X").scriptConfig.value("ScriptName"), QVariant("later"));
        QVERIFY(!set.hasOriginalCustomData);
        // C is the only working tag, so both original tags count as removed, each prefixed with
        // its connection.
        QCOMPARE(removed, (QSet<QString>{"M::A", "M::B"}));
    }

    void parseRefusesUnknownConnection_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("unknown") << "Ghost";
        QTest::newRow("blank") << "  ";
        QTest::newRow("case differs") << "m";
    }
    // The first element is valid, yet sets and removed stay empty, so one bad element discards the
    // whole parse. The bad name is reported trimmed, and matching is case-sensitive.
    void parseRefusesUnknownConnection()
    {
        QFETCH(QString, name);
        const QMap<QString, ProtocolData> collected{{"M", ProtocolData()}};
        QList<TagsLinkChangeSet> sets;
        QSet<QString> removed;
        QString bad;
        QVERIFY(!TagsLinkApplier::parseTagsLinkChanges(
            {QVariantMap{{"protocol", "M"}, {"originalTags", QStringList{"A"}}}, QVariantMap{{"protocol", name}}},
            collected, sets, removed, bad));
        QCOMPARE(bad, name.trimmed());
        QVERIFY(sets.isEmpty());
        QVERIFY(removed.isEmpty());
    }

    // Custom data merges three ways. "same" matches the original, so the connection's newer 99
    // survives; "edited" takes 2; "kept" stays; "new" is added. Tags are rebuilt from workingTags,
    // so Old goes and A's value is cleared.
    void changeSetRebuildsConnection()
    {
        ProtocolData data = connection("M", {tag("A", {"N::X"}), tag("Old")}, {{"same", 1}, {"edited", 1}, {"kept", 1}});
        data.tags["A"].value = "7";
        data.customData["same"] = 99; // changed by the connection meanwhile, untouched by the editor
        TagsLinkChangeSet set;
        set.protocol = "M";
        set.hasOriginalCustomData = true;
        set.originalCustomData = {{"same", 1}, {"edited", 1}};
        set.workingCustomData = {{"same", 1}, {"edited", 2}, {"new", 3}};
        set.workingTags = {"A", "B"};
        set.tagConfigs = {{"B", QVariantMap{{"Variable", "b"}}}};
        LinkData unnamed;
        unnamed.scriptConfig = {{"ScriptName", "s"}};
        // Destinations come from the key: "A::N::Y" gives tag Y even from an empty LinkData.
        // "Z::N::X" has no working source tag and "bad" has no separators, so both are dropped,
        // and A's former N::X link goes too.
        set.links = {{"A::N::Y", unnamed}, {"Z::N::X", makeLinkData("N", "X")}, {"bad", makeLinkData("N", "X")}};
        TagsLinkApplier::applyTagsLinkChangeSet(set, data);
        QCOMPARE(data.customData, (QVariantMap{{"same", 99}, {"edited", 2}, {"kept", 1}, {"new", 3}}));
        QCOMPARE(data.tags.keys(), (QStringList{"A", "B"}));
        QCOMPARE(data.tags["A"].value, QString());
        QCOMPARE(data.tags["A"].links.keys(), QStringList{"N::Y"});
        QCOMPARE(data.tags["A"].links["N::Y"].destinationTag, QString("Y"));
        QCOMPARE(data.tags["A"].links["N::Y"].scriptConfig.value("ScriptName"), QVariant("s"));
        QCOMPARE(data.tags["B"].customData.value("Variable"), QVariant("b"));

        // Without original custom data there is nothing to compare against, so the working value 1
        // replaces 99.
        set.hasOriginalCustomData = false;
        TagsLinkApplier::applyTagsLinkChangeSet(set, data);
        QCOMPARE(data.customData.value("same"), QVariant(1));
    }

    // The rename sweep reaches O although O has no change set, and it keeps the link's script. The
    // removal sweep drops M::Gone, and N::A is untouched because only M's tags were renamed.
    void sweepsReachConnectionsOutsideThePayload()
    {
        QMap<QString, ProtocolData> collected{
            {"M", connection("M", {tag("B", {"M::A"}), tag("A")})},
            {"O", connection("O", {tag("T", {"M::A", "M::Gone", "N::A"})})},
        };
        collected["O"].tags["T"].links["M::A"].scriptConfig = {{"ScriptName", "keep"}};
        TagsLinkChangeSet set;
        set.protocol = "M";
        set.renamedTags = {{"A", "C"}};
        TagsLinkApplier::renameLinksToRenamedTags({set}, collected);
        TagsLinkApplier::removeLinksToRemovedTags({"M::Gone"}, collected);
        QCOMPARE(collected["O"].tags["T"].links.keys(), (QStringList{"M::C", "N::A"}));
        QCOMPARE(collected["O"].tags["T"].links["M::C"].scriptConfig.value("ScriptName"), QVariant("keep"));
        // M was rebuilt from the editor's working copy, which already follows the rename:
        // its link to a tag that now carries the old name stays where it is.
        QCOMPARE(collected["M"].tags["B"].links.keys(), QStringList{"M::A"});
    }
};

// The moc include is needed because the Q_OBJECT test class is defined in this source file.
QTEST_GUILESS_MAIN(TestTagsLinkApplier)
#include "tst_tags_link_applier.moc"
