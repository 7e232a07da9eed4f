// The tag links dialog in the real window with the real view model, protocol manager and two
// Modbus TCP servers on loopback: tags made through the tag form, a link both ways, values
// written by a Modbus client travelling across, and the forms' refusals as shown.
#include <QModbusReply>
#include <QModbusTcpClient>

#include "ProtocolManager.h"
#include "QuickWindowFixture.h"
#include "TestSupport.h"

namespace {

// Holding register access of a Modbus client on loopback; waits for every reply.
class RegisterClient
{
public:
    explicit RegisterClient(quint16 port)
    {
        client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
        client.setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
        client.setTimeout(1000);
        client.setNumberOfRetries(0);
    }

    bool connect()
    {
        QSignalSpy state(&client, &QModbusDevice::stateChanged);
        if (!client.connectDevice())
            return false;
        return QTest::qWaitFor([this] { return client.state() == QModbusDevice::ConnectedState; }, 5000);
    }

    bool write(int address, quint16 value)
    {
        QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, address, QList<quint16>{value});
        return finished(client.sendWriteRequest(unit, 1)).has_value();
    }

    std::optional<quint16> read(int address)
    {
        const auto unit = finished(client.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, address, 1), 1));
        if (!unit || unit->valueCount() != 1)
            return std::nullopt;
        return unit->value(0);
    }

private:
    static std::optional<QModbusDataUnit> finished(QModbusReply *reply)
    {
        if (!reply)
            return std::nullopt;
        std::unique_ptr<QModbusReply> owned(reply);
        if (!reply->isFinished() && !QTest::qWaitFor([&] { return reply->isFinished(); }, 5000))
            return std::nullopt;
        if (reply->error() != QModbusDevice::NoError)
            return std::nullopt;
        return reply->result();
    }

    QModbusTcpClient client;
};

} // namespace

class TestTagLinksDialog : public QObject, public QuickWindowFixture
{
    Q_OBJECT
    QTemporaryDir dataHome;
    QMap<QString, quint16> ports;

    // The main page's dialog, else the one the connection wizard opened.
    QObject *dialog() const
    {
        if (!page())
            return nullptr;
        if (auto *own = page()->property("tagLinksDialog").value<QObject *>())
            return own;
        auto *wizard = page()->property("protocolWizard").value<QObject *>();
        return wizard ? wizard->property("tagLinksDialog").value<QObject *>() : nullptr;
    }

    void setFormValue(const char *function, const QString &key, const QVariant &value) const
    {
        QMetaObject::invokeMethod(dialog(), function, Q_ARG(QVariant, key), Q_ARG(QVariant, value));
    }

    // The tag form's input of a field.
    QQuickItem *tagField(const QString &key, const QString &control) const
    {
        return visibleItems(visibleItem("tagField_" + key), control).value(0);
    }

    QVariant call(const char *function, const QVariant &argument = QVariant()) const
    {
        QVariant result;
        if (argument.isValid())
            QMetaObject::invokeMethod(dialog(), function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, argument));
        else
            QMetaObject::invokeMethod(dialog(), function, Q_RETURN_ARG(QVariant, result));
        return result;
    }

    void apply(const QVariantMap &state) const { call("applyControllerState", state); }

    ProtocolData dataOf(const QString &name) const
    {
        return TestSupport::await(viewModel->protocolManager()->Protocol(name)->GetProperties());
    }

    QString valueOf(const QString &protocol, const QString &tag) const { return dataOf(protocol).tags.value(tag).value; }

    void addServer(const QString &name)
    {
        const quint16 port = TestSupport::freeTcpPort();
        ports.insert(name, port);
        viewModel->addNewProtocol("MODBUS_TCP_SERVER", {{"name", name}, {"Ip", "127.0.0.1"}, {"Port", port},
                                                        {"id", 1}, {"Holdings", 100}, {"Coils", 10},
                                                        {"Discretes", 10}, {"Inputs", 10}});
        QTRY_VERIFY(model->indexOf(name) >= 0);
    }

    // Adds a holding register tag through the dialog's tag form on the management connection.
    void addTagThroughForm(const QString &name, int address)
    {
        click(visibleItem("addTagButton"));
        QTRY_VERIFY(visibleItem("tagFormTitle"));
        QCOMPARE(visibleItem("tagFormTitle")->property("text").toString(), "Create Tag");
        QVERIFY(!visibleItem("tagFormSaveButton")->isEnabled());
        typeInto(tagField("name", "textInput"), name);
        QTRY_VERIFY(visibleItem("tagFormSaveButton")->isEnabled());
        setFormValue("setTagFormValue", "address", address);
        click(visibleItem("tagFormSaveButton"));
        QTRY_VERIFY(!visibleItem("tagFormTitle"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        beginQuickTests(dataHome);
    }

    void cleanupTestCase()
    {
        endQuickTests();
    }

    void init()
    {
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
        QCOMPARE(dialog()->property("senderProtocol").toString(), "Left");
        QCOMPARE(dialog()->property("tagManagementProtocol").toString(), "Left");
        QVERIFY(visibleItem("noDestinationTags"));
        shoot("links_dialog_empty");

        addTagThroughForm("L", 5);
        QCOMPARE(dialog()->property("senderTag").toString(), "L");
        apply(viewModel->tagsLinkSelectTagManagementProtocol("Right"));
        addTagThroughForm("R", 6);
        QCOMPARE(dialog()->property("managedTag").toString(), "R");
        apply(viewModel->tagsLinkSelectDestinationProtocol("Right"));
        QTRY_VERIFY(visibleItem("destinationRow_R"));
        QQuickItem *row = visibleItem("destinationRow_R");
        click(visibleItems(row, "linkCheck").value(0));
        QTRY_VERIFY(visibleItems(visibleItem("destinationRow_R"), "linkCheck").value(0)->property("checked").toBool());
        click(visibleItems(visibleItem("destinationRow_R"), "sendBackCheck").value(0));
        QTRY_VERIFY(visibleItems(visibleItem("destinationRow_R"), "sendBackCheck").value(0)->property("checked").toBool());
        QVERIFY(visibleItems(visibleItem("destinationRow_R"), "scriptButton").value(0)->isEnabled());
        shoot("links_dialog_linked");

        // Nothing reaches the connections before Save.
        QVERIFY(dataOf("Left").tags.isEmpty());
        click(visibleItem("linksSaveButton"));
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        QTRY_COMPARE(dataOf("Left").tags.value("L").links.keys(), QStringList{"Right::R"});
        QCOMPARE(dataOf("Right").tags.value("R").links.keys(), QStringList{"Left::L"});
        QCOMPARE(dataOf("Right").tags.value("R").customData.value("Address"), QVariant(6));
        QCOMPARE(viewModel->getProtocolTags("Left"), QStringList{"L"});

        viewModel->connectAllProtocols();
        QTRY_COMPARE_WITH_TIMEOUT(int(dataOf("Left").status), int(ConnectionState::Connected), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(int(dataOf("Right").status), int(ConnectionState::Connected), 10000);
        RegisterClient left(ports.value("Left"));
        RegisterClient right(ports.value("Right"));
        QVERIFY(left.connect());
        QVERIFY(right.connect());

        QVERIFY(left.write(5, 1234));
        QTRY_COMPARE_WITH_TIMEOUT(valueOf("Left", "L"), QStringLiteral("1234"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(valueOf("Right", "R"), QStringLiteral("1234"), 10000);
        QCOMPARE(right.read(6), std::optional<quint16>(1234));

        QVERIFY(right.write(6, 77));
        QTRY_COMPARE_WITH_TIMEOUT(valueOf("Left", "L"), QStringLiteral("77"), 10000);
        QCOMPARE(left.read(5), std::optional<quint16>(77));
    }

    // From an edited connection's form; Cancel and Escape change nothing.
    void cancelFromTheFormChangesNothing()
    {
        viewModel->requestProtocolFormData("Right");
        QTRY_VERIFY(visibleItem("formLinksButton"));
        click(visibleItem("formLinksButton"));
        QTRY_VERIFY(dialog() && dialog()->property("opened").toBool());
        QCOMPARE(dialog()->property("senderProtocol").toString(), "Right");
        addTagThroughForm("Draft", 9);
        QCOMPARE(dialog()->property("tagManagementTags").toStringList(), QStringList{"Draft"});
        click(visibleItem("linksCancelButton"));
        QTRY_VERIFY(!dialog()->property("visible").toBool());
        QCOMPARE(viewModel->tagsLinkState().value("active"), QVariant(false));
        QVERIFY(dataOf("Right").tags.isEmpty());

        QMetaObject::invokeMethod(dialog(), "openForProtocol", Q_ARG(QVariant, "Right"));
        QTRY_VERIFY(dialog()->property("opened").toBool());
        QCOMPARE(dialog()->property("tagManagementTags").toStringList(), QStringList());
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
        QTest::newRow("tag name taken") << "tag" << QVariantMap{{"name", "T"}} << "Tag name already exists.";
        QTest::newRow("tag name with separator") << "tag" << QVariantMap{{"name", "a::b"}}
                                                 << "Tag names cannot contain \"::\".";
        QTest::newRow("address out of range") << "tag" << QVariantMap{{"name", "U"}, {"address", 70000}}
                                              << "Register address must be between 0 and 65535.";
        QTest::newRow("tag script without command") << "tag" << QVariantMap{{"name", "U"}, {"scriptPath", "/s"}}
                                                    << "Script command is required.";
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
            QVERIFY(visibleItem("tagFormTitle"));
            shoot("tag_form_error");
            return;
        }
        apply(viewModel->tagsLinkSelectDestinationProtocol("Right"));
        QTRY_VERIFY(visibleItem("destinationRow_S"));
        click(visibleItems(visibleItem("destinationRow_S"), "linkCheck").value(0));
        QTRY_VERIFY(visibleItems(visibleItem("destinationRow_S"), "scriptButton").value(0)->isEnabled());
        click(visibleItems(visibleItem("destinationRow_S"), "scriptButton").value(0));
        QTRY_VERIFY(visibleItem("scriptFormTitle"));
        QCOMPARE(visibleItem("scriptFormTitle")->property("text").toString(), "Configure Link Script");
        QVariantMap merged = dialog()->property("scriptFormValues").toMap();
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            merged.insert(it.key(), it.value());
        dialog()->setProperty("scriptFormValues", merged);
        click(visibleItem("scriptFormSaveButton"));
        QTRY_VERIFY(visibleItem("scriptFormError"));
        QCOMPARE(visibleItem("scriptFormError")->property("text").toString(), error);
        shoot("script_form_error");
    }
};

QTEST_MAIN(TestTagLinksDialog)
#include "tst_tag_links_dialog.moc"
