// The view model's network scan without any network: the subnets come from a seam and the
// discovery manager is built from stand-ins that answer from tables, so the scan's state
// machine, its progress, diagnostics and result rows, and the creation of connections from
// selected rows are checked exactly. The pure rules are table-tested.
#include <QSignalSpy>
#include <QtTest>

#include "DiscoveryFakes.h"
#include "DiscoveryResultRows.h"
#include "DiscoveryScanController.h"
#include "DiscoverySelectionSaver.h"
#include "FakeUserPrompts.h"
#include "LocalSubnets.h"
#include "ProtocolDetector.h"
#include "ProtocolDiscoveryManager.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "ProtocolRegistry.h"
#include "TestProtocol.h"
#include "TestSupport.h"
#include "ViewModel.h"

namespace {

using Entry = LocalSubnets::InterfaceEntry;

// The defaults describe an interface that is up, running and not loopback. Each pair is an address
// and its netmask, both parsed by QHostAddress.
Entry interfaceEntry(const QList<QPair<QString, QString>> &addresses, bool up = true, bool running = true,
                     bool loopback = false)
{
    Entry entry{up, running, loopback, {}};
    for (const auto &[address, netmask] : addresses)
        entry.addresses.append({QHostAddress(address), QHostAddress(netmask)});
    return entry;
}

// Port inference over TCP with a default confidence of 0.75. Its details text "why" shows up as
// the row's details.
DetectedService service(quint16 port, const QString &name, double confidence = 0.75)
{
    return DetectedService{port, TransportTcp, name, confidence, DetectionPortInference, QStringLiteral("why")};
}

// Every code but REST_API_CLIENT's, so that one mapped type cannot be created.
void registerTypesButRest()
{
    // The code of a name is its position plus one: MODBUS_TCP_CLIENT is 2, MQTT is 5,
    // OPC_UA_CLIENT is 8. The nullptr leaves code 9 unregistered.
    static const char *const names[] = {"MODBUS_TCP_SERVER", "MODBUS_TCP_CLIENT", "MODBUS_RTU_CLIENT",
                                        "MODBUS_RTU_SERVER", "MQTT", "SOCKET_TCP_IP", "SERIAL", "OPC_UA_CLIENT",
                                        nullptr, "SQL_DATABASE", "OPC_UA_SERVER"};
    ProtocolType code = 1;
    for (const char *name : names) {
        if (name)
            ProtocolIf::RegisterProtocol(QString::fromLatin1(name), code,
                                         [](const ProtocolData &data, QObject *parent) -> ProtocolIf * {
                                             return new TestProtocol(data, parent);
                                         });
        // Incremented for the nullptr slot too, so SQL_DATABASE and OPC_UA_SERVER keep codes 10
        // and 11.
        ++code;
    }
}

} // namespace

// Needed so QTest::addColumn can hold a list of interface entries in localSubnets_data.
Q_DECLARE_METATYPE(QList<LocalSubnets::InterfaceEntry>)

class TestDiscoveryScan : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    std::unique_ptr<ProtocolModel> model;
    std::unique_ptr<ViewModel> viewModel;
    // Points into the FakeUserPrompts that the view model owns. It is valid only until viewModel
    // is reset.
    FakeUserPrompts *prompts = nullptr;
    // Shared with the manager factory, so a test sets live hosts and open ports after init and the
    // running scan sees them.
    std::shared_ptr<FakeConnectChecker> alive;
    std::shared_ptr<GatedReachability> ports;

    DiscoveryScanController *scan() const { return viewModel->discoveryScan(); }

    void useSubnets(const QStringList &subnets)
    {
        // The list is copied into the lambda, so a caller's temporary can go away.
        scan()->setSubnetSource([subnets] { return subnets; });
    }

    ProtocolData dataOf(const QString &name) const
    {
        const auto protocol = viewModel->protocolManager()->Protocol(name);
        // Blocks on the properties future. An unknown name gives a default ProtocolData.
        return protocol ? TestSupport::await(protocol->GetProperties()) : ProtocolData();
    }

    // Runs a scan and waits for its end; the spies record everything it emitted.
    struct Spies
    {
        // Spies are attached at construction, so a Spies must exist before the scan starts or
        // early emissions are lost.
        explicit Spies(ViewModel *vm)
            : running(vm, &ViewModel::protocolDiscoveryRunningChanged)
            , progress(vm, &ViewModel::protocolDiscoveryProgressChanged)
            , results(vm, &ViewModel::protocolDiscoveryResultsReady)
            , errors(vm, &ViewModel::protocolDiscoveryError)
        {
        }
        // A scan ends with either one results or one error signal; true if either arrived within
        // 20 s.
        bool waitForEnd() { return QTest::qWaitFor([this] { return results.size() + errors.size() > 0; }, 20000); }
        QSignalSpy running, progress, results, errors;
    };

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        registerTypesButRest();
    }

    void init()
    {
        model = std::make_unique<ProtocolModel>();
        auto fake = std::make_unique<FakeUserPrompts>();
        prompts = fake.get();
        viewModel = std::make_unique<ViewModel>(model.get(), nullptr, QString(), std::move(fake));
        QVERIFY(scan()->manager());
        alive = std::make_shared<FakeConnectChecker>();
        ports = std::make_shared<GatedReachability>();
        scan()->setManagerFactory(
            [checker = alive, reachability = ports] { return makeOfflineManager(checker, reachability); });
        scan()->ensureDiscoveryManager();
    }

    void cleanup()
    {
        // Frees any probe still blocked on the gate, for example after a failed check in
        // cancelDuringSecondSubnet, before the view model is torn down.
        ports->gate.release(100);
        viewModel.reset();
        model.reset();
    }

    // ---- pure rules ----------------------------------------------------------------

    void localSubnets_data()
    {
        QTest::addColumn<QList<Entry>>("interfaces");
        QTest::addColumn<QStringList>("subnets");
        // Loopback interfaces give no subnet even when up and running.
        QTest::newRow("loopback only") << QList<Entry>{interfaceEntry({{"127.0.0.1", "255.0.0.0"}}, true, true, true)}
                                       << QStringList{};
        QTest::newRow("prefix 32") << QList<Entry>{interfaceEntry({{"10.1.2.3", "255.255.255.255"}})} << QStringList{};
        QTest::newRow("prefix 30") << QList<Entry>{interfaceEntry({{"10.1.2.3", "255.255.255.252"}})}
                                   << QStringList{"10.1.2.0/30"};
        QTest::newRow("prefix 31") << QList<Entry>{interfaceEntry({{"10.1.2.3", "255.255.255.254"}})} << QStringList{};
        QTest::newRow("same /24 twice")
            << QList<Entry>{interfaceEntry({{"192.168.1.5", "255.255.255.0"}}),
                            interfaceEntry({{"192.168.1.77", "255.255.255.0"}})}
            << QStringList{"192.168.1.0/24"};
        QTest::newRow("down, not running, IPv6, zero mask")
            << QList<Entry>{interfaceEntry({{"10.0.0.1", "255.0.0.0"}}, false, true),
                            interfaceEntry({{"10.0.0.2", "255.0.0.0"}}, true, false),
                            interfaceEntry({{"fe80::1", "ffff:ffff:ffff:ffff::"}, {"172.16.4.1", "0.0.0.0"}}),
                            interfaceEntry({{"172.16.4.1", "255.255.240.0"}, {"10.9.8.7", "255.0.0.0"}})}
            << QStringList{"172.16.0.0/20", "10.0.0.0/8"};
    }

    void localSubnets()
    {
        QFETCH(QList<Entry>, interfaces);
        QFETCH(QStringList, subnets);
        QCOMPARE(LocalSubnets::fromInterfaces(interfaces), subnets);
    }

    void modes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("normalized");
        QTest::addColumn<int>("scanMode");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("concurrency");
        QTest::addColumn<bool>("probes");
        // Modes are trimmed and lowercased, and an empty mode becomes "safe". An unknown mode
        // keeps its name but gets the safe settings: scan mode 0, 450 ms, 12 requests and no
        // probes.
        QTest::newRow("deep in capitals with blanks") << " DEEP " << "deep" << 2 << 900 << 28 << true;
        QTest::newRow("Deep") << "Deep" << "deep" << 2 << 900 << 28 << true;
        QTest::newRow("standard") << "standard" << "standard" << 1 << 650 << 20 << true;
        QTest::newRow("empty is safe") << "" << "safe" << 0 << 450 << 12 << false;
        QTest::newRow("turbo runs as safe") << "turbo" << "turbo" << 0 << 450 << 12 << false;
    }

    void modes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, normalized);
        QCOMPARE(DiscoveryScanController::normalizedMode(mode), normalized);
        const DiscoveryConfig config = DiscoveryScanController::makeDiscoveryConfig("10.0.0.0/24", normalized);
        QCOMPARE(config.subnetRange, QString("10.0.0.0/24"));
        QTEST(config.scanMode, "scanMode");
        QTEST(config.timeoutMs, "timeout");
        QTEST(config.maxConcurrentRequests, "concurrency");
        QTEST(config.activeProbes, "probes");
        QCOMPARE(config.protocols, (QStringList{"modbus_tcp", "mqtt", "mqtt_tls", "opc_ua", "http", "modbus_tcp_tls"}));
    }

    // The count of probed hosts is said as the first of a subnet's two steps, and of which
    // subnet, so that it agrees with the percent over the whole scan beside it.
    void phrases_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("subnet");
        QTest::addColumn<int>("subnets");
        QTest::addColumn<QString>("phrase");
        // The step text is matched regardless of case and surrounding blanks, and any unmatched
        // step gets the breadcrumbs phrase.
        QTest::newRow("starting") << "starting" << 1 << 1 << "Rolling out the radar cart...";
        QTest::newRow("discovering") << " Discovering devices" << 1 << 1 << "Knocking on neighborhood doors...";
        QTest::newRow("scanning") << "scanning 10.0.0.5" << 2 << 2 << "Reading mailbox labels on the street...";
        QTest::newRow("completed") << "COMPLETED" << 1 << 1 << "Treasure map complete.";
        QTest::newRow("no devices") << "no devices found" << 1 << 1 << "Quiet street today. No devices waved back.";
        QTest::newRow("other") << "thinking" << 1 << 1 << "Following breadcrumbs through the network...";
        // A host count adds a second line. With one subnet it reads "Step 1 of 2", and with
        // several it is prefixed by the subnet's place, as in "Subnet 2 of 3".
        QTest::newRow("hosts probed, one subnet")
            << "discovering devices: 221 of 254 hosts probed" << 1 << 1
            << "Knocking on neighborhood doors...\nStep 1 of 2: 221 of 254 hosts probed";
        QTest::newRow("hosts probed, second of three subnets")
            << "discovering devices: 12 of 254 hosts probed" << 2 << 3
            << "Knocking on neighborhood doors...\nSubnet 2 of 3, step 1 of 2: 12 of 254 hosts probed";
    }

    void phrases()
    {
        QFETCH(QString, step);
        QFETCH(int, subnet);
        QFETCH(int, subnets);
        QTEST(DiscoveryScanController::discoveryPhrase(step, subnet, subnets), "phrase");
    }

    void overallPercent_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("subnets");
        QTest::addColumn<int>("pending");
        QTest::addColumn<int>("overall");
        // The rows agree with overall = (finished × 100 + percent) / subnets rounded down, where
        // finished = subnets − pending − 1. Example: second of three at 43 gives (100 + 43) / 3 =
        // 47.
        QTest::newRow("one subnet unchanged") << 43 << 1 << 0 << 43;
        QTest::newRow("second of three") << 43 << 3 << 1 << 47;
        QTest::newRow("first of two at 15") << 15 << 2 << 1 << 7;
        QTest::newRow("last of two at 100") << 100 << 2 << 0 << 100;
        // With pending 5 of 2, finished would be negative and is held at 0: 50 / 2 = 25.
        QTest::newRow("pending above count clamps") << 50 << 2 << 5 << 25;
    }

    void overallPercent()
    {
        QFETCH(int, percent);
        QFETCH(int, subnets);
        QFETCH(int, pending);
        QTEST(DiscoveryScanController::discoveryProgressPercent(percent, subnets, pending), "overall");
    }

    void resultRows()
    {
        // Only the Modbus service of this device gives a row. The https, unknown and blank-named
        // services give none.
        DiscoveredDevice plc{"192.168.1.20", {}, "aa:bb", {}, {service(502, "modbus_tcp"), service(443, "https"),
                                                             service(9999, "unknown"), service(1, " ")}};
        // " MQTT " on 1883 repeats mqtt on 1883 once trimmed and lowercased, so the broker gives
        // three rows, not four.
        DiscoveredDevice broker{"192.168.1.5", {}, {}, {},
                                {service(1883, "mqtt"), service(1883, " MQTT "), service(8883, "mqtt_tls"),
                                 service(80, "http", 0.65)}};
        const QVariantList rows = DiscoveryResultRows::discoveryResultRows({plc, broker});
        // Rows follow device order and then service order; the two dropped names and the one
        // repeat leave four of eight services.
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows.at(0).toMap(),
                 (QVariantMap{{"id", "192.168.1.20|modbus_tcp|502"}, {"ipAddress", "192.168.1.20"}, {"hostname", ""},
                              {"port", 502}, {"protocolName", "modbus_tcp"}, {"protocolType", "MODBUS_TCP_CLIENT"},
                              {"supported", true}, {"connectionType", "Industrial"}, {"confidence", 0.75},
                              {"details", "why"}, {"suggestedName", "modbus-tcp-client-192-168-1-20-502"}}));
        const QVariantMap mqtt = rows.at(1).toMap();
        QCOMPARE(mqtt.value("id"), QVariant("192.168.1.5|mqtt|1883"));
        QCOMPARE(mqtt.value("connectionType"), QVariant("Iot"));
        QCOMPARE(mqtt.value("supported"), QVariant(true));
        const QVariantMap tls = rows.at(2).toMap();
        // mqtt_tls maps to no protocol type, so its suggested name falls back to the service name
        // with dashes.
        QCOMPARE(tls.value("protocolType"), QVariant(""));
        QCOMPARE(tls.value("connectionType"), QVariant(""));
        QCOMPARE(tls.value("supported"), QVariant(false));
        QCOMPARE(tls.value("suggestedName"), QVariant("mqtt-tls-192-168-1-5-8883"));
        // REST is not registered in this test: the row stays, but cannot be created.
        const QVariantMap http = rows.at(3).toMap();
        QCOMPARE(http.value("protocolType"), QVariant("REST_API_CLIENT"));
        QCOMPARE(http.value("connectionType"), QVariant("Undefined"));
        QCOMPARE(http.value("supported"), QVariant(false));
    }

    // ---- a scan through the view model ---------------------------------------------

    void noSubnetOnlyReportsAnError()
    {
        useSubnets({});
        // With no subnet the controller reports no authorized subnets either.
        QVERIFY(viewModel->getAuthorizedLocalSubnets().isEmpty());
        Spies spies(viewModel.get());
        viewModel->startProtocolDiscoveryScan();
        // The error arrives during the start call itself, with no wait. The running flag never
        // changes and no diagnostics are kept.
        QCOMPARE(spies.errors.size(), 1);
        QCOMPARE(spies.errors.first().first().toString(), QString("No authorized local IPv4 subnet found."));
        QCOMPARE(spies.running.size(), 0);
        QVERIFY(!viewModel->isProtocolDiscoveryRunning());
        QVERIFY(viewModel->getLastProtocolDiscoveryDiagnostics().isEmpty());
    }

    // Two subnets with one live host each: progress over both, rows of both, diagnostics.
    void twoSubnetsDeliverRowsAndDiagnostics()
    {
        // Each /30 has two host addresses, .1 and .2 then .5 and .6, and one of each pair answers.
        useSubnets({"203.0.113.0/30", "203.0.113.4/30"});
        alive->alive = {"203.0.113.1", "203.0.113.6"};
        // Every live host answers on both ports, so each subnet gives two rows.
        ports->openPorts = {502, 1883};
        Spies spies(viewModel.get());
        viewModel->startProtocolDiscoveryScan("standard");
        QVERIFY(viewModel->isProtocolDiscoveryRunning());
        viewModel->startProtocolDiscoveryScan("deep"); // ignored while running
        QVERIFY(spies.waitForEnd());
        QCOMPARE(spies.errors.size(), 0);
        QCOMPARE(spies.running.size(), 2);
        QCOMPARE(spies.running.at(0).first().toBool(), true);
        QCOMPARE(spies.running.at(1).first().toBool(), false);
        // The second subnet's values are the first's plus 50 (0→50, 45→95, 50→100), because each
        // subnet fills half of the overall percent.
        QList<int> percents;
        for (const QList<QVariant> &step : std::as_const(spies.progress))
            percents << step.first().toInt();
        // Per subnet: start, hosts tested (1 of 2, 2 of 2), the live host's ports, the end.
        QCOMPARE(percents, (QList<int>{0, 0, 7, 18, 30, 45, 50, 50, 57, 68, 80, 95, 100}));
        QCOMPARE(spies.progress.last().at(1).toString(), QString("Treasure map complete."));
        // The host counts say which subnet's first step they count.
        QStringList counts;
        for (const QList<QVariant> &step : std::as_const(spies.progress)) {
            if (step.at(1).toString().contains("hosts probed"))
                counts << step.at(1).toString().section(u'\n', 1);
        }
        // Each /30 has two hosts, so each subnet reports 1 of 2 and then 2 of 2.
        QCOMPARE(counts, (QStringList{"Subnet 1 of 2, step 1 of 2: 1 of 2 hosts probed",
                                      "Subnet 1 of 2, step 1 of 2: 2 of 2 hosts probed",
                                      "Subnet 2 of 2, step 1 of 2: 1 of 2 hosts probed",
                                      "Subnet 2 of 2, step 1 of 2: 2 of 2 hosts probed"}));

        const QVariantList rows = spies.results.first().first().toList();
        QStringList ids;
        for (const QVariant &row : rows)
            ids << row.toMap().value("id").toString();
        // Rows keep subnet order and, within a host, port order.
        QCOMPARE(ids, (QStringList{"203.0.113.1|modbus_tcp|502", "203.0.113.1|mqtt|1883",
                                   "203.0.113.6|modbus_tcp|502", "203.0.113.6|mqtt|1883"}));

        const QVariantMap d = viewModel->getLastProtocolDiscoveryDiagnostics();
        QCOMPARE(d.value("subnets").toStringList(), (QStringList{"203.0.113.0/30", "203.0.113.4/30"}));
        QCOMPARE(d.value("subnetsCount"), QVariant(qint64(2)));
        QCOMPARE(d.value("scanMode"), QVariant("standard"));
        QCOMPARE(d.value("targetPorts"), QVariant(qint64(14)));
        QCOMPARE(d.value("timeoutMs"), QVariant(650));
        QCOMPARE(d.value("maxConcurrentRequests"), QVariant(20));
        // Two host addresses from each of the two /30s.
        QCOMPARE(d.value("candidateHosts"), QVariant(4));
        QCOMPARE(d.value("currentSubnet"), QVariant("203.0.113.4/30"));
        QCOMPARE(d.value("devicesFound"), QVariant(qint64(2)));
        QCOMPARE(d.value("servicesFound"), QVariant(4));
        QVERIFY(d.value("durationMs").toLongLong() >= 0);
        QVERIFY(!d.contains("error"));
        QVERIFY(!d.contains("subnetErrors"));
    }

    void refusedSubnets_data()
    {
        QTest::addColumn<QStringList>("subnets");
        QTest::addColumn<QStringList>("aliveHosts");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("errorKey");
        QTest::addColumn<int>("subnetErrors");
        const QString refused = "Invalid discovery config: subnetRange must be IPv4 CIDR, for example 192.168.1.0/24";
        // 300 is not a valid octet, so the middle subnet is refused while the other two are
        // scanned and give one row each.
        QTest::newRow("middle of three refused")
            << QStringList{"203.0.113.0/30", "203.0.113.300/30", "203.0.113.8/30"}
            << QStringList{"203.0.113.1", "203.0.113.9"} << 2 << QString() << QString() << 1;
        // If the last subnet is refused after rows were found, the rows are still delivered, but
        // the diagnostics' error carries the refusal.
        QTest::newRow("last refused after rows")
            << QStringList{"203.0.113.0/30", "bad"} << QStringList{"203.0.113.1"} << 1 << QString() << refused << 1;
        // rows −1 marks a case where no results are expected; the refusal of the only subnet comes
        // back as the error signal.
        QTest::newRow("only subnet refused") << QStringList{"bad"} << QStringList{} << -1 << refused << refused << 1;
    }

    void refusedSubnets()
    {
        QFETCH(QStringList, subnets);
        QFETCH(QStringList, aliveHosts);
        QFETCH(int, rows);
        QFETCH(QString, error);
        QFETCH(QString, errorKey);
        useSubnets(subnets);
        alive->alive = QSet<QString>(aliveHosts.begin(), aliveHosts.end());
        ports->openPorts = {1883};
        Spies spies(viewModel.get());
        viewModel->startProtocolDiscoveryScan("safe");
        QVERIFY(spies.waitForEnd());
        // Port 1883 alone is open, so each live host gives exactly one row.
        if (rows >= 0) {
            QCOMPARE(spies.errors.size(), 0);
            QCOMPARE(spies.results.first().first().toList().size(), rows);
        } else {
            QCOMPARE(spies.results.size(), 0);
            QCOMPARE(spies.errors.first().first().toString(), error);
        }
        const QVariantMap d = viewModel->getLastProtocolDiscoveryDiagnostics();
        // Each refused subnet adds one entry to subnetErrors.
        QTEST(int(d.value("subnetErrors").toList().size()), "subnetErrors");
        QCOMPARE(d.value("error").toString(), errorKey);
        QVERIFY(d.contains("durationMs"));
        QCOMPARE(spies.running.last().first().toBool(), false);
    }

    // Cancelling while the second subnet is scanned drops the first subnet's devices.
    void cancelDuringSecondSubnet()
    {
        useSubnets({"203.0.113.0/30", "203.0.113.4/30"});
        alive->alive = {"203.0.113.1", "203.0.113.5"};
        ports->openPorts = {1883};
        ports->gatedPrefix = "203.0.113.5";
        Spies spies(viewModel.get());
        viewModel->startProtocolDiscoveryScan("safe");
        // entered gains a permit when a probe reaches the gate, so the cancel lands while the
        // second subnet is scanned.
        QVERIFY(QTest::qWaitFor([this] { return ports->entered.available() > 0; }, 20000));
        viewModel->cancelProtocolDiscoveryScan();
        // Releasing the gate lets the blocked probes return so the cancelled scan can finish.
        ports->gate.release(100);
        QVERIFY(spies.waitForEnd());
        // The device found in the first subnet is not reported: a cancel gives only the error and
        // no results.
        QCOMPARE(spies.results.size(), 0);
        QCOMPARE(spies.errors.size(), 1);
        QCOMPARE(spies.errors.first().first().toString(), QString("Discovery cancelled"));
        QCOMPARE(spies.running.last().first().toBool(), false);
        const QVariantMap d = viewModel->getLastProtocolDiscoveryDiagnostics();
        QCOMPARE(d.value("error"), QVariant("Discovery cancelled"));
        QVERIFY(d.contains("durationMs"));
        QVERIFY(!d.contains("devicesFound"));

        // The next scan starts afresh.
        ports->gatedPrefix.clear();
        // With the gate prefix cleared nothing blocks. Hosts .1 and .5 each give one 1883 row, for
        // two rows.
        Spies again(viewModel.get());
        viewModel->startProtocolDiscoveryScan("safe");
        QVERIFY(again.waitForEnd());
        QCOMPARE(again.results.first().first().toList().size(), 2);
    }

    // ---- selected rows to connections ----------------------------------------------

    void selectionsCreateConnections()
    {
        // Plant and Plant-2 already exist, so the selection named Plant is saved as Plant-3.
        viewModel->addNewProtocol("MQTT", {{"name", "Plant"}, {"Ip", "198.51.100.1"}, {"Port", 1883}});
        viewModel->addNewProtocol("MQTT", {{"name", "Plant-2"}, {"Ip", "198.51.100.1"}, {"Port", 1883}});
        const auto row = [](const QString &address, int port, const QString &type, const QString &name,
                            const QString &service = QString()) {
            return QVariantMap{{"ipAddress", address}, {"port", port}, {"protocolType", type},
                               {"protocolName", service}, {"suggestedName", name}};
        };
        // With no type, the trimmed service name " MQTT " supplies the type and the name is
        // trimmed to "Broker". Port 0, an empty name, an empty address and an unmapped service are
        // all skipped.
        const QVariantList selections{
            row("192.168.1.5", 1883, "", " Broker ", " MQTT "),
            row("192.168.1.6", 1883, "MQTT", "Plant"),
            row("10.0.0.7", 4840, "OPC_UA_CLIENT", "Ua"),
            row("10.0.0.8", 502, "MODBUS_TCP_CLIENT", "Plc"),
            row("10.0.0.9", 0, "MQTT", "NoPort"),
            row("10.0.0.9", 1883, "MQTT", ""),
            row("", 1883, "MQTT", "NoAddress"),
            row("10.0.0.10", 9600, "MODBUS_RTU_CLIENT", "Rtu"),
            row("10.0.0.11", 80, "REST_API_CLIENT", "Rest"),
            row("10.0.0.12", 1883, "", "Nothing", "mqtt_tls"),
        };
        const QVariantMap answer = viewModel->saveProtocolDiscoverySelections(selections);
        // Broker, Plant-3, Ua and Plc are created. The other six rows are skipped.
        QCOMPARE(answer.value("created"), QVariant(4));
        QCOMPARE(answer.value("skipped"), QVariant(6));
        QCOMPARE(answer.value("ok"), QVariant(false));
        const QVariantList errors = answer.value("errors").toList();
        // Only the RTU and REST rows add errors; the four rows skipped for missing fields or an
        // unmapped service add none.
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors.at(0).toMap(), (QVariantMap{{"ipAddress", "10.0.0.10"}, {"port", 9600},
                                                    {"protocolType", "MODBUS_RTU_CLIENT"},
                                                    {"message", "Unsupported protocol mapping."}}));
        QCOMPARE(errors.at(1).toMap().value("protocolType"), QVariant("REST_API_CLIENT"));
        QVERIFY(!errors.at(1).toMap().value("message").toString().isEmpty());
        // One message box is shown during the save, with "Unknown protocol type." as its
        // informative text.
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().informativeText, QString("Unknown protocol type."));

        const ProtocolData broker = dataOf("Broker");
        // Code 5 is MQTT in the order registerTypesButRest uses, and the connection's id is its
        // name.
        QCOMPARE(broker.type, ProtocolType(5));
        QCOMPARE(broker.customData.value("Ip"), QVariant("192.168.1.5"));
        QCOMPARE(broker.customData.value("Port").toInt(), 1883);
        QCOMPARE(broker.customData.value("id").toString(), QString("Broker"));
        const ProtocolData plant = dataOf("Plant-3");
        QCOMPARE(plant.customData.value("id").toString(), QString("Plant-3"));
        const ProtocolData ua = dataOf("Ua");
        QCOMPARE(ua.type, ProtocolType(8));
        // For OPC UA the address becomes an opc.tcp URL with the port, no security and anonymous
        // login.
        QCOMPARE(ua.customData.value("Ip"), QVariant("opc.tcp://10.0.0.7:4840"));
        QCOMPARE(ua.customData.value("SecurityPolicy"), QVariant("None"));
        QCOMPARE(ua.customData.value("SecurityMode"), QVariant("None"));
        QCOMPARE(ua.customData.value("AuthType"), QVariant("Anonymous"));
        QCOMPARE(ua.customData.value("Timeout").toInt(), 60000);
        const ProtocolData plc = dataOf("Plc");
        QCOMPARE(plc.type, ProtocolType(2));
        QCOMPARE(plc.customData.value("Port").toInt(), 502);
        // Code 2 is MODBUS_TCP_CLIENT. Created connections start with no tags and stay
        // Disconnected until their status is changed.
        QCOMPARE(plc.customData.value("id").toString(), QString("1"));
        QCOMPARE(plc.customData.value("PollingTime").toInt(), 1000);
        QVERIFY(plc.tags.isEmpty());
        QCOMPARE(plc.status, ConnectionState::Disconnected);
    }

    void emptySelection()
    {
        // No selections is reported as success with zero counts and an empty error list.
        QCOMPARE(viewModel->saveProtocolDiscoverySelections({}),
                 (QVariantMap{{"ok", true}, {"created", 0}, {"skipped", 0}, {"errors", QVariantList{}}}));
    }

    void restBaseUrl_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("url");
        // Only port 443 gives an https base URL; every other port gives http.
        QTest::newRow("443") << 443 << "https://10.0.0.3:443";
        QTest::newRow("80") << 80 << "http://10.0.0.3:80";
        QTest::newRow("8080") << 8080 << "http://10.0.0.3:8080";
    }

    void restBaseUrl()
    {
        QFETCH(int, port);
        const QVariantMap config =
            DiscoverySelectionSaver::defaultConfigForDiscoveredProtocol("REST_API_CLIENT", "10.0.0.3", port, "R");
        QTEST(config.value("Ip").toString(), "url");
        QCOMPARE(config.value("AuthEndpoint"), QVariant("/signin/email-password"));
        QCOMPARE(config.value("RefreshEndpoint"), QVariant("/token"));
        // A type without a discovery default, such as SERIAL, gives an empty config.
        QVERIFY(DiscoverySelectionSaver::defaultConfigForDiscoveredProtocol("SERIAL", "10.0.0.3", port, "R").isEmpty());
    }
};

QTEST_MAIN(TestDiscoveryScan)
#include "tst_discovery_scan.moc"
