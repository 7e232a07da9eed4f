// The wizard's network scan and its "Discovery Results" popup, loaded from the program's
// resources with a real view model. Most scans run through discovery stand-ins that never
// send a packet (their hosts, ports and services come from tables, and a gate holds a scan
// open while the test looks at it); one scan finds a broker in a network namespace made by
// the test and creates a connection from it. QF_SCREENSHOT_DIR, when set, receives PNGs.
#include <QQuickStyle>
#include <QScopeGuard>

#include "DiscoveryFakes.h"
#include "DiscoveryScanController.h"
#include "MosquittoBroker.h"
#include "ProtocolManager.h"
#include "QuickWindowFixture.h"
#include "TestNetworkNamespace.h"
#include "TestSupport.h"

// Lets the connect tests of the first hosts through and holds those of the others until
// released, so that a scan stops part-way through testing its candidate hosts.
class HeldConnectChecker : public ITcpConnectChecker
{
public:
    bool canConnect(const QString &host, quint16, qint32) override
    {
        if (host.section(u'.', 3).toInt() > lastFree) {
            held.release();
            gate.acquire();
            gate.release();
        }
        return false;
    }
    int lastFree = 7;
    QSemaphore held;
    QSemaphore gate;
};

class TestDiscoveryWizard : public QObject, public QuickWindowFixture
{
    Q_OBJECT
    QTemporaryDir dataHome;
    std::shared_ptr<FakeConnectChecker> alive;
    std::shared_ptr<GatedReachability> ports;

    QString text(const QString &name) const { return item(name)->property("text").toString(); }

    QObject *resultsPopup() const { return wizard()->findChild<QObject *>(QStringLiteral("discoveryResultsPopup")); }

    void openWizard()
    {
        click(item(QStringLiteral("addButton")));
        QVERIFY(wizard());
        QTRY_VERIFY(wizard()->property("opened").toBool());
    }

    void screenshot(const QString &name)
    {
        const QString dir = qEnvironmentVariable("QF_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QTest::qWait(200);
        QVERIFY(window->grabWindow().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
    }

    void useOfflineScan(const QStringList &subnets)
    {
        viewModel->discoveryScan()->setSubnetSource([subnets] { return subnets; });
        viewModel->discoveryScan()->setManagerFactory(
            [checker = alive, reachability = ports] { return makeOfflineManager(checker, reachability); });
        viewModel->discoveryScan()->ensureDiscoveryManager();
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
        alive = std::make_shared<FakeConnectChecker>();
        ports = std::make_shared<GatedReachability>();
        loadWindow();
        const QSize size = qEnvironmentVariableIsSet("QF_SMALL_WINDOW") ? QSize(600, 600) : QSize(1280, 800);
        window->setVisibility(QWindow::Windowed);
        QTest::qWait(50);
        window->resize(size);
        QTRY_COMPARE(window->size(), size);
    }

    void cleanup()
    {
        ports->gate.release(100);
        // The software scene graph frees the family pictures only while it keeps drawing:
        // leave the type step (the form step has no pictures) before the window goes.
        wizard()->setProperty("step", "form");
        for (int frame = 0; frame < 2; ++frame)
            waitForFrame(2000);
        unloadWindow();
    }

    // While a scan runs everything that would leave the type step is disabled and the
    // overlay shows the phrase and the percent; "Cancel Scan" ends it without a message.
    void progressAndCancel()
    {
        useOfflineScan({"203.0.113.0/30"});
        alive->alive = {"203.0.113.1"};
        ports->openPorts = {1883};
        ports->gatedPrefix = "203.0.113.1";
        openWizard();
        QVERIFY(!item("discoveryOverlay")->isVisible());
        QCOMPARE(item("discoveryModeBox")->property("currentText").toString(), QString("standard"));
        click(item("discoveryScanButton"));
        QVERIFY(QTest::qWaitFor([this] { return ports->entered.available() > 0; }, 20000));
        QTRY_VERIFY(item("discoveryOverlay")->isVisible());
        QTRY_COMPARE(text("discoveryPercent"), QString("90% complete"));
        QCOMPARE(text("discoveryPhrase"), QString("Reading mailbox labels on the street..."));
        for (const char *name : {"family_Industrial", "family_Iot", "discoveryScanButton", "discoveryModeBox",
                                 "wizardBackButton", "wizardCancelButton"})
            QVERIFY2(!item(name)->isEnabled(), name);
        screenshot("discovery-scan-running");

        click(item("discoveryCancelButton"));
        ports->gate.release(100);
        QTRY_VERIFY(!item("discoveryOverlay")->isVisible());
        QCOMPARE(text("discoveryPercent"), QString("100% complete"));
        QVERIFY(item("family_Iot")->isEnabled());
        QVERIFY(item("wizardCancelButton")->isEnabled());
        QVERIFY(!resultsPopup()->property("visible").toBool());
        QTest::qWait(100);
        QVERIFY(prompts->boxes.isEmpty());
    }

    // Closing the wizard with Escape during a scan cancels it.
    void closingCancelsTheScan()
    {
        useOfflineScan({"203.0.113.0/30"});
        alive->alive = {"203.0.113.1"};
        ports->gatedPrefix = "203.0.113.1";
        openWizard();
        QSignalSpy errors(viewModel.get(), &ViewModel::protocolDiscoveryError);
        click(item("discoveryScanButton"));
        QVERIFY(QTest::qWaitFor([this] { return ports->entered.available() > 0; }, 20000));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!wizard()->property("visible").toBool());
        ports->gate.release(100);
        QVERIFY(errors.wait(20000) || !errors.isEmpty());
        QCOMPARE(errors.first().first().toString(), QString("Discovery cancelled"));
        QVERIFY(prompts->boxes.isEmpty());
    }

    void errorIsShown()
    {
        useOfflineScan({});
        openWizard();
        click(item("discoveryScanButton"));
        QTRY_COMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, QString("Discovery"));
        QCOMPARE(prompts->boxes.first().informativeText, QString("No authorized local IPv4 subnet found."));
    }

    void noEndpoints()
    {
        useOfflineScan({"203.0.113.0/30"});
        openWizard();
        click(item("discoveryScanButton"));
        QTRY_VERIFY(resultsPopup()->property("opened").toBool());
        QVERIFY(item("discoveryNoResults")->isVisible());
        QCOMPARE(text("discoveryNoResults"), QString("No compatible protocol endpoints were found."));
        QVERIFY(!item("discoverySaveButton")->isEnabled());
        QVERIFY(item("discoverySummary")->isVisible());
        QVERIFY(text("discoverySummary")
                    .startsWith("Scanned 1 subnet(s) (standard mode, timeout 650 ms). "
                                "Found 0 device(s), 0 service(s), in "));
        QVERIFY(text("discoverySummary").endsWith(" ms. Candidate hosts: 2. Target ports: 14."));
        screenshot("discovery-no-results");
        click(item("discoveryCloseButton"));
        QTRY_VERIFY(!resultsPopup()->property("visible").toBool());
        QVERIFY(wizard()->property("visible").toBool());
    }

    // Only supported rows can be ticked; a ticked row needs a name; Save creates it.
    void namesRequiredThenSaved()
    {
        useOfflineScan({"203.0.113.0/30"});
        alive->alive = {"203.0.113.2"};
        ports->openPorts = {1883, 8883};
        openWizard();
        click(item("discoveryScanButton"));
        QTRY_VERIFY(resultsPopup()->property("opened").toBool());
        // The list makes its rows once it has been laid out.
        QTRY_VERIFY(item("discoveryRow_203.0.113.2|mqtt|1883") && item("discoveryRow_203.0.113.2|mqtt_tls|8883"));
        QQuickItem *broker = item("discoveryRow_203.0.113.2|mqtt|1883");
        QQuickItem *tls = item("discoveryRow_203.0.113.2|mqtt_tls|8883");
        QVERIFY(!itemsNamed(tls, "discoveryRowCheck").first()->isEnabled());
        QVERIFY(itemsNamed(broker, "discoveryRowCheck").first()->isEnabled());
        QCOMPARE(itemsNamed(broker, "discoveryRowName").first()->property("text").toString(), QString());

        QCOMPARE(text("discoverySelectAllButton"), QString("Select All"));
        click(item("discoverySelectAllButton"));
        QTRY_COMPARE(text("discoverySelectAllButton"), QString("Clear Selection"));
        QVERIFY(itemsNamed(broker, "discoveryRowCheck").first()->property("checked").toBool());
        QVERIFY(!itemsNamed(tls, "discoveryRowCheck").first()->property("checked").toBool());
        QVERIFY(!item("discoverySaveButton")->isEnabled());
        screenshot("discovery-results");

        typeInto(itemsNamed(broker, "discoveryRowName").first(), " Line broker ");
        QTRY_VERIFY(item("discoverySaveButton")->isEnabled());
        click(item("discoverySaveButton"));
        QTRY_COMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, QString("Discovery"));
        QCOMPARE(prompts->boxes.first().informativeText, QString("Created 1 protocol(s). Skipped 0."));
        QTRY_VERIFY(!resultsPopup()->property("visible").toBool());
        QTRY_VERIFY(!wizard()->property("visible").toBool());
        QVERIFY(viewModel->protocolManager()->ProtocolExists("Line broker"));
        QTRY_COMPARE(model->rowCount(), 1);
    }

    // From the wizard, a scan of a network namespace finds its broker, and the selected,
    // named row becomes a connection.
    void scanOfNamespace()
    {
        TestNetworkNamespace network;
        QString why;
        if (!network.create(&why))
            QF_SKIP(QStringLiteral("no test network namespace: ") + why);
        MosquittoBroker broker(1883);
        broker.runInNamespace(network.name(), QStringLiteral("0.0.0.0"));
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        viewModel->discoveryScan()->setSubnetSource([subnet = network.subnet()] { return QStringList{subnet}; });

        openWizard();
        click(item("discoveryScanButton"));
        QTRY_VERIFY_WITH_TIMEOUT(resultsPopup()->property("opened").toBool(), 60000);
        const QString id = network.peerAddress() + "|mqtt|1883";
        QTRY_VERIFY(item("discoveryRow_" + id));
        QQuickItem *row = item("discoveryRow_" + id);
        screenshot("discovery-namespace-results");
        // The list may still be settling after the popup opened: click until the box is ticked.
        QQuickItem *check = itemsNamed(row, "discoveryRowCheck").first();
        QVERIFY(QTest::qWaitFor([&] {
            if (!check->property("checked").toBool())
                click(check);
            return QTest::qWaitFor([&] { return check->property("checked").toBool(); }, 2000);
        }, 10000));
        typeInto(itemsNamed(row, "discoveryRowName").first(), "Namespace broker");
        QTRY_VERIFY(item("discoverySaveButton")->isEnabled());
        click(item("discoverySaveButton"));
        QTRY_COMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().informativeText, QString("Created 1 protocol(s). Skipped 0."));
        const auto created = viewModel->protocolManager()->Protocol("Namespace broker");
        QVERIFY(created);
        created->GetProperties().waitForFinished();
        QCOMPARE(created->GetProperties().result().customData.value("Ip").toString(), network.peerAddress());
    }

    // While the candidate hosts are tested the percent and the phrase follow the hosts done
    // (7 of the 14 hosts of a /28), and the busy indicator shows on the overlay.
    void progressFollowsHostsProbed_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280x800") << QSize(1280, 800);
        QTest::newRow("600x600") << QSize(600, 600);
    }

    void progressFollowsHostsProbed()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        auto held = std::make_shared<HeldConnectChecker>();
        // A failed check must not leave the scan's threads held.
        const auto release = qScopeGuard([held] { held->gate.release(1000); });
        viewModel->discoveryScan()->setSubnetSource([] { return QStringList{"203.0.113.0/28"}; });
        viewModel->discoveryScan()->setManagerFactory(
            [held, reachability = ports] { return makeOfflineManager(held, reachability); });
        viewModel->discoveryScan()->ensureDiscoveryManager();
        openWizard();
        click(item("discoveryScanButton"));
        QTRY_COMPARE_WITH_TIMEOUT(text("discoveryPercent"), QString("37% complete"), 20000);
        QCOMPARE(text("discoveryPhrase"), QString("Knocking on neighborhood doors...\nStep 1 of 2: 7 of 14 hosts probed"));
        settle();
        verifyShownWhole(item("discoveryPhrase"), "discoveryPhrase");
        verifyShownWhole(item("discoveryPercent"), "discoveryPercent");
        QVERIFY(item("discoveryBusy")->isVisible());
        verifyApart(item("discoveryBusy"), item("discoveryPhrase"), "discoveryBusy");
        shoot("scan_hosts_probed");
        held->gate.release(1000);
        QTRY_VERIFY_WITH_TIMEOUT(resultsPopup()->property("opened").toBool(), 20000);
    }
};

QTEST_MAIN(TestDiscoveryWizard)
#include "tst_discovery_wizard.moc"
