// The tag links dialog in the real window with the real view model, protocol manager and two
// Modbus TCP servers on loopback: tags made through the tag form, a link both ways, values
// written by a Modbus client travelling across, and the forms' refusals as shown.
#include <QModbusReply>
#include <QModbusTcpClient>

#include "DashboardServiceSettings.h"
#include "MqttDashboardSave.h"
#include "ProtocolManager.h"
#include "QuickWindowFixture.h"
#include "TestLogReader.h"
#include "TestSupport.h"

namespace {

// Holding register access of a Modbus client on loopback; waits for every reply.
class RegisterClient
{
public:
    // Points the client at one server's loopback port. With retries at zero, a lost request fails
    // once the 5 s timeout ends instead of being sent again.
    explicit RegisterClient(quint16 port)
    {
        client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
        client.setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
        client.setTimeout(5000);
        client.setNumberOfRetries(0);
    }

    bool connect()
    {
        QSignalSpy state(&client, &QModbusDevice::stateChanged);
        // connectDevice only starts connecting. The wait then polls the state for up to 5 s until
        // it reads connected.
        if (!client.connectDevice())
            return false;
        return QTest::qWaitFor([this] { return client.state() == QModbusDevice::ConnectedState; }, 5000);
    }

    bool write(int address, quint16 value)
    {
        QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, address, QList<quint16>{value});
        // Writes one holding register at unit id 1, the id the servers are created with. The
        // result is true only when the reply finished without error.
        return finished(client.sendWriteRequest(unit, 1)).has_value();
    }

    std::optional<quint16> read(int address)
    {
        const auto unit = finished(client.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, address, 1), 1));
        // Empty when the request failed or timed out, or when the reply did not hold exactly one
        // value.
        if (!unit || unit->valueCount() != 1)
            return std::nullopt;
        return unit->value(0);
    }

private:
    static std::optional<QModbusDataUnit> finished(QModbusReply *reply)
    {
        // A null reply means the request could not be sent at all.
        if (!reply)
            return std::nullopt;
        // The unique_ptr deletes the reply on every return below, so no caller ever holds it.
        std::unique_ptr<QModbusReply> owned(reply);
        // Waits only while the reply is unfinished, and gives up after 15 s.
        if (!reply->isFinished() && !QTest::qWaitFor([&] { return reply->isFinished(); }, 15000))
            return std::nullopt;
        if (reply->error() != QModbusDevice::NoError)
            return std::nullopt;
        return reply->result();
    }

    QModbusTcpClient client;
};

} // namespace

// Drives the QML dialog through its properties and invokable QML functions, reading back both the
// shown items and the connections' live data. init runs before each test function and each data
// row, so every row starts with a freshly loaded window and newly added servers "Left" and
// "Right".
class TestTagLinksDialog : public QObject, public QuickWindowFixture
{
    Q_OBJECT
    QTemporaryDir dataHome;
    // The loopback port chosen for each server, by its name. addServer fills it so that
    // RegisterClients can reach the servers.
    QMap<QString, quint16> ports;

    // The main page's dialog, else the one the connection wizard opened.
    QObject *dialog() const
    {
        // Null before a window is loaded.
        if (!page())
            return nullptr;
        if (auto *own = page()->property("tagLinksDialog").value<QObject *>())
            return own;
        // A missing wizard gives null too, so callers that need the dialog first wait for it to be
        // non-null.
        auto *wizard = page()->property("protocolWizard").value<QObject *>();
        return wizard ? wizard->property("tagLinksDialog").value<QObject *>() : nullptr;
    }

    void setFormValue(const char *function, const QString &key, const QVariant &value) const
    {
        // Both arguments go as QVariant, the type under which QML function parameters are invoked.
        QMetaObject::invokeMethod(dialog(), function, Q_ARG(QVariant, key), Q_ARG(QVariant, value));
    }

    // The tag form's input of a field.
    QQuickItem *tagField(const QString &key, const QString &control) const
    {
        // The first matching control inside the field, or null when the field or the control is
        // not found.
        return visibleItems(visibleItem("tagField_" + key), control).value(0);
    }

    QVariant call(const char *function, const QVariant &argument = QVariant()) const
    {
        QVariant result;
        // An invalid argument calls the function with no arguments, to match QML functions that
        // take none. If the call fails, the result stays an invalid QVariant.
        if (argument.isValid())
            QMetaObject::invokeMethod(dialog(), function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, argument));
        else
            QMetaObject::invokeMethod(dialog(), function, Q_RETURN_ARG(QVariant, result));
        return result;
    }

    // Hands a state map returned by one of the view model's tagsLink functions to the dialog, so
    // the dialog shows that state. The tests use this in place of clicks where a step is not
    // itself under test.
    void apply(const QVariantMap &state) const { call("applyControllerState", state); }

    ProtocolData dataOf(const QString &name) const
    {
        // Waits for the live connection's properties. What it returns therefore holds only what
        // Save pushed, never the dialog's working copy.
        return TestSupport::await(viewModel->protocolManager()->Protocol(name)->GetProperties());
    }

    // Empty when the connection has no such tag or no value yet.
    QString valueOf(const QString &protocol, const QString &tag) const { return dataOf(protocol).tags.value(tag).value; }

    void addServer(const QString &name)
    {
        const quint16 port = TestSupport::freeTcpPort();
        ports.insert(name, port);
        // Unit id 1 matches the unit the RegisterClient addresses. The 100 holding registers cover
        // addresses 5, 6 and 9 used below.
        viewModel->addNewProtocol("MODBUS_TCP_SERVER", {{"name", name}, {"Ip", "127.0.0.1"}, {"Port", port},
                                                        {"id", 1}, {"Holdings", 100}, {"Coils", 10},
                                                        {"Discretes", 10}, {"Inputs", 10}});
        // The connection appears in the model only later, so the check retries until its row
        // exists.
        QTRY_VERIFY(model->indexOf(name) >= 0);
    }

    // Adds a holding register tag through the dialog's tag form on the management connection.
    void addTagThroughForm(const QString &name, int address)
    {
        click(visibleItem("addTagButton"));
        QTRY_VERIFY(visibleItem("tagFormTitle"));
        QCOMPARE(visibleItem("tagFormTitle")->property("text").toString(), "Create Tag");
        // Save starts disabled and enables only once a name has been typed.
        QVERIFY(!visibleItem("tagFormSaveButton")->isEnabled());
        typeInto(tagField("name", "textInput"), name);
        QTRY_VERIFY(visibleItem("tagFormSaveButton")->isEnabled());
        // The address is set through the dialog's setTagFormValue function rather than typed.
        setFormValue("setTagFormValue", "address", address);
        click(visibleItem("tagFormSaveButton"));
        // The form closing shows the tag was accepted. A refusal keeps the form open with an
        // error, as formRefusalsAreShown checks.
        QTRY_VERIFY(!visibleItem("tagFormTitle"));
    }

    QString statusOf(const QString &name) const
    {
        // The status as the connection's row shows it, for example "Connected".
        return model->data(model->index(model->indexOf(name)), ProtocolModel::ProtocolStatusRole).toString();
    }

    // Today's log up to a line written now: everything logged before this call is in it.
    static QString logSoFar()
    {
        // The counter keeps each mark unique, so an earlier mark in the same day's log is never
        // taken for this one.
        static int marks = 0;
        const QString mark = QStringLiteral("links_dialog_mark_%1").arg(++marks);
        LogManager::instance().logProtocolStatusChanged(mark, QStringLiteral("TEST"), QStringLiteral("Mark"));
        QString log;
        // The log appears with a delay, so it is reread for up to 10 s until the mark shows. A
        // timeout gives an empty text.
        if (!QTest::qWaitFor([&] { return (log = TestLogReader::todaysLog()).contains(mark); }, 10000))
            return QString();
        // Cut at the mark, so neither the mark nor anything after it is included.
        return log.left(log.indexOf(mark));
    }

private Q_SLOTS:
    void initTestCase()
    {
        beginQuickTests(dataHome);
        useProgramFont();
    }

    void cleanupTestCase()
    {
        endQuickTests();
    }

    void init()
    {
        // The window is loaded and sized before the servers are added.
        loadWindow();
        applyRequestedWindowSize();
        addServer("Left");
        addServer("Right");
    }

    void cleanup()
    {
        unloadWindow();
    }

    // From the main page: two tags made through the tag form, linked with "Send Back";
    // after Save, values written by a Modbus client arrive on both sides.
    void linkFromMainPageCarriesValuesBothWays()
    {
        click(visibleItem("linksButton"));
        QTRY_VERIFY(dialog() && dialog()->property("opened").toBool());
        QCOMPARE(visibleItem("linksTitle")->property("text").toString(), "Manage Links");
        // Opened from the main page, the dialog starts with Left on both the sender side and the
        // tag management side.
        QCOMPARE(dialog()->property("senderProtocol").toString(), "Left");
        QCOMPARE(dialog()->property("tagManagementProtocol").toString(), "Left");
        // Left has no tags yet, so the destination table shows its empty message.
        QVERIFY(visibleItem("noDestinationTags"));
        shoot("links_dialog_empty");

        addTagThroughForm("L", 5);
        // A tag made on the sender's connection becomes the selected sender tag.
        QCOMPARE(dialog()->property("senderTag").toString(), "L");
        // Moving tag management to Right lets the second tag be made there while Left stays the
        // sender.
        apply(viewModel->tagsLinkSelectTagManagementProtocol("Right"));
        addTagThroughForm("R", 6);
        QCOMPARE(dialog()->property("managedTag").toString(), "R");
        apply(viewModel->tagsLinkSelectDestinationProtocol("Right"));
        QTRY_VERIFY(visibleItem("destinationRow_R"));
        QQuickItem *row = visibleItem("destinationRow_R");
        click(visibleItems(row, "linkCheck").value(0));
        QTRY_VERIFY(visibleItems(visibleItem("destinationRow_R"), "linkCheck").value(0)->property("checked").toBool());
        // Send Back is checked after the link, and it is what later carries values from R to L.
        click(visibleItems(visibleItem("destinationRow_R"), "sendBackCheck").value(0));
        QTRY_VERIFY(visibleItems(visibleItem("destinationRow_R"), "sendBackCheck").value(0)->property("checked").toBool());
        // A linked row enables its script button.
        QVERIFY(visibleItems(visibleItem("destinationRow_R"), "scriptButton").value(0)->isEnabled());
        shoot("links_dialog_linked");

        // Nothing reaches the connections before Save.
        QVERIFY(dataOf("Left").tags.isEmpty());
        click(visibleItem("linksSaveButton"));
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        // Save is applied with a delay, hence the retrying compare. Both ends record the link,
        // keyed as connection "::" tag.
        QTRY_COMPARE(dataOf("Left").tags.value("L").links.keys(), QStringList{"Right::R"});
        QCOMPARE(dataOf("Right").tags.value("R").links.keys(), QStringList{"Left::L"});
        // The address 6 given in the form is stored in the tag's custom data under "Address".
        QCOMPARE(dataOf("Right").tags.value("R").customData.value("Address"), QVariant(6));
        QCOMPARE(viewModel->getProtocolTags("Left"), QStringList{"L"});

        viewModel->connectAllProtocols();
        // The servers are connected first, and the register clients connect to their ports only
        // once both are.
        QTRY_COMPARE_WITH_TIMEOUT(int(dataOf("Left").status), int(ConnectionState::Connected), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(int(dataOf("Right").status), int(ConnectionState::Connected), 10000);
        RegisterClient left(ports.value("Left"));
        RegisterClient right(ports.value("Right"));
        QVERIFY(left.connect());
        QVERIFY(right.connect());

        // Writing 1234 to register 5 on Left's server changes L, whose address is 5. The link
        // carries the value to R, and it shows in Right's register 6.
        QVERIFY(left.write(5, 1234));
        QTRY_COMPARE_WITH_TIMEOUT(valueOf("Left", "L"), QStringLiteral("1234"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(valueOf("Right", "R"), QStringLiteral("1234"), 10000);
        QCOMPARE(right.read(6), std::optional<quint16>(1234));

        // The reverse direction, 77 from register 6 on to L at register 5, exists only through
        // Send Back.
        QVERIFY(right.write(6, 77));
        QTRY_COMPARE_WITH_TIMEOUT(valueOf("Left", "L"), QStringLiteral("77"), 10000);
        QCOMPARE(left.read(5), std::optional<quint16>(77));
    }

    // Saving pushes only the connections whose tags, links or settings changed. Three running
    // connections: a Modbus client polls Left and passes the value on to Right. Saved without
    // a change, none of them is touched; with a tag added to Right, only Right is applied and
    // connected again, while Left and the client keep running with their values (an applied
    // connection starts with empty values), and nothing is logged as an error.
    void saveRestartsOnlyChangedConnections_data()
    {
        QTest::addColumn<bool>("changeRight");
        QTest::newRow("no change") << false;
        QTest::newRow("tag added to Right") << true;
    }

    void saveRestartsOnlyChangedConnections()
    {
        QFETCH(bool, changeRight);
        // A Modbus client polling Left's server every 100 ms at unit id 1. Its tag C at address 5
        // reads the same register as Left's L.
        viewModel->addNewProtocol("MODBUS_TCP_CLIENT", {{"name", "Poller"}, {"Ip", "127.0.0.1"},
                                                        {"Port", ports.value("Left")}, {"id", 1},
                                                        {"PollingTime", 100}});
        QTRY_VERIFY(model->indexOf("Poller") >= 0);
        QMetaObject::invokeMethod(page(), "linksDialog");
        // The dialog opens with Poller as sender, so the tag C made next is the one linked to R.
        QMetaObject::invokeMethod(dialog(), "openForProtocol", Q_ARG(QVariant, "Poller"));
        QTRY_VERIFY(dialog()->property("opened").toBool());
        addTagThroughForm("C", 5);
        apply(viewModel->tagsLinkSelectTagManagementProtocol("Left"));
        addTagThroughForm("L", 5);
        apply(viewModel->tagsLinkSelectTagManagementProtocol("Right"));
        addTagThroughForm("R", 6);
        apply(viewModel->tagsLinkSelectDestinationProtocol("Right"));
        // Links the selected sender tag C to R through the view model instead of a click.
        apply(viewModel->tagsLinkSetLink("R", true));
        click(visibleItem("linksSaveButton"));
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        QTRY_COMPARE(dataOf("Poller").tags.value("C").links.keys(), QStringList{"Right::R"});

        const QStringList names{"Left", "Right", "Poller"};
        for (const QString &name : names) {
            // The connections are started one at a time, each waited for until it shows Connected.
            viewModel->changeProtocolStatus(name);
            QTRY_COMPARE_WITH_TIMEOUT(statusOf(name), QStringLiteral("Connected"), 10000);
        }
        RegisterClient left(ports.value("Left"));
        QVERIFY(left.connect());
        // A single write to Left's register 5 reaches all three: L directly, C by polling, and R
        // through C's link.
        QVERIFY(left.write(5, 1234));
        for (const QString &name : names) {
            // L and R are the first letters of their connections' names.
            const QString tag = name == "Poller" ? "C" : name.left(1);
            QTRY_COMPARE_WITH_TIMEOUT(valueOf(name, tag), QStringLiteral("1234"), 10000);
        }

        // The spy and the log length are taken only now, so the connecting above counts neither as
        // a status change nor as logged text.
        QSignalSpy status(viewModel->protocolManager(), &ProtocolManager::ProtocolStatusChanged);
        const qsizetype logged = logSoFar().size();
        QMetaObject::invokeMethod(dialog(), "openForProtocol", Q_ARG(QVariant, "Right"));
        QTRY_VERIFY(dialog()->property("opened").toBool());
        // Only in the changed row does Right have something new for Save to push.
        if (changeRight)
            addTagThroughForm("Spare", 9);
        click(visibleItem("linksSaveButton"));
        QTRY_VERIFY(!dialog()->property("visible").toBool());

        QStringList expected;
        if (changeRight) {
            // Applying Right takes it down and up again: two status changes, in this order.
            expected = QStringList{"Right Disconnected", "Right Connected"};
            QTRY_COMPARE_WITH_TIMEOUT(status.size(), 2, 10000);
            QCOMPARE(dataOf("Right").tags.keys(), (QStringList{"R", "Spare"}));
        }
        // A connection applies what it was given before it answers a later request.
        QCOMPARE(valueOf("Left", "L"), QStringLiteral("1234"));
        QCOMPARE(valueOf("Poller", "C"), QStringLiteral("1234"));
        QCOMPARE(valueOf("Right", "R"), changeRight ? QString() : QStringLiteral("1234"));
        // Lets queued status signals be delivered before the spy is read, so a late extra change
        // would show in the list.
        QCoreApplication::processEvents();
        QStringList changes;
        for (const QList<QVariant> &change : std::as_const(status))
            changes.append(change.at(0).toString() + u' ' + change.at(1).toString());
        QCOMPARE(changes, expected);
        for (const QString &name : names)
            QCOMPARE(statusOf(name), QStringLiteral("Connected"));

        const QString log = logSoFar();
        // An empty log means the new mark did not show in time, so the error check below would
        // prove nothing.
        QVERIFY(!log.isEmpty());
        const QString since = log.mid(logged);
        // Only the text logged since the save is searched, and it is printed if the check fails.
        QVERIFY2(!since.contains(QLatin1String("[LEVEL=ERROR]")), qPrintable(since));
    }

    // From an edited connection's form; Cancel and Escape change nothing.
    void cancelFromTheFormChangesNothing()
    {
        // Opens Right's edit form, which has its own links button.
        viewModel->requestProtocolFormData("Right");
        QTRY_VERIFY(visibleItem("formLinksButton"));
        click(visibleItem("formLinksButton"));
        QTRY_VERIFY(dialog() && dialog()->property("opened").toBool());
        // Opened from a connection's form, the dialog starts with that connection as sender.
        QCOMPARE(dialog()->property("senderProtocol").toString(), "Right");
        addTagThroughForm("Draft", 9);
        // The draft tag lives only in the dialog's working copy until Save.
        QCOMPARE(dialog()->property("tagManagementTags").toStringList(), QStringList{"Draft"});
        click(visibleItem("linksCancelButton"));
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        // Cancel ends the view model's link session, and nothing is pushed to Right.
        QCOMPARE(viewModel->tagsLinkState().value("active"), QVariant(false));
        QVERIFY(dataOf("Right").tags.isEmpty());

        QMetaObject::invokeMethod(dialog(), "openForProtocol", Q_ARG(QVariant, "Right"));
        QTRY_VERIFY(dialog()->property("opened").toBool());
        // Reopening starts from Right's saved tags, so the cancelled draft is gone.
        QCOMPARE(dialog()->property("tagManagementTags").toStringList(), QStringList());
        // Escape closes the dialog the way Cancel does.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        QCOMPARE(viewModel->tagsLinkState().value("active"), QVariant(false));
    }

    // The forms show the back end's refusals where the user looks.
    void formRefusalsAreShown_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("error");
        // T is added to Left before the dialog opens, so this name is already taken.
        QTest::newRow("tag name taken") << "tag" << QVariantMap{{"name", "T"}} << "Tag name already exists.";
        QTest::newRow("tag name with separator") << "tag" << QVariantMap{{"name", "a::b"}}
                                                 << "Tag names cannot contain \"::\".";
        // 70000 is above 65535, the largest 16-bit register address.
        QTest::newRow("address out of range") << "tag" << QVariantMap{{"name", "U"}, {"address", 70000}}
                                              << "Register address must be between 0 and 65535.";
        QTest::newRow("tag script without command") << "tag" << QVariantMap{{"name", "U"}, {"scriptPath", "/s"}}
                                                    << "Script command is required.";
        // Link rows go through the script form of a link to S, and their values are merged over
        // the form's current ones.
        QTest::newRow("link script without path") << "link" << QVariantMap{{"scriptCommand", "sh"}}
                                                  << "Script folder/path is required.";
        QTest::newRow("link script output type") << "link"
                                                 << QVariantMap{{"scriptPath", "/s"}, {"scriptCommand", "sh"},
                                                                {"scriptReturnType", 5}}
                                                 << "Invalid output type.";
    }

    void formRefusalsAreShown()
    {
        QFETCH(QString, form);
        QFETCH(QVariantMap, values);
        QFETCH(QString, error);
        // Tags are made through the view model before the dialog opens, so the dialog starts with
        // T on Left and S on Right.
        QVERIFY(viewModel->addProtocolTag("Left", "T"));
        QVERIFY(viewModel->addProtocolTag("Right", "S"));
        QTRY_COMPARE(dataOf("Left").tags.size(), 1);
        QTRY_COMPARE(dataOf("Right").tags.size(), 1);
        QVariant created;
        QMetaObject::invokeMethod(page(), "linksDialog", Q_RETURN_ARG(QVariant, created));
        QMetaObject::invokeMethod(dialog(), "openForProtocol", Q_ARG(QVariant, "Left"));
        QTRY_VERIFY(dialog()->property("opened").toBool());

        if (form == "tag") {
            click(visibleItem("addTagButton"));
            QTRY_VERIFY(visibleItem("tagFormTitle"));
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                setFormValue("setTagFormValue", it.key(), it.value());
            click(visibleItem("tagFormSaveButton"));
            QTRY_VERIFY(visibleItem("tagFormError"));
            QCOMPARE(visibleItem("tagFormError")->property("text").toString(), error);
            // The form stays open on a refusal so that the user can correct the input.
            QVERIFY(visibleItem("tagFormTitle"));
            shoot("tag_form_error");
            return;
        }
        // A link to S must exist before its script button is enabled.
        apply(viewModel->tagsLinkSelectDestinationProtocol("Right"));
        QTRY_VERIFY(visibleItem("destinationRow_S"));
        click(visibleItems(visibleItem("destinationRow_S"), "linkCheck").value(0));
        QTRY_VERIFY(visibleItems(visibleItem("destinationRow_S"), "scriptButton").value(0)->isEnabled());
        click(visibleItems(visibleItem("destinationRow_S"), "scriptButton").value(0));
        QTRY_VERIFY(visibleItem("scriptFormTitle"));
        QCOMPARE(visibleItem("scriptFormTitle")->property("text").toString(), "Configure Link Script");
        // Only the row's keys are overridden; the other fields keep the values the form opened
        // with.
        QVariantMap merged = dialog()->property("scriptFormValues").toMap();
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            merged.insert(it.key(), it.value());
        dialog()->setProperty("scriptFormValues", merged);
        click(visibleItem("scriptFormSaveButton"));
        QTRY_VERIFY(visibleItem("scriptFormError"));
        QCOMPARE(visibleItem("scriptFormError")->property("text").toString(), error);
        shoot("script_form_error");
    }

    // What a new user meets in the dialog, at the largest and the smallest window: buttons
    // enabled exactly when they can act, names and headings shown whole and exactly, the
    // reason of an empty table, and a failed dashboard save that leaves every action usable.
    void dialogStates_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QSize>("size");
        // Every scene runs at both sizes, with rows named such as "headings 600x600".
        for (const QSize &size : {QSize(1280, 800), QSize(600, 600)}) {
            for (const char *scene : {"tag buttons", "exact names", "headings", "no search match",
                                      "dashboard refused", "dashboard unreachable"}) {
                const QString row = QStringLiteral("%1 %2x%3").arg(QLatin1String(scene)).arg(size.width()).arg(size.height());
                QTest::newRow(qPrintable(row)) << QString::fromLatin1(scene) << size;
            }
        }
    }

    void dialogStates()
    {
        QFETCH(QString, scene);
        QFETCH(QSize, size);
        // The window is resized first, so the layout checks below see that size.
        resizeWindow(size);
        QVERIFY(viewModel->addProtocolTag("Left", "temp_log"));
        QTRY_COMPARE(dataOf("Left").tags.size(), 1);
        // For example "no search match" gives the shot name "links_no_search_match".
        const QString shot = "links_" + QString(scene).replace(u' ', u'_');

        if (scene.startsWith("dashboard")) {
            // The dashboard scenes use two MQTT connections, so that a dashboard enabled on one
            // can be seen from the other.
            viewModel->addNewProtocol("MQTT", {{"name", "Broker"}, {"Ip", "127.0.0.1"}, {"Port", 1883}});
            viewModel->addNewProtocol("MQTT", {{"name", "Other_broker"}, {"Ip", "127.0.0.1"}, {"Port", 1883}});
            QVERIFY(viewModel->addProtocolTag("Broker", "level"));
            QTRY_COMPARE(dataOf("Broker").tags.size(), 1);
            // One settings file per window width keeps the two sizes from sharing saved settings.
            // The refused scene leaves its file unwritten.
            const QString settingsFile = dataHome.filePath("dashboard-" + QString::number(size.width()) + ".ini");
            const quint16 closed = TestSupport::freeTcpPort();
            // The unreachable scene writes settings whose URL names a port with nothing listening
            // on it.
            if (scene == "dashboard unreachable") {
                QVERIFY(DashboardServiceSettings(settingsFile)
                            .write({QStringLiteral("http://127.0.0.1:%1").arg(closed), "token", "user", QString()}));
            }
            viewModel->dashboardSave()->setSettings(DashboardServiceSettings(settingsFile));
            QMetaObject::invokeMethod(page(), "linksDialog");
            QMetaObject::invokeMethod(dialog(), "openForProtocol", Q_ARG(QVariant, "Broker"));
            QTRY_VERIFY(dialog()->property("opened").toBool());
            apply(viewModel->tagsLinkSelectTagManagementProtocol("Broker"));
            apply(viewModel->tagsLinkSetMqttDashboardEnabled("Broker", true));
            QTRY_VERIFY(visibleItem("dashboardCheck"));
            QVERIFY(visibleItem("dashboardCheck")->isEnabled());
            // Enabled on another connection: the box cannot change here, and looks it.
            apply(viewModel->tagsLinkSelectTagManagementProtocol("Other_broker"));
            QQuickItem *check = visibleItem("dashboardCheck");
            QVERIFY(check && !check->isEnabled());
            QVERIFY(check->opacity() < 0.6);
            verifyShownWhole(check, "dashboardCheck");

            click(visibleItem("saveDashboardButton"));
            // With no settings written, the message lists BaseUrl, Token and UserId as missing.
            // Otherwise the request to the closed port must be refused.
            const QString expected = scene == "dashboard refused"
                ? MqttDashboardSave::missingSettingsMessage({"BaseUrl", "Token", "UserId"}, settingsFile)
                : QStringLiteral("Could not reach the dashboard service at http://127.0.0.1:%1"
                                 "/v1/generate_dashboard_assets: Connection refused").arg(closed);
            // Waits up to 40 s for the save to fail and show its error.
            QTRY_VERIFY_WITH_TIMEOUT(visibleItem("dashboardError"), 40000);
            QCOMPARE(visibleItem("dashboardError")->property("text").toString(), expected);
            settle();
            verifyShownWhole(visibleItem("dashboardError"), "dashboardError");
            // The failed save is over: nothing stays in progress, and every action is usable
            // again.
            QVERIFY(!dialog()->property("dashboardSaving").toBool());
            for (const char *name : {"saveDashboardButton", "linksSaveButton", "linksCancelButton"})
                QVERIFY2(visibleItem(name) && visibleItem(name)->isEnabled(), name);
            QVERIFY(!visibleItem("linksError"));
            shoot(shot);
            return;
        }

        click(visibleItem("linksButton"));
        QTRY_VERIFY(dialog() && dialog()->property("opened").toBool());
        // The main links button opens on Left, the connection that holds temp_log.
        QCOMPARE(dialog()->property("tagManagementProtocol").toString(), "Left");

        if (scene == "tag buttons") {
            // Left's only tag is selected as the managed tag from the start.
            QCOMPARE(dialog()->property("managedTag").toString(), "temp_log");
            QVERIFY(visibleItem("editTagButton")->isEnabled());
            // A connection without tags: nothing to edit or remove, only to add.
            apply(viewModel->tagsLinkSelectTagManagementProtocol("Right"));
            // Right has no tags, so no tag is selected.
            QCOMPARE(dialog()->property("managedTag").toString(), QString());
            QVERIFY(!visibleItem("editTagButton")->isEnabled());
            QVERIFY(!visibleItem("removeTagButton")->isEnabled());
            QVERIFY(visibleItem("addTagButton")->isEnabled());
            shoot(shot);
            apply(viewModel->tagsLinkSelectTagManagementProtocol("Left"));
            QCOMPARE(dialog()->property("managedTag").toString(), "temp_log");
            // The edit form opens filled with the selected tag, under the title "Edit Tag".
            click(visibleItem("editTagButton"));
            QTRY_VERIFY(visibleItem("tagFormTitle"));
            QCOMPARE(visibleItem("tagFormTitle")->property("text").toString(), "Edit Tag");
            QCOMPARE(tagField("name", "textInput")->property("text").toString(), "temp_log");
            shoot(shot + "_edit_form");
            return;
        }
        if (scene == "exact names") {
            // Both combos must show the exact name in a text item, not in a text field.
            for (const char *name : {"senderTagCombo", "managedTagCombo"}) {
                QQuickItem *combo = visibleItem(name);
                QVERIFY2(combo, name);
                QCOMPARE(combo->property("displayText").toString(), "temp_log");
                auto *shown = combo->property("contentItem").value<QQuickItem *>();
                QVERIFY(shown);
                QCOMPARE(shown->property("text").toString(), "temp_log");
                // The whole line shows, the underscore's descent included.
                QVERIFY2(textWhole(shown), name);
                QVERIFY2(!shown->inherits("QQuickTextInput"), name); // a text field clips the underscore
                verifyShownWhole(combo, name);
            }
            shoot(shot);
            return;
        }
        if (scene == "headings" || scene == "no search match") {
            // The same name on the destination side, made in the dialog's working copy.
            apply(viewModel->tagsLinkSelectTagManagementProtocol("Right"));
            // The tag is added only to the dialog's working copy of Right, so Right's destination
            // table has a temp_log row.
            apply(viewModel->tagsLinkAddManagedTag("temp_log"));
        }
        if (scene == "headings") {
            apply(viewModel->tagsLinkSelectDestinationProtocol("Right"));
            QTRY_VERIFY(visibleItem("destinationRow_temp_log"));
            const QStringList headers{"linkHeader", "tagHeader", "sendBackHeader", "scriptHeader"};
            for (const QString &name : headers)
                verifyShownWhole(visibleItem(name), name);
            // Each heading is checked to stand apart from the one before it.
            for (int i = 1; i < headers.size(); ++i)
                verifyApart(visibleItem(headers.at(i - 1)), visibleItem(headers.at(i)), headers.at(i));
            QCOMPARE(visibleItem("sendBackHeader")->property("text").toString(), "Send Back");
            QCOMPARE(itemsNamed(visibleItem("destinationRow_temp_log"), "rowLabel").value(0)->property("text").toString(),
                     "temp_log");
            shoot(shot);
            return;
        }
        // No search match: the table says that nothing matches, not that there are no tags.
        apply(viewModel->tagsLinkSelectDestinationProtocol("Right"));
        QTRY_VERIFY(visibleItem("destinationRow_temp_log"));
        QVERIFY(!visibleItem("noDestinationTags"));
        // "zzz" matches no tag, so every row is filtered out.
        typeInto(visibleItem("destinationSearch"), "zzz");
        QTRY_VERIFY(visibleItem("noDestinationTags"));
        // The empty message quotes the search text, which sets it apart from the message shown
        // when there are no tags at all.
        QCOMPARE(visibleItem("noDestinationTags")->property("text").toString(), "No tags match \"zzz\".");
        settle();
        verifyShownWhole(visibleItem("noDestinationTags"), "noDestinationTags");
        shoot(shot);
    }
};

QTEST_MAIN(TestTagLinksDialog)
#include "tst_tag_links_dialog.moc"
