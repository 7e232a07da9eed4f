/*
 * Integration tests drive TagsLinkController against a real ProtocolManager holding four test
 * connections. Host implements the view-model interface: snapshot reads go to
 * TagsLinkSnapshotReader, commits go to TagsLinkApplier, and it records each pushed connection
 * name and each message while answering dashboard saves from a settable map. Each test gets a
 * fresh manager, host and controller from init and inspects the state maps the controller returns.
 * After close(true), a test reads the connections back through the manager to see what was saved,
 * since edits stay in the controller's working model until then.
 */
#include <QtTest>

#include "ProtocolManager.h"
#include "TagsLinkApplier.h"
#include "TagsLinkController.h"
#include "TagsLinkSnapshotReader.h"
#include "TagsLinkViewModelIf.h"
#include "TestProtocol.h"
#include "TestSupport.h"

using TestSupport::await;

namespace {

// Type id under which initTestCase registers the "MQTT" factory; connections created with it count
// as MQTT to the controller.
constexpr ProtocolType kMqttType = 5;

// The view model's side of the editor on a real protocol manager; records what was pushed
// and what the user was told, and stands in for the dashboard service.
class Host : public TagsLinkViewModelIf
{
public:
    // The applier gets two callbacks: the first keeps each message text meant for the user, the
    // second records, in call order, each connection the applier pushes.
    explicit Host(ProtocolManager *manager)
        : reader(manager),
          applier(manager, [this](const QString &, const QString &text) { messages << text; },
                  [this](const QString &protocol, const QStringList &) { pushed << protocol; })
    {
    }
    QStringList sortedProtocolNames() const override { return reader.sortedProtocolNames(); }
    QVariantMap protocolLinkSnapshot(const QString &name) override { return reader.protocolLinkSnapshot(name); }
    bool applyTagsLinkChanges(const QVariantList &payload) override { return applier.applyTagsLinkChanges(payload); }
    bool isMqttDashboardSaving() const override { return dashboardSaving; }
    // Records every dashboard request and returns dashboardAnswer as set, so a test can make a
    // save fail by changing it.
    QVariantMap saveMqttDashboard(const QString &protocol) override
    {
        dashboardCalls << protocol;
        return dashboardAnswer;
    }

    TagsLinkSnapshotReader reader;
    TagsLinkApplier applier;
    QStringList pushed;
    QStringList messages;
    QStringList dashboardCalls;
    bool dashboardSaving = false;
    QVariantMap dashboardAnswer{{"ok", true}};
};

// Each map entry becomes a tag whose Variable option is its name in lower case (A gives "a"), with
// one link per "protocol::tag" destination split at the first separator.
ProtocolData connection(const QString &name, ProtocolType type, const QMap<QString, QStringList> &tags)
{
    ProtocolData data;
    data.name = name;
    data.type = type;
    for (auto it = tags.cbegin(); it != tags.cend(); ++it) {
        TagData tag;
        tag.name = it.key();
        tag.customData = {{"Variable", it.key().toLower()}};
        for (const QString &destination : it.value()) {
            LinkData link;
            link.destinationProtocol = destination.section("::", 0, 0);
            link.destinationTag = destination.section("::", 1);
            // key() runs before linkName is used as the map key for the insert.
            link.key();
            tag.links.insert(link.linkName, link);
        }
        data.SetTag(tag);
    }
    return data;
}

// Collects destinationRows tag names in order; when a flag such as "linked" or "hasScript" is
// given, only rows where that field is true are kept.
QStringList rowNames(const QVariantMap &state, const QString &flag = QString())
{
    QStringList names;
    for (const QVariant &row : state.value("destinationRows").toList()) {
        if (flag.isEmpty() || row.toMap().value(flag).toBool())
            names << row.toMap().value("tag").toString();
    }
    return names;
}

} // namespace

class TestTagsLinkController : public QObject
{
    Q_OBJECT
    std::unique_ptr<ProtocolManager> manager;
    std::unique_ptr<Host> host;
    std::unique_ptr<TagsLinkController> controller;

    // GetProperties is awaited, so this reads the connection's saved state, not the editor's
    // working copy.
    ProtocolData current(const QString &name) { return await(manager->Protocol(name)->GetProperties()); }
    QStringList linksOf(const QString &protocol, const QString &tag) { return current(protocol).tags.value(tag).links.keys(); }
    void create(const ProtocolData &data) { manager->CreateProtocol(data.name, data.type, data); }

private Q_SLOTS:
    void initTestCase()
    {
        TestProtocol::registerType();
        // MQTT connections are built as TestProtocol instances, so they save and load like the
        // other test connections.
        ProtocolIf::RegisterProtocol("MQTT", kMqttType, [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
            return new TestProtocol(d, p);
        });
    }

    // Pump: A -> Valve::X, B.  Valve: X, Y.  Mqtt1 and Mqtt2: one tag each.
    void init()
    {
        // Host is built after the four connections exist and the controller is wired to it last.
        // cleanup resets them in reverse order, so each object goes before the one it was handed a
        // pointer to.
        manager = std::make_unique<ProtocolManager>();
        create(connection("Pump", TestProtocol::kType, {{"A", {"Valve::X"}}, {"B", {}}}));
        create(connection("Valve", TestProtocol::kType, {{"X", {}}, {"Y", {}}}));
        create(connection("Mqtt1", kMqttType, {{"m", {}}}));
        create(connection("Mqtt2", kMqttType, {{"n", {}}}));
        host = std::make_unique<Host>(manager.get());
        controller = std::make_unique<TagsLinkController>();
        controller->setViewModel(host.get());
    }
    void cleanup()
    {
        controller.reset();
        host.reset();
        manager.reset();
    }

    void openLoadsSnapshots()
    {
        // With no tag named, open picks the first tag, A, as both sender and managed tag, and the
        // destination list starts on the sender's own connection.
        QVariantMap state = controller->open("Pump");
        QVERIFY2(state.value("ok").toBool(), qPrintable(state.value("error").toString()));
        // The state map carries a fixed set of 22 keys, so adding or dropping one fails here.
        QCOMPARE(state.size(), 22);
        QCOMPARE(state.value("protocols").toStringList(), (QStringList{"Mqtt1", "Mqtt2", "Pump", "Valve"}));
        QCOMPARE(state.value("senderTag"), QVariant("A"));
        QCOMPARE(rowNames(state), QStringList{"B"}); // never offered as a target of itself
        QCOMPARE(state.value("managedTag"), QVariant("A"));
        QCOMPARE(controller->workingModel().tagConfig("Pump", "B"), (QVariantMap{{"Variable", "b"}}));

        state = controller->selectDestinationProtocol("Valve");
        QCOMPARE(rowNames(state, "linked"), QStringList{"X"});
        // The filter matches after trimming and regardless of case, while the state echoes the
        // text as typed.
        state = controller->setDestinationTagFilter(" y ");
        QCOMPARE(rowNames(state), QStringList{"Y"});
        QCOMPARE(state.value("destinationFilter"), QVariant(" y "));

        // A name with blanks is not a connection's: the first name is chosen.
        QCOMPARE(controller->open(" Pump ").value("senderProtocol"), QVariant("Mqtt1"));
    }

    void openWithoutConnectionsOrViewModel()
    {
        TagsLinkController bare;
        // Without a view model, open refuses at once. With no connections, it reports the error
        // and leaves the editor inactive.
        QCOMPARE(bare.open().value("error"), QVariant("Links controller is not connected to ViewModel."));
        manager->RemoveAllProtocols();
        const QVariantMap state = controller->open();
        QCOMPARE(state.value("error"), QVariant("No protocols available."));
        QCOMPARE(state.value("active"), QVariant(false));
        QCOMPARE(state.value("ok"), QVariant(false));
    }

    void linksInBothDirectionsAreSaved()
    {
        controller->open("Pump");
        controller->selectDestinationProtocol("Valve");
        // Linking Y adds A to Valve::Y beside X, and the reverse X to Pump::A is then set.
        // Unlinking X removes only the forward link, so X shows as bidirectional but not linked.
        // Clearing Y's reverse leaves its forward link.
        QVariantMap state = controller->setLink("Y", true);
        QCOMPARE(rowNames(state, "linked"), (QStringList{"X", "Y"}));
        controller->setBidirectional("X", true);
        state = controller->setLink("X", false); // replace A -> X by A -> Y; the reverse stays
        QCOMPARE(rowNames(state, "linked"), QStringList{"Y"});
        QCOMPARE(rowNames(state, "bidirectional"), QStringList{"X"});
        state = controller->setBidirectional("Y", false);
        QCOMPARE(rowNames(state, "linked"), QStringList{"Y"});

        // A successful save answers with ok alone, pushes each changed connection, leaves B's
        // options as loaded and deactivates the editor.
        QCOMPARE(controller->close(true), (QVariantMap{{"ok", true}}));
        QCOMPARE(host->pushed, (QStringList{"Pump", "Valve"}));
        QCOMPARE(linksOf("Pump", "A"), QStringList{"Valve::Y"});
        QCOMPARE(linksOf("Valve", "X"), QStringList{"Pump::A"});
        QCOMPARE(current("Pump").tags.value("B").customData, (QVariantMap{{"Variable", "b"}}));
        QCOMPARE(controller->state().value("error"), QVariant("Links editor is not active."));
    }

    void tagManagementAndRenamesReachEveryConnection()
    {
        // Valve is opened first, so the sweeps at save must reach Late even though the editor
        // never loaded it.
        controller->open("Valve");
        // Created after opening, so it is not part of the editor's copy.
        create(connection("Late", TestProtocol::kType, {{"L", {"Valve::X", "Valve::Y"}}}));
        QString error;
        QVERIFY(controller->workingModel().saveTag("Valve", "X", "X2", {{"Variable", "x2"}}, error));

        // The name is trimmed. A duplicate is a soft error: ok stays true and the message goes
        // under tagManagementError.
        QVariantMap state = controller->addManagedTag(" Z ");
        QCOMPARE(state.value("managedTag"), QVariant("Z"));
        state = controller->addManagedTag("Z");
        QCOMPARE(state.value("tagManagementError"), QVariant("Tag already exists."));
        QCOMPARE(state.value("ok"), QVariant(true));
        QCOMPARE(controller->addManagedTag("  ").value("tagManagementError"), QVariant("Tag name is required."));
        // Removing Y leaves X2 and Z, and the sender moves to X2, the first remaining tag.
        state = controller->removeManagedTag("Y");
        QCOMPARE(state.value("tagManagementTags").toStringList(), (QStringList{"X2", "Z"}));
        QCOMPARE(state.value("senderTag"), QVariant("X2"));
        QCOMPARE(controller->removeManagedTag("Nope").value("tagManagementError"),
                 QVariant("Could not remove selected tag."));

        QCOMPARE(controller->close(true).value("ok"), QVariant(true));
        // Late links to Valve::X and Valve::Y. On save, X becomes X2 by the rename and Y is
        // dropped as removed, so Late is pushed with Pump and Valve and ends with Valve::X2 only.
        QCOMPARE(host->pushed, (QStringList{"Late", "Pump", "Valve"}));
        QCOMPARE(current("Valve").tags.keys(), (QStringList{"X2", "Z"}));
        QCOMPARE(current("Valve").tags.value("X2").customData, (QVariantMap{{"Variable", "x2"}}));
        QCOMPARE(linksOf("Pump", "A"), QStringList{"Valve::X2"});
        QCOMPARE(linksOf("Late", "L"), QStringList{"Valve::X2"});
    }

    void removingEveryTagEmptiesTheSelection()
    {
        controller->open("Mqtt1");
        // With no name, the managed tag itself is removed. Mqtt1's only tag goes, so both
        // selections become empty strings and a second call finds nothing to remove.
        QVariantMap state = controller->removeManagedTag();
        QCOMPARE(state.value("managedTag"), QVariant(""));
        QCOMPARE(state.value("senderTag"), QVariant(""));
        QCOMPARE(controller->removeManagedTag().value("tagManagementError"), QVariant("No tag selected to remove."));
    }

    void discardAndUnchangedSaveTouchNothing()
    {
        controller->open("Pump");
        controller->selectDestinationProtocol("Valve");
        controller->setLink("X", false);
        controller->addManagedTag("New");
        // Discarding drops the edits, and a further close(true) on an inactive editor still
        // answers ok. Reopening and saving without changes then pushes no connection.
        QCOMPARE(controller->close(false), (QVariantMap{{"ok", true}}));
        QCOMPARE(controller->close(true), (QVariantMap{{"ok", true}}));
        controller->open("Pump");
        QCOMPARE(controller->close(true), (QVariantMap{{"ok", true}}));
        QVERIFY(host->pushed.isEmpty());
        QCOMPARE(linksOf("Pump", "A"), QStringList{"Valve::X"});
        QCOMPARE(current("Pump").tags.keys(), (QStringList{"A", "B"}));
    }

    void refusedSaveKeepsTheEdits()
    {
        controller->open("Pump");
        controller->addManagedTag("C");
        // Valve disappears after the editor loaded it, so the commit is refused. The applier's
        // message names Valve, nothing is pushed, and the editor stays active with tag C until
        // discarded.
        manager->RemoveProtocol("Valve");
        const QVariantMap state = controller->close(true);
        QCOMPARE(state.value("error"), QVariant("Could not save links changes."));
        QCOMPARE(state.value("active"), QVariant(true));
        QCOMPARE(host->messages, QStringList{"Protocol 'Valve' does not exist."});
        QVERIFY(host->pushed.isEmpty());
        QCOMPARE(current("Pump").tags.keys(), (QStringList{"A", "B"}));
        QVERIFY(controller->state().value("tagManagementTags").toStringList().contains("C"));
        QCOMPARE(controller->close(false), (QVariantMap{{"ok", true}}));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("error");
        QTest::newRow("sender tag") << "selectSenderTag" << "Nope" << "Sender tag does not exist.";
        QTest::newRow("empty protocol") << "selectSenderProtocol" << "" << "Protocol is required.";
        QTest::newRow("unknown protocol") << "selectDestinationProtocol" << "Ghost" << "Protocol does not exist.";
        QTest::newRow("case differs") << "selectTagManagementProtocol" << "pump" << "Protocol does not exist.";
        QTest::newRow("link to missing tag") << "setLink" << "Nope" << "Could not update link state.";
        // The destination still starts on Pump, so A here is the sender tag itself.
        QTest::newRow("link to itself") << "setLink" << "A" << "Could not update link state.";
        QTest::newRow("reverse to itself") << "setBidirectional" << "A" << "Could not update reverse link state.";
        QTest::newRow("dashboard on non-MQTT") << "setMqttDashboardEnabled" << "Pump"
                                               << "Dashboard generation is only available for MQTT protocols.";
        QTest::newRow("save without dashboard") << "saveMqttDashboard" << ""
                                                << "Enable an MQTT dashboard before saving dashboard assets.";
    }
    // Operations are invoked by name, so each must be reachable through Qt's meta-object system;
    // the ones taking a bool get true as the second argument.
    void refusals()
    {
        QFETCH(QString, operation);
        QFETCH(QString, argument);
        QFETCH(QString, error);
        const auto call = [&]() -> QVariantMap {
            QVariantMap result;
            if (operation == "setLink" || operation == "setBidirectional" || operation == "setMqttDashboardEnabled")
                QMetaObject::invokeMethod(controller.get(), operation.toLatin1(), Q_RETURN_ARG(QVariantMap, result),
                                          Q_ARG(QString, argument), Q_ARG(bool, true));
            else if (operation == "saveMqttDashboard")
                result = controller->saveMqttDashboard();
            else
                QMetaObject::invokeMethod(controller.get(), operation.toLatin1(), Q_RETURN_ARG(QVariantMap, result),
                                          Q_ARG(QString, argument));
            return result;
        };
        // Every operation refuses while the editor is closed.
        QCOMPARE(call().value("error"), QVariant("Links editor is not active."));
        controller->open("Pump");
        // The payload is compared before and after the refused call, and the selection must stay
        // on Pump and A, so a refusal changes nothing in the working copy.
        const QVariantList before = controller->workingModel().buildCommitPayload();
        const QVariantMap state = call();
        QCOMPARE(state.value("error"), QVariant(error));
        QCOMPARE(state.value("ok"), QVariant(false));
        QCOMPARE(state.value("senderProtocol"), QVariant("Pump"));
        QCOMPARE(state.value("senderTag"), QVariant("A"));
        QCOMPARE(controller->workingModel().buildCommitPayload(), before);
        QVERIFY(host->pushed.isEmpty());
    }

    // The tag form edits the working copy only; a rename carries the selection and the
    // links along, and the values reach the connection on save.
    void tagFormCreatesAndRenames()
    {
        // Before open the form is refused under an "error" key, while submissions report under
        // "formError".
        QCOMPARE(controller->openTagForm("Pump"), (QVariantMap{{"ok", false}, {"error", "Links editor is not active."}}));
        controller->open("Pump");
        QCOMPARE(controller->openTagForm("Pump", "Nope"),
                 (QVariantMap{{"ok", false}, {"error", "Selected tag does not exist."}}));
        // The tag name is trimmed, and the form shows the Variable option under "variable".
        QVariantMap form = controller->openTagForm("Pump", " A ");
        QCOMPARE(form.value("title"), QVariant("Edit Tag"));
        QCOMPARE(form.value("originalTag"), QVariant("A"));
        QCOMPARE(form.value("values").toMap().value("variable"), QVariant("a"));

        QVariantMap values = form.value("values").toMap();
        // Name and variable are trimmed on submit. A script path with a command adds a
        // ScriptConfig whose ScriptName is connection::tag, here Pump::A2. Sender and managed tag
        // follow the rename, but the connection keeps A until saved.
        values.insert({{"name", " A2 "}, {"variable", " a2 "}, {"scriptPath", "/s"}, {"scriptCommand", "sh"}});
        QVariantMap state = controller->submitTagForm("Pump", "A", values);
        QVERIFY2(state.value("ok").toBool(), qPrintable(state.value("formError").toString()));
        QCOMPARE(state.value("senderTag"), QVariant("A2"));
        QCOMPARE(state.value("managedTag"), QVariant("A2"));
        QCOMPARE(current("Pump").tags.keys(), (QStringList{"A", "B"}));

        form = controller->openTagForm("Valve");
        QCOMPARE(form.value("title"), QVariant("Create Tag"));
        state = controller->submitTagForm("Valve", "", {{"name", "Z"}, {"variable", "z"}});
        QCOMPARE(state.value("ok"), QVariant(true));
        QCOMPARE(state.value("managedTag"), QVariant("A2")); // the management connection is Pump

        QCOMPARE(controller->close(true).value("ok"), QVariant(true));
        const ProtocolData pump = current("Pump");
        QCOMPARE(pump.tags.keys(), (QStringList{"A2", "B"}));
        QCOMPARE(pump.tags.value("A2").customData.value("Variable"), QVariant("a2"));
        QCOMPARE(pump.tags.value("A2").customData.value("ScriptConfig").toMap().value("ScriptName"),
                 QVariant("Pump::A2"));
        // The link A had to Valve::X moved with the rename.
        QCOMPARE(linksOf("Pump", "A2"), QStringList{"Valve::X"});
        QCOMPARE(current("Valve").tags.keys(), (QStringList{"X", "Y", "Z"}));
    }

    void tagFormRefusals_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("original");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown connection") << "Ghost" << "" << QVariantMap{{"name", "t"}} << "Protocol does not exist.";
        QTest::newRow("blank name") << "Pump" << "A" << QVariantMap{{"name", "  "}, {"variable", "v"}}
                                    << "Tag name is required.";
        QTest::newRow("separator in name") << "Pump" << "" << QVariantMap{{"name", "x::y"}, {"variable", "v"}}
                                           << "Tag names cannot contain \"::\".";
        QTest::newRow("name taken") << "Pump" << "A" << QVariantMap{{"name", "B"}, {"variable", "v"}}
                                    << "Tag name already exists.";
        QTest::newRow("creating a taken name") << "Pump" << "" << QVariantMap{{"name", "A"}, {"variable", "v"}}
                                               << "Tag name already exists.";
        QTest::newRow("original gone") << "Pump" << "Q" << QVariantMap{{"name", "Q"}, {"variable", "v"}}
                                       << "Selected tag does not exist.";
        QTest::newRow("blank variable") << "Pump" << "A" << QVariantMap{{"name", "A"}, {"variable", ""}}
                                        << "Variable cannot be empty.";
        QTest::newRow("MQTT color") << "Mqtt1" << "m"
                                    << QVariantMap{{"name", "m"}, {"variable", "t"}, {"color", "red"}}
                                    << QString(); // no dashboard: the color is not looked at
        QTest::newRow("script without command") << "Pump" << "A"
                                                << QVariantMap{{"name", "A"}, {"variable", "v"}, {"scriptPath", "/s"}}
                                                << "Script command is required.";
    }

    void tagFormRefusals()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, original);
        QFETCH(QVariantMap, values);
        QFETCH(QString, error);
        // Submitting before open is refused with formError alone.
        QCOMPARE(controller->submitTagForm(protocol, original, values),
                 (QVariantMap{{"ok", false}, {"formError", "Links editor is not active."}}));
        controller->open("Pump");
        const QVariantList before = controller->workingModel().buildCommitPayload();
        const QVariantMap answer = controller->submitTagForm(protocol, original, values);
        // Rows without an expected error must be accepted.
        if (error.isEmpty()) {
            QCOMPARE(answer.value("ok"), QVariant(true));
            return;
        }
        QCOMPARE(answer, (QVariantMap{{"ok", false}, {"formError", error}}));
        // A refused submission leaves the working payload and the selected sender tag as they
        // were.
        QCOMPARE(controller->workingModel().buildCommitPayload(), before);
        QCOMPARE(controller->state().value("senderTag"), QVariant("A"));
    }

    // A link's script is configured only on an existing link, named after both ends.
    void linkScriptForm()
    {
        controller->open("Pump");
        controller->selectDestinationProtocol("Valve");
        // Y is not linked from A, so no script form opens for it. The destination name is trimmed,
        // and a new form starts with a 3000 timeout.
        QCOMPARE(controller->openLinkScriptForm("Y"),
                 (QVariantMap{{"ok", false}, {"formError", "Enable the link before configuring script."}}));
        QCOMPARE(controller->openLinkScriptForm("  "),
                 (QVariantMap{{"ok", false}, {"formError", "Destination tag is required."}}));
        QVariantMap form = controller->openLinkScriptForm(" X ");
        QCOMPARE(form.value("destinationTag"), QVariant("X"));
        QCOMPARE(form.value("hasScript"), QVariant(false));
        QCOMPARE(form.value("values").toMap().value("scriptTimeout"), QVariant(3000));

        // A return type of 9 is refused as an invalid output type.
        QCOMPARE(controller->submitLinkScriptForm("X", {{"scriptPath", "/s"}, {"scriptReturnType", 9},
                                                        {"scriptCommand", "sh"}}),
                 (QVariantMap{{"ok", false}, {"formError", "Invalid output type."}}));
        QVariantMap state = controller->submitLinkScriptForm(" X ", {{"scriptPath", "/s"}, {"scriptCommand", "sh"},
                                                                     {"scriptInputs", "-v"}});
        QCOMPARE(rowNames(state, "hasScript"), QStringList{"X"});
        QCOMPARE(controller->openLinkScriptForm("X").value("hasScript"), QVariant(true));
        controller->close(true);
        const QVariantMap script = current("Pump").tags.value("A").links.value("Valve::X").scriptConfig;
        QCOMPARE(script.value("ScriptName"), QVariant("Pump::A::Valve::X"));
        QCOMPARE(script.value("ScriptArgs"), QVariant(QStringList{"-v"}));

        controller->open("Pump");
        controller->selectDestinationProtocol("Valve");
        // Submitting an empty path, command and inputs clears the link's script.
        state = controller->submitLinkScriptForm("X", {{"scriptPath", ""}, {"scriptCommand", ""}, {"scriptInputs", ""}});
        QCOMPARE(rowNames(state, "hasScript"), QStringList());
    }

    void managedTagWithSeparatorIsRefused()
    {
        controller->open("Pump");
        // The separator is refused, and the tag list is left as it was.
        const QVariantMap state = controller->addManagedTag("a::b");
        QCOMPARE(state.value("tagManagementError"), QVariant("Tag names cannot contain \"::\"."));
        QCOMPARE(state.value("tagManagementTags").toStringList(), (QStringList{"A", "B"}));
    }

    void dashboardSwitchAndSave()
    {
        QVariantMap state = controller->open("Mqtt1");
        QCOMPARE(state.value("senderProtocolIsMqtt"), QVariant(true));
        // Disabling where nothing is enabled succeeds. Only one MQTT connection may hold the
        // dashboard, so enabling Mqtt2 is refused while Mqtt1 has it.
        QCOMPARE(controller->setMqttDashboardEnabled("Mqtt2", false).value("ok"), QVariant(true));
        state = controller->setMqttDashboardEnabled("Mqtt1", true);
        QCOMPARE(state.value("mqttDashboardEnabledProtocol"), QVariant("Mqtt1"));
        QCOMPARE(state.value("senderMqttDashboardEnabled"), QVariant(true));
        QCOMPARE(controller->setMqttDashboardEnabled("Mqtt2", true).value("error"),
                 QVariant("MQTT dashboard is already enabled on 'Mqtt1'. Disable it there first."));

        host->dashboardAnswer = {{"ok", false}, {"error", "busy"}};
        // The host's error is passed back as given. Both connections were already pushed with
        // their flags saved, so the edits are committed before the host is asked.
        QCOMPARE(controller->saveMqttDashboard().value("error"), QVariant("busy"));
        QCOMPARE(host->pushed, (QStringList{"Mqtt1", "Mqtt2"}));
        QCOMPARE(current("Mqtt1").customData.value("MqttDashboardEnabled"), QVariant(true));
        QCOMPARE(current("Mqtt2").customData.value("MqttDashboardEnabled"), QVariant(false));

        host->dashboardAnswer = {{"ok", true}};
        // An accepted request reports saving with a message even though the host's own saving flag
        // stays false, and the editor stays open.
        state = controller->saveMqttDashboard();
        QCOMPARE(state.value("dashboardSaving"), QVariant(true));
        QCOMPARE(state.value("dashboardMessage"), QVariant("Saving dashboard..."));
        QCOMPARE(host->dashboardCalls, (QStringList{"Mqtt1", "Mqtt1"}));
        QCOMPARE(state.value("active"), QVariant(true));
    }
};

QTEST_GUILESS_MAIN(TestTagsLinkController)
#include "tst_tags_link_controller.moc"
