// The view model's link-edit session and direct tag operations on a real protocol manager
// with test connections: staging, commit and cancel, the tag operations with and without a
// session, and the removal and commit faults they must not repeat.
#include <QtTest>

#include "LinkEditSession.h"
#include "ProtocolManager.h"
#include "ProtocolTagOperations.h"
#include "TestProtocol.h"
#include "TestSupport.h"

using TestSupport::await;

namespace {

// Builds a link to protocol/tag with an optional script and an empty first field; link.key() is
// called before returning and its result is dropped, so the call counts only for its effect on
// link, whose linkName connection() uses as the map key.
LinkData linkTo(const QString &protocol, const QString &tag, const QVariantMap &script = {})
{
    LinkData link{QString(), protocol, tag, script};
    link.key();
    return link;
}

// A connection with tags; each tag's destinations as "Connection::tag".
ProtocolData connection(const QString &name, const QMap<QString, QStringList> &tags)
{
    // Each tag gets value "7" and customData Variable set to its own name; a destination
    // "Valve::X" splits into protocol "Valve" and tag "X", everything after the first "::" being
    // the tag.
    ProtocolData data;
    data.name = name;
    data.type = TestProtocol::kType;
    for (auto it = tags.cbegin(); it != tags.cend(); ++it) {
        TagData tag;
        tag.name = it.key();
        tag.value = QStringLiteral("7");
        tag.customData = {{"Variable", it.key()}};
        for (const QString &destination : it.value()) {
            const LinkData link = linkTo(destination.section("::", 0, 0), destination.section("::", 1));
            tag.links.insert(link.linkName, link);
        }
        data.SetTag(tag);
    }
    return data;
}

// One element of the list that saveProtocolTagLinks takes; without a third argument the link is
// one-way.
QVariantMap entry(const QString &protocol, const QString &tag, bool bidirectional = false)
{
    return {{"protocol", protocol}, {"tag", tag}, {"bidirectional", bidirectional}};
}

} // namespace

// Every test starts from the three connections built in init(), so none sees another's edits.
class TestLinkEditSession : public QObject
{
    Q_OBJECT
    std::unique_ptr<ProtocolManager> manager;
    // The session and the operations share the callbacks set in init(), so the messages and pushes
    // of both land in the same two lists.
    std::unique_ptr<LinkEditSession> session;
    std::unique_ptr<ProtocolTagOperations> operations;
    // Each shown message as "title / text", in the order shown.
    QStringList messages;
    // The protocol name of every tag push, in order; a name appears once per write, so duplicates
    // would show a connection written twice.
    QStringList pushed;

    // Blocks until the connection's properties arrive, so every check reads what the manager holds
    // at that moment.
    ProtocolData current(const QString &name) { return await(manager->Protocol(name)->GetProperties()); }
    QStringList linksOf(const QString &protocol, const QString &tag) { return current(protocol).tags.value(tag).links.keys(); }
    // Not awaited; tests that read right after a write use QTRY_ to wait for it.
    void create(const ProtocolData &data) { manager->CreateProtocol(data.name, data.type, data); }

private Q_SLOTS:
    // Runs once before any test, so CreateProtocol can build connections of TestProtocol::kType.
    void initTestCase() { TestProtocol::registerType(); }

    // Pump: A -> Valve::X, B -> Pump::A.  Valve: X -> Pump::A, Y.  Tank: T.
    void init()
    {
        messages.clear();
        pushed.clear();
        // A fresh manager per test; the old one went in cleanup().
        manager = std::make_unique<ProtocolManager>();
        create(connection("Pump", {{"A", {"Valve::X"}}, {"B", {"Pump::A"}}}));
        create(connection("Valve", {{"X", {"Pump::A"}}, {"Y", {}}}));
        create(connection("Tank", {{"T", {}}}));
        const auto show = [this](const QString &title, const QString &text) { messages << title + " / " + text; };
        const auto tags = [this](const QString &protocol, const QStringList &) { pushed << protocol; };
        session = std::make_unique<LinkEditSession>(manager.get(), show, tags);
        // The operations take the session by reference, so tag operations see whether a session is
        // active.
        operations = std::make_unique<ProtocolTagOperations>(manager.get(), *session, show, tags);
    }

    void cleanup()
    {
        // Reverse order of creation: the operations refer to the session and both use the manager,
        // which must outlive them.
        operations.reset();
        session.reset();
        manager.reset();
    }

    void editorDataStartsASession()
    {
        QVERIFY(!session->isActive());
        const QVariantMap data = session->editorData("Valve", "X");
        QVERIFY(session->isActive());
        QCOMPARE(data.value("ok"), QVariant(true));
        QCOMPARE(data.value("protocols").toStringList(), (QStringList{"Pump", "Tank", "Valve"}));
        QCOMPARE(data.value("senderProtocol"), QVariant("Valve"));
        QCOMPARE(data.value("senderTag"), QVariant("X"));
        // Pump has A and B, Valve has X and Y, Tank has T: five tags in all.
        QCOMPARE(data.value("allTags").toList().size(), 5);
        const QVariantList links = data.value("existingLinks").toList();
        QCOMPARE(links.size(), 1);
        QCOMPARE(links.first().toMap().value("label"), QVariant("Pump::A"));
        // Valve::X points to Pump::A and Pump::A points back, so the link shows as two-way.
        QCOMPARE(links.first().toMap().value("bidirectional"), QVariant(true));

        // Unknown names (blanks count) fall back to the first connection and its first tag.
        const QVariantMap fallback = session->editorData(" Valve", "nope");
        QCOMPARE(fallback.value("senderProtocol"), QVariant("Pump"));
        QCOMPARE(fallback.value("senderTag"), QVariant("A"));

        // With no connections at all there is no fallback sender and the call returns only ok and
        // error.
        ProtocolManager empty;
        LinkEditSession none(&empty, {}, {});
        QCOMPARE(none.editorData("", ""), (QVariantMap{{"ok", false}, {"error", "No protocols available."}}));
    }

    // Staged tags and links reach the connections only on commit, each connection once,
    // keeping the options and values of tags that stay.
    void stagedChangesReachTheConnectionsOnCommit()
    {
        QVERIFY(session->begin());
        // Names are trimmed, so the second call hits the staged Tank::Level and is refused.
        QVERIFY(operations->addProtocolTag(" Tank ", " Level "));
        QVERIFY(!operations->addProtocolTag("Tank", "Level"));
        // Of the four, only Valve::Y survives the commit: the unknown connection, the tag linking
        // to itself and the missing tag are dropped without a message.
        operations->saveProtocolTagLinks("Tank", "Level", {entry("Valve", "Y", true), entry("Nowhere", "Z"),
                                                           entry("Tank", "Level"), entry("Valve", "missing")});
        // Before commit the connection still has only its own tag.
        QCOMPARE(current("Tank").tags.keys(), QStringList{"T"});
        QVERIFY(messages.isEmpty());

        QVERIFY(session->commit());
        QVERIFY(!session->isActive());
        // Tank gets the new tag and link and Valve the reverse link, each written once, Tank
        // first.
        QCOMPARE(pushed, (QStringList{"Tank", "Valve"}));
        QTRY_COMPARE(linksOf("Tank", "Level"), QStringList{"Valve::Y"});
        // The reverse link comes from bidirectional on the Valve::Y entry.
        QCOMPARE(linksOf("Valve", "Y"), QStringList{"Tank::Level"});
        const ProtocolData tank = current("Tank");
        // The untouched tag T keeps its customData through the rewrite of Tank.
        QCOMPARE(tank.tags.value("T").customData.value("Variable"), QVariant("T"));
    }

    void cancelWritesNothing()
    {
        QVERIFY(session->begin());
        QVERIFY(session->stageRemoveTag("Pump", "A"));
        session->cancel();
        // After cancel nothing is staged, so the commit succeeds and pushes nothing.
        QVERIFY(session->commit());
        QVERIFY(pushed.isEmpty());
        QCOMPARE(current("Pump").tags.keys(), (QStringList{"A", "B"}));
    }

    // Removing a tag by name removes that tag and every link to it; only an empty name
    // means the last tag, and a name the connection lacks removes nothing.
    void removingATag_data()
    {
        // Six rows: each of three names, directly and inside a session.
        QTest::addColumn<bool>("staged");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QStringList>("remaining");
        QTest::addColumn<QString>("message");
        for (const bool staged : {false, true}) {
            const char *mode = staged ? "staged, " : "direct, ";
            QTest::addRow("%snamed", mode) << staged << "A" << QStringList{"B"} << QString();
            // An empty name removes the last tag, B, so A remains.
            QTest::addRow("%sempty name", mode) << staged << "" << QStringList{"A"} << QString();
            QTest::addRow("%sunknown name", mode) << staged << "Nope" << QStringList{"A", "B"}
                                                << (staged ? QString() : "Invalid tag configuration / Tag does not exist.");
        }
    }

    void removingATag()
    {
        QFETCH(bool, staged);
        QFETCH(QString, tag);
        QFETCH(QStringList, remaining);
        QFETCH(QString, message);
        if (staged)
            QVERIFY(session->begin());
        const bool removed = operations->removeProtocolTag("Pump", tag);
        // A removal happened exactly when one tag is left, that is for the named and the
        // empty-name rows.
        QCOMPARE(removed, remaining.size() == 1);
        QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message});
        if (staged)
            QVERIFY(session->commit());
        // Nothing was removed, so no connection may have been written.
        if (!removed) {
            QVERIFY(pushed.isEmpty());
            return;
        }
        QTRY_COMPARE(current("Pump").tags.keys(), remaining);
        // The named row removed A; the empty-name row removed the last tag, B.
        const QString gone = remaining == QStringList{"B"} ? "A" : "B";
        // Links to the removed tag went from every connection, the same one included.
        const QStringList valve_links = linksOf("Valve", "X");
        QCOMPARE(valve_links.contains("Pump::" + gone), false);
        // Pump::B points to Pump::A, so this checks that links within the same connection go too.
        QCOMPARE(linksOf("Pump", remaining.first()).contains("Pump::" + gone), false);
    }

    // A connection removed during the session stops the commit before anything is
    // written, and the session stays for another try.
    void commitWithAGoneConnectionWritesNothing()
    {
        QVERIFY(session->begin());
        // Stages a two-way link from Pump::A to Tank::T before Valve disappears.
        operations->saveProtocolTagLinks("Pump", "A", {entry("Tank", "T", true)});
        manager->RemoveProtocol("Valve");
        // The commit fails although the staged edit touches only Pump and Tank.
        QVERIFY(!session->commit());
        QCOMPARE(messages, QStringList{"Invalid links configuration / Protocol 'Valve' no longer exists."});
        QVERIFY(session->isActive());
        QVERIFY(pushed.isEmpty());
        // Pump::A still points to the removed Valve and Tank::T got no reverse link: nothing was
        // written.
        QCOMPARE(linksOf("Pump", "A"), QStringList{"Valve::X"});
        QCOMPARE(linksOf("Tank", "T"), QStringList());
    }

    // Outside a session the links of one sender tag are replaced at once: reverse links
    // follow "bidirectional", scripts are kept unless the element brings its own.
    void linksOfOneSenderTag()
    {
        const QVariantMap script{{"ScriptCommand", "sh"}};
        ProtocolData pump = current("Pump");
        // Gives the existing link a script so the save below can show whether it survives.
        pump.tags["A"].links["Valve::X"].scriptConfig = script;
        pump.modified = true;
        QString key = "Pump";
        manager->UpdateProtocol(key, pump, false);
        current("Pump");

        // Valve::X is one-way, Tank::T two-way, and Ghost names no connection, yet outside a
        // session Ghost::G is kept.
        operations->saveProtocolTagLinks("Pump", "A", {entry("Valve", "X"), entry("Tank", "T", true),
                                                       entry("Ghost", "G")});
        QTRY_COMPARE(linksOf("Pump", "A"), (QStringList{"Ghost::G", "Tank::T", "Valve::X"}));
        // The Valve entry brings no scriptConfig, so the stored script stays.
        QCOMPARE(current("Pump").tags.value("A").links.value("Valve::X").scriptConfig, script);
        QTRY_COMPARE(linksOf("Tank", "T"), QStringList{"Pump::A"});
        // Valve::X lost its link back to Pump::A because its entry is not bidirectional.
        QTRY_COMPARE(linksOf("Valve", "X"), QStringList());

        // An element without bidirectional drops Tank's reverse link; Valve::X and Ghost::G go
        // because they are not listed.
        operations->saveProtocolTagLinks("Pump", "A", {QVariantMap{{"protocol", "Tank"}, {"tag", "T"},
                                                                   {"scriptConfig", QVariantMap()}}});
        QTRY_COMPARE(linksOf("Pump", "A"), QStringList{"Tank::T"});
        QTRY_COMPARE(linksOf("Tank", "T"), QStringList());

        // Each bad sender yields one message and changes nothing: empty protocol, unknown
        // protocol, unknown tag.
        for (const auto &[protocol, tag, text] :
             {std::tuple{"", "A", "Sender protocol/tag must be selected."},
              std::tuple{"Ghost", "A", "Sender protocol does not exist."},
              std::tuple{"Pump", "Z", "Sender tag does not exist."}}) {
            messages.clear();
            operations->saveProtocolTagLinks(protocol, tag, {});
            QCOMPARE(messages, QStringList{QStringLiteral("Invalid links configuration / ") + text});
        }
    }

    void addingTagsRefusesBadNames_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("message");
        QTest::newRow("blank tag") << "Pump" << "  " << "Protocol name and tag name are required.";
        QTest::newRow("separator") << "Pump" << "a::b" << "Tag names cannot contain \"::\".";
        QTest::newRow("unknown connection") << "Ghost" << "t" << "Protocol does not exist.";
        // " A " is trimmed to the existing tag A.
        QTest::newRow("existing tag") << "Pump" << " A " << "Tag already exists in this protocol.";
    }

    void addingTagsRefusesBadNames()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, tag);
        QFETCH(QString, message);
        QVERIFY(!operations->addProtocolTag(protocol, tag));
        QCOMPARE(messages, QStringList{"Invalid tag configuration / " + message});
        // The same names are refused when staged, and staging them shows no further check on
        // messages.
        QVERIFY(session->begin());
        QVERIFY(!session->stageAddTag(protocol, tag));
    }

    void tagScriptConfig()
    {
        const QVariantMap script{{"ScriptName", "Pump::A"}, {"ScriptPath", "/s"}, {"ScriptCommand", "sh"}};
        // The protocol name is trimmed on set and the tag name on get, as " A " below shows.
        QVERIFY(operations->setProtocolTagScriptConfig(" Pump ", "A", script));
        QTRY_COMPARE(operations->getProtocolTagScriptConfig("Pump", " A ").value("scriptConfig").toMap(), script);
        // An empty map removes the ScriptConfig key from the tag's customData instead of storing
        // an empty script.
        QVERIFY(operations->setProtocolTagScriptConfig("Pump", "A", {}));
        QTRY_VERIFY(!current("Pump").tags.value("A").customData.contains("ScriptConfig"));
        // An unknown tag returns an error map rather than an empty script.
        QCOMPARE(operations->getProtocolTagScriptConfig("Pump", "Z"),
                 (QVariantMap{{"ok", false}, {"error", "Tag does not exist."}}));
        QVERIFY(!operations->setProtocolTagScriptConfig("", "A", script));
        QCOMPARE(messages, QStringList{"Invalid script configuration / Protocol and tag are required."});
    }
};

// Runs the tests with a core application only, no GUI.
QTEST_GUILESS_MAIN(TestLinkEditSession)
#include "tst_link_edit_session.moc"
