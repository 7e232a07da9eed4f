/*
 * Tests creating, renaming, editing, removing and querying connections through ViewModel, with
 * stub protocol types registered once and a FakeUserPrompts that records every refusal box.
 * Requests go in through the view model. Results are read back from two places: the
 * ProtocolManager, through each connection's GetProperties, and the ProtocolModel rows, by role.
 * Connections and rows change asynchronously, so tests wait with QTRY macros or settle() before
 * reading. Each test gets a fresh model and view model, and headlessRefusal swaps in a view model
 * built in the "cli" mode.
 */
#include <QSignalSpy>
#include <QtTest>

#include "FakeUserPrompts.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "StubProtocolTypes.h"
#include "TestSupport.h"
#include "ViewModel.h"

namespace {

// Model roles as these tests read them: the type name, the icon path and the status text.
constexpr int kTypeRole = Qt::UserRole + 2;
constexpr int kImgRole = Qt::UserRole + 3;
constexpr int kStatusRole = Qt::UserRole + 4;
// Exact texts a refusal box must show: the title, then the informative text for each kind of
// refusal.
const QString kTitle = QStringLiteral("Invalid protocol configuration");
const QString kNameRefused = QStringLiteral("Please use a name that is not empty or used by other protocol.");
const QString kUnknownType = QStringLiteral("Unknown protocol type.");
const QString kSeparatorRefused = QStringLiteral("Protocol names cannot contain \"::\".");

// Serial line settings shared by the serial and RTU rows. Rows override single keys with merged().
const QVariantMap kLine{{"BaudRate", 9600}, {"DataBits", 8}, {"Parity", 2}, {"StopBits", 2}};

// Keys in extra replace those in base. For example, merged(kLine, {{"StopBits", ""}}) keeps
// BaudRate 9600 but sets StopBits to "". base is taken by value, so the caller's map stays
// unchanged.
QVariantMap merged(QVariantMap base, const QVariantMap &extra)
{
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

} // namespace

class TestConnectionOperations : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    ProtocolModel *model = nullptr;
    FakeUserPrompts *prompts = nullptr;
    ViewModel *viewModel = nullptr;

    ProtocolManager *manager() const { return viewModel->protocolManager(); }

    // A name the manager does not hold gives a default ProtocolData. Otherwise it waits on
    // GetProperties, so the data reflects everything the connection has applied so far.
    ProtocolData dataOf(const QString &name) const
    {
        const auto protocol = manager()->Protocol(name);
        return protocol ? TestSupport::await(protocol->GetProperties()) : ProtocolData();
    }

    QVariant role(const QString &name, int role) const
    {
        return model->data(model->index(model->indexOf(name)), role);
    }

    // Creates a raw TCP connection through the view model and waits for its list row.
    void addSocket(const QString &name, const QVariantMap &extra = {})
    {
        // Ip and Port defaults make the socket valid, and extra can override them or add keys.
        viewModel->addNewProtocol("SOCKET_TCP_IP", merged({{"name", name}, {"Ip", "127.0.0.1"}, {"Port", 4000}}, extra));
        QTRY_VERIFY(model->indexOf(name) >= 0);
    }

    // Exactly one box, with the shared title, the given text and an Ok-only button set.
    void expectRefusal(const QString &text)
    {
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, kTitle);
        QCOMPARE(prompts->boxes.first().informativeText, text);
        QCOMPARE(prompts->boxes.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(prompts->boxes.first().defaultButton, QMessageBox::Ok);
    }

    // Waits until the connection has applied everything handed to it so far.
    void settle(const QString &name) { dataOf(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        registerStubProtocolTypes();
    }

    void init()
    {
        model = new ProtocolModel;
        auto fake = std::make_unique<FakeUserPrompts>();
        prompts = fake.get();
        viewModel = new ViewModel(model, nullptr, QString(), std::move(fake));
    }

    // prompts is cleared because the view model, which owns the fake, has just deleted it.
    void cleanup()
    {
        delete viewModel;
        viewModel = nullptr;
        prompts = nullptr;
        delete model;
        model = nullptr;
    }

    // An empty refusal means the row expects the connection to be created.
    void create_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariantMap>("config");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("socket") << "SOCKET_TCP_IP" << QVariantMap{{"name", "S"}, {"Ip", "127.0.0.1"}, {"Port", 9}}
                                << QString();
        // A single-space host is accepted, although a blank name is refused.
        QTest::newRow("host a single space") << "SOCKET_TCP_IP" << QVariantMap{{"name", "S"}, {"Ip", " "}} << QString();
        // Type names are case-sensitive: the lower-case form is an unknown type.
        QTest::newRow("type in lower case") << "socket_tcp_ip" << QVariantMap{{"name", "S"}, {"Ip", "h"}}
                                            << kUnknownType;
        QTest::newRow("unregistered type") << "CAN_BUS" << QVariantMap{{"name", "S"}, {"Ip", "h"}} << kUnknownType;
        QTest::newRow("empty name") << "SOCKET_TCP_IP" << QVariantMap{{"name", ""}, {"Ip", "h"}} << kNameRefused;
        QTest::newRow("blank name") << "SOCKET_TCP_IP" << QVariantMap{{"name", "   "}, {"Ip", "h"}} << kNameRefused;
        QTest::newRow("name with separator") << "SOCKET_TCP_IP" << QVariantMap{{"name", "Line::1"}, {"Ip", "h"}}
                                             << kSeparatorRefused;
        // A missing setting is named by its form label.
        QTest::newRow("MQTT without host") << "MQTT" << QVariantMap{{"name", "M"}, {"Port", 1883}}
                                           << "The field \"Host\" is required.";
        QTest::newRow("serial, empty stop bits")
            << "SERIAL" << merged(kLine, {{"name", "L"}, {"Port", "/dev/ttyS0"}, {"StopBits", ""}})
            << "The field \"Stop bits\" is required.";
        QTest::newRow("serial complete") << "SERIAL" << merged(kLine, {{"name", "L"}, {"Port", "/dev/ttyS0"}})
                                         << QString();
        // The RTU server is accepted without a serial port, but the RTU client requires one.
        QTest::newRow("RTU server without port") << "MODBUS_RTU_SERVER" << merged(kLine, {{"name", "R"}}) << QString();
        QTest::newRow("RTU client without port") << "MODBUS_RTU_CLIENT" << merged(kLine, {{"name", "R"}})
                                                 << "The field \"Serial port\" is required.";
        // AI reports are enabled with a key of spaces only, which counts as missing. The rows
        // below vary the key and the custom-model switch.
        const QVariantMap sql{{"name", "Q"}, {"Ip", "db"}, {"AiReportsEnabled", true}, {"AiApiKey", "   "},
                              {"AiApiUrl", "https://ai.example"}};
        QTest::newRow("SQL, blank AI key") << "SQL_DATABASE" << sql << "The field \"AI provider API key\" is required.";
        QTest::newRow("SQL, AI key, standard model")
            << "SQL_DATABASE" << merged(sql, {{"AiApiKey", "k"}, {"AiApiUseCustomModel", false}}) << QString();
        QTest::newRow("SQL, custom model unnamed")
            << "SQL_DATABASE" << merged(sql, {{"AiApiKey", "k"}, {"AiApiUseCustomModel", true}})
            << "The field \"AI model name\" is required.";
        // The name "S" is valid here, yet the test expects the name refusal, because the form also
        // carries a "Type" value.
        QTest::newRow("form without medium, a Type value") << "SOCKET_TCP_IP"
                                                           << QVariantMap{{"name", "S"}, {"Ip", "h"}, {"Type", 0}}
                                                           << kNameRefused;
    }

    // The connection exists when the call returns; its row follows with the type's name,
    // icon and status.
    void create()
    {
        QFETCH(QString, type);
        QFETCH(QVariantMap, config);
        QFETCH(QString, refusal);
        viewModel->addNewProtocol(type, config);
        if (!refusal.isEmpty()) {
            expectRefusal(refusal);
            // A refused request creates nothing at all.
            QCOMPARE(manager()->ProtocolCount(), 0);
            return;
        }
        QVERIFY(prompts->boxes.isEmpty());
        const QString name = config.value("name").toString();
        QVERIFY(manager()->ProtocolExists(name));
        QCOMPARE(dataOf(name).name, name);
        const ProtocolData data = dataOf(name);
        QCOMPARE(data.type, ProtocolIf::ProtocolTypeFromString(type));
        QCOMPARE(data.icon, viewModel->getIconForProtocol(type));
        QVERIFY(!data.icon.isEmpty());
        // A new connection starts disconnected and not modified.
        QCOMPARE(int(data.status), int(ConnectionState::Disconnected));
        QVERIFY(!data.modified);
        // The row arrives after the connection exists, so the test waits for it.
        QTRY_COMPARE(model->rowCount(), 1);
        QCOMPARE(role(name, kTypeRole).toString(), type);
        QCOMPARE(role(name, kImgRole).toString(), data.icon);
        QCOMPARE(role(name, kStatusRole).toString(), QStringLiteral("Disconnected"));
    }

    void duplicateNameLeavesTheExistingConnection()
    {
        addSocket("A");
        // The name refusal wins even though the type differs. The existing socket keeps its type
        // and its Ip.
        viewModel->addNewProtocol("MQTT", {{"name", "A"}, {"Ip", "broker"}});
        expectRefusal(kNameRefused);
        QCOMPARE(manager()->ProtocolCount(), 1);
        const ProtocolData data = dataOf("A");
        QCOMPARE(data.type, ProtocolIf::ProtocolTypeFromString("SOCKET_TCP_IP"));
        QCOMPARE(data.customData.value("Ip").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(model->rowCount(), 1);
    }

    void idIsTextOnCreateAndKeepsItsTypeOnUpdate()
    {
        // An id given as the number 5 is stored as the text "5" on create. The connection also
        // fills in its own "Type" value of 1.
        viewModel->addNewProtocol("MODBUS_TCP_CLIENT", {{"name", "P"}, {"Ip", "h"}, {"id", 5}});
        QCOMPARE(dataOf("P").customData.value("id"), QVariant(QStringLiteral("5")));
        QCOMPARE(dataOf("P").customData.value("Type"), QVariant(1));

        // The empty type and the map holding only id make this a partial update: id becomes an int
        // 7, and Ip keeps its earlier value.
        viewModel->updateProtocol("P", QString(), {{"id", 7}});
        QTRY_COMPARE(dataOf("P").customData.value("id"), QVariant(7));
        QCOMPARE(dataOf("P").customData.value("id").typeId(), QMetaType::Int);
        QCOMPARE(dataOf("P").customData.value("Ip").toString(), QStringLiteral("h"));
    }

    void rename_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("free name") << "C" << "C" << QString();
        // Names are compared case-sensitively, so "a" is free next to "A".
        QTest::newRow("other case") << "a" << "a" << QString();
        QTest::newRow("blanks trimmed") << " Pump " << "Pump" << QString();
        // A refused row stores nothing, so stored is empty.
        QTest::newRow("name in use") << "B" << "" << kNameRefused;
        QTest::newRow("name in use after trimming") << "B " << "" << kNameRefused;
        QTest::newRow("empty name") << "" << "" << kNameRefused;
        QTest::newRow("separator") << "A::x" << "" << kSeparatorRefused;
    }

    void rename()
    {
        QFETCH(QString, newName);
        QFETCH(QString, stored);
        QFETCH(QString, refusal);
        addSocket("A");
        addSocket("B");
        // The Error status makes the outcome visible: a refusal leaves it as it was, and a
        // successful rename shows the status of the renamed data.
        model->setStatus("A", "Error");
        // The rename and the Ip change come in one update, so a refusal must drop both.
        viewModel->updateProtocol("A", QString(), {{"name", newName}, {"Ip", "10.0.0.9"}});

        if (!refusal.isEmpty()) {
            QTRY_COMPARE(prompts->boxes.size(), 1);
            expectRefusal(refusal);
            QVERIFY(manager()->ProtocolExists("A"));
            QCOMPARE(dataOf("A").customData.value("Ip").toString(), QStringLiteral("127.0.0.1"));
            QCOMPARE(role("A", kStatusRole).toString(), QStringLiteral("Error"));
            QCOMPARE(manager()->ProtocolCount(), 2);
            return;
        }
        QTRY_VERIFY(manager()->ProtocolExists(stored));
        QVERIFY(prompts->boxes.isEmpty());
        QVERIFY(!manager()->ProtocolExists("A"));
        QCOMPARE(manager()->ProtocolCount(), 2);
        const ProtocolData data = dataOf(stored);
        QCOMPARE(data.name, stored);
        QCOMPARE(data.customData.value("Ip").toString(), QStringLiteral("10.0.0.9"));
        QCOMPARE(model->indexOf("A"), -1);
        QCOMPARE(model->rowCount(), 2);
        // The renamed row shows the status of the data it was renamed with.
        QCOMPARE(role(stored, kStatusRole).toString(), QStringLiteral("Disconnected"));
    }

    // Renaming a connection re-points every link that names it, in other connections and
    // in its own tags, keeping scripts; links to other connections stay as they were.
    void renameCarriesLinksAlong()
    {
        addSocket("A");
        addSocket("B");
        addSocket("C");
        const auto linkTo = [](const QString &protocol, const QString &tag, const QVariantMap &script = {}) {
            LinkData link{QString(), protocol, tag, script};
            link.key();
            return link;
        };
        // The script text mentions "A", and it must come through the rename unchanged: only the
        // link's destination is re-pointed.
        const QVariantMap script{{"ScriptCommand", "sh"}, {"ScriptName", "B::t::A::x"}};
        ProtocolData a = dataOf("A");
        a.TagAt("x");
        a.TagAt("y");
        // A's tag y links to A's own tag x, so the rename must also re-point a link inside the
        // renamed connection.
        QVERIFY(a.AddLink("y", linkTo("A", "x")));
        ProtocolData b = dataOf("B");
        b.TagAt("t");
        QVERIFY(b.AddLink("t", linkTo("A", "x", script)));
        QVERIFY(b.AddLink("t", linkTo("C", "u")));
        // The changed data goes straight to the manager with modified set. UpdateProtocol takes
        // the key by non-const reference, hence the local copy. settle() makes sure each update is
        // applied before the rename.
        for (ProtocolData *data : {&a, &b}) {
            data->modified = true;
            QString key = data->name;
            manager()->UpdateProtocol(key, *data, false);
            settle(key);
        }

        viewModel->updateProtocol("A", QString(), {{"name", "Z"}});
        QTRY_VERIFY(manager()->ProtocolExists("Z"));
        QTRY_VERIFY(dataOf("B").TagHasLink("t", "Z::x"));
        const ProtocolData moved = dataOf("B");
        // The keys are sorted: C::u is untouched, and A::x has become Z::x.
        QCOMPARE(moved.tags.value("t").links.keys(), (QStringList{"C::u", "Z::x"}));
        QCOMPARE(moved.tags.value("t").links.value("Z::x").scriptConfig, script);
        QCOMPARE(moved.tags.value("t").links.value("Z::x").destinationProtocol, QStringLiteral("Z"));
        // The self-link inside the renamed connection now points at Z::x.
        QCOMPARE(dataOf("Z").tags.value("y").links.keys(), QStringList{"Z::x"});
        // C only receives links, so it still has no tags.
        QCOMPARE(dataOf("C").tags.size(), 0);
    }

    // An edit that keeps the name leaves the row's status alone and refreshes its tags.
    void editKeepsStatusAndRefreshesTags()
    {
        addSocket("A");
        ProtocolData tagged = dataOf("A");
        tagged.TagAt("t1");
        tagged.modified = true;
        QString key = "A";
        // The tag is added through the manager, so the row's tag list is refreshed only by the
        // later view model edit.
        manager()->UpdateProtocol(key, tagged, false);
        settle("A");
        model->setStatus("A", "Error");

        // The name is unchanged and only Port differs. The Error status set above must survive.
        viewModel->updateProtocol("A", QString(), {{"name", "A"}, {"Port", 4001}});
        QTRY_COMPARE(model->tags("A"), QStringList{"t1"});
        QCOMPARE(role("A", kStatusRole).toString(), QStringLiteral("Error"));
        QCOMPARE(dataOf("A").customData.value("Port"), QVariant(4001));
    }

    // A connected connection takes the new settings and is connected again.
    void editOfConnectedConnectionReconnects()
    {
        addSocket("A");
        // The stub behind SOCKET_TCP_IP must be a TestProtocol, so that its connect and disconnect
        // calls can be counted.
        auto *protocol = qobject_cast<TestProtocol *>(manager()->Protocol("A").get());
        QVERIFY(protocol);
        // On a disconnected connection, changing the status connects it.
        viewModel->changeProtocolStatus("A");
        QTRY_COMPARE(role("A", kStatusRole).toString(), QStringLiteral("Connected"));
        QTRY_COMPARE(int(dataOf("A").status), int(ConnectionState::Connected));
        // The counts are taken once the connection is up, so any increase belongs to the update
        // below.
        const int connects = protocol->connectCalls();
        const int disconnects = protocol->disconnectCalls();

        viewModel->updateProtocol("A", "SOCKET_TCP_IP", {{"Port", 4001}});
        QTRY_VERIFY(protocol->disconnectCalls() > disconnects);
        QTRY_VERIFY(protocol->connectCalls() > connects);
        QTRY_COMPARE(int(dataOf("A").status), int(ConnectionState::Connected));
        QCOMPARE(dataOf("A").customData.value("Port"), QVariant(4001));
        QCOMPARE(role("A", kStatusRole).toString(), QStringLiteral("Connected"));
    }

    void updateRefusalsAndUnknownNames()
    {
        // An empty name is refused with its own text, before any lookup.
        viewModel->updateProtocol(QString(), "SOCKET_TCP_IP", {{"Ip", "h"}});
        expectRefusal(QStringLiteral("Protocol name to update is empty."));

        // Nothing happens for names that are not held; the later request is answered.
        prompts->boxes.clear();
        addSocket("A");
        QSignalSpy spy(viewModel, &ViewModel::protocolFormDataReady);
        viewModel->updateProtocol("missing", QString(), {{"name", "A"}});
        viewModel->removeProtocolConnection("missing");
        viewModel->changeProtocolStatus("missing");
        viewModel->requestProtocolFormData("missing");
        viewModel->requestProtocolFormData(QString());
        viewModel->requestProtocolFormData("A");
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(0).toString(), QStringLiteral("A"));
        QVERIFY(prompts->boxes.isEmpty());
        QCOMPARE(manager()->ProtocolCount(), 1);
    }

    void updateClearingTheHostIsRefused()
    {
        addSocket("A");
        // Clearing the host on update is refused with the form label "Host", and the stored Ip
        // keeps its old value.
        viewModel->updateProtocol("A", QString(), {{"Ip", ""}});
        QTRY_COMPARE(prompts->boxes.size(), 1);
        expectRefusal("The field \"Host\" is required.");
        QCOMPARE(dataOf("A").customData.value("Ip").toString(), QStringLiteral("127.0.0.1"));
    }

    void formData()
    {
        viewModel->addNewProtocol("MQTT", {{"name", "M"}, {"Ip", "broker"}, {"id", "client-1"}, {"Pass", "p"}});
        QSignalSpy spy(viewModel, &ViewModel::protocolFormDataReady);
        viewModel->requestProtocolFormData("M");
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(0).toString(), QStringLiteral("M"));
        QCOMPARE(spy.first().at(1).toString(), QStringLiteral("MQTT"));
        // The connection's settings (with what the connection fills in itself) and its name.
        const QVariantMap values = spy.first().at(2).toMap();
        // The connection adds "Type" with the value 1 itself. The other keys are the ones the form
        // was given.
        const QVariantMap expected{{"name", "M"}, {"Ip", "broker"}, {"id", "client-1"}, {"Pass", "p"}, {"Type", 1}};
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(values.value(it.key()), it.value());
        // The values are the connection's customData plus its name, hence one more key.
        QCOMPARE(values.size(), dataOf("M").customData.size() + 1);
    }

    // Only the connection goes: links other connections hold to it stay and point at a
    // connection created later under the same name.
    void removeLeavesLinksToIt()
    {
        addSocket("A");
        addSocket("B");
        ProtocolData a = dataOf("A");
        LinkData link;
        link.destinationProtocol = "B";
        link.destinationTag = "x";
        link.key();
        a.TagAt("t");
        QVERIFY(a.AddLink("t", link));
        a.modified = true;
        QString key = "A";
        // The link to B::x is stored in A before B is removed.
        manager()->UpdateProtocol(key, a, false);
        settle("A");

        viewModel->removeProtocolConnection("B");
        QTRY_COMPARE(model->indexOf("B"), -1);
        QVERIFY(!manager()->ProtocolExists("B"));
        QCOMPARE(model->rowCount(), 1);
        // Removing B leaves A's link to B::x in place.
        QVERIFY(dataOf("A").TagHasLink("t", "B::x"));

        addSocket("B");
        // A new connection named B makes that same link point at it again.
        QVERIFY(dataOf("A").TagHasLink("t", "B::x"));
    }

    void catalogueThroughTheViewModel()
    {
        // The order of the list is part of the expectation.
        const QStringList iot{"MQTT", "SOCKET_TCP_IP", "REST_API_CLIENT", "SQL_DATABASE"};
        QCOMPARE(viewModel->getProtocolsForConnectionType("Iot"), iot);
        QCOMPARE(viewModel->getAvailableProtocols("Iot"), iot);
        QCOMPARE(viewModel->getAvailableProtocols("Industrial").size(), 7);
        // Category names are case-sensitive: "iot" gives nothing.
        QVERIFY(viewModel->getAvailableProtocols("iot").isEmpty());
        // The OPC UA server and client share an icon, and an unknown or lower-case type gives an
        // empty icon.
        QCOMPARE(viewModel->getIconForProtocol("OPC_UA_SERVER"), viewModel->getIconForProtocol("OPC_UA_CLIENT"));
        QVERIFY(viewModel->getIconForProtocol("mqtt").isEmpty());

        const QVariantMap form = viewModel->getProtocolFormConfig("SQL_DATABASE");
        QVERIFY(form.value("ok").toBool());
        // The SQL form has 15 fields.
        QCOMPARE(form.value("fields").toList().size(), 15);
        QCOMPARE(viewModel->getProtocolFormConfig(QString()),
                 (QVariantMap{{"ok", false}, {"error", "No protocol type provided."}}));
    }

    // In the headless run a refusal is written to the warning output only.
    void headlessRefusal()
    {
        // The model is kept and only the view model is replaced, now built with "cli". The old
        // fake prompts die with the old view model.
        delete viewModel;
        auto fake = std::make_unique<FakeUserPrompts>();
        prompts = fake.get();
        viewModel = new ViewModel(model, nullptr, QStringLiteral("cli"), std::move(fake));
        // The quotes in the expected text are part of the warning as it is printed.
        QTest::ignoreMessage(QtWarningMsg, "\"Invalid protocol configuration: Unknown protocol type.\"");
        viewModel->addNewProtocol("NONE", {{"name", "x"}});
        QVERIFY(prompts->boxes.isEmpty());
    }
};

// QTEST_MAIN creates the application object and runs every private slot in order.
QTEST_MAIN(TestConnectionOperations)
#include "tst_connection_operations.moc"
