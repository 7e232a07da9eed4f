// Pure parts of protocol discovery: records and their JSON form, subnet parsing and
// candidate enumeration, the neighbour-table text, probe request bytes and reply
// judgement, the signature table, the detector, the scanners and the manager's job driven
// through stand-ins that touch no network.
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>
#include <cmath>

#include "DiscoveryFakes.h"
#include "HttpProbe.h"
#include "Ipv4Cidr.h"
#include "ModbusTcpProbe.h"
#include "MqttProbe.h"
#include "NeighborTable.h"
#include "OpcUaProbe.h"
#include "ProtocolDiscoveryManager.h"
#include "TestSupport.h"

using ProbePtr = std::shared_ptr<IProtocolProbe>;

// Each private slot is one test. A slot ending in _data fills the rows for the slot of the same
// name, and QtTest runs that slot once per row.
class TestDiscoveryUnits : public QObject
{
    Q_OBJECT
private slots:
    void deviceJson();
    void enumNames_data();
    void enumNames();

    void candidateHosts_data();
    void candidateHosts();
    void subnetMembership_data();
    void subnetMembership();
    void connectTimeout_data();
    void connectTimeout();

    void neighborTableText_data();
    void neighborTableText();
    void neighborTableOfThisMachine();
    void neighborDevicesKeepOnlyTheSubnet();
    void discoverSkipsKnownAndHonoursCancel();

    void requestBytes_data();
    void requestBytes();
    void replyJudgement_data();
    void replyJudgement();

    void registryDefaults();
    void registryReplacementAndClamping();

    void detectorClassification_data();
    void detectorClassification();
    void detectorProbeFolding_data();
    void detectorProbeFolding();

    void portScannerOrderAndCancel();

    void configValidation_data();
    void configValidation();
    void portTargets_data();
    void portTargets();
    void jobSignalsInOrder();
    void jobRefusalAndCancel();
};

// ---- records ------------------------------------------------------------------------

void TestDiscoveryUnits::deviceJson()
{
    // A default device with only an address still serialises all five keys, sorted as QJsonObject
    // lists them. Empty strings and an empty services array appear in place of omitted or null
    // values.
    DiscoveredDevice device;
    device.ipAddress = QStringLiteral("10.0.0.5");
    QJsonObject json = device.toJson();
    QCOMPARE(json.keys(), (QStringList{"hostname", "ipAddress", "macAddress", "services", "vendor"}));
    QVERIFY(json.value("hostname").isString() && json.value("vendor").isString() && json.value("macAddress").isString());
    QVERIFY(json.value("services").isArray() && json.value("services").toArray().isEmpty());

    // Fields in order: port, transport, protocol name, confidence, detection method, details.
    // Transport 2 and method 7 exercise the name fallbacks checked below.
    DetectedService service{65535, 2, QStringLiteral("mqtt"), 0.95, 7, QStringLiteral("why")};
    device.services << service;
    // Changing the copy's service must leave the original at 65535, so the copy shares no service
    // data with it.
    DiscoveredDevice copy = device;
    copy.services[0].port = 1;
    QCOMPARE(device.services.at(0).port, quint16(65535));

    const QJsonObject s = device.toJson().value("services").toArray().at(0).toObject();
    // The largest port survives the JSON round trip as 65535, neither wrapped nor negative.
    QCOMPARE(s.value("port").toVariant().toInt(), 65535);
    QCOMPARE(s.value("transport").toString(), QStringLiteral("udp"));
    QVERIFY(s.value("confidence").isDouble());
    QCOMPARE(s.value("confidence").toDouble(), 0.95);
    QCOMPARE(s.value("detectionMethod").toString(), QStringLiteral("unknown"));
    // Six keys in all: the four asserted above and two more.
    QCOMPARE(s.keys().size(), 6);

    // With no devices the document is an object with one key, devices, holding an array.
    const QJsonDocument doc = ProtocolDiscoveryManager::resultsToJson({});
    QVERIFY(doc.object().value("devices").isArray());
    QCOMPARE(doc.object().size(), 1);
}

void TestDiscoveryUnits::enumNames_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("method");
    // transportName maps 0 to tcp and every other value here, -1 included, to udp.
    // detectionMethodName names 0 to 3 and falls back to unknown.
    QTest::newRow("0") << 0 << "tcp" << "port_inference";
    QTest::newRow("1") << 1 << "udp" << "banner";
    QTest::newRow("2") << 2 << "udp" << "active_probe";
    QTest::newRow("3") << 3 << "udp" << "passive_observation";
    QTest::newRow("-1") << -1 << "udp" << "unknown";
}

void TestDiscoveryUnits::enumNames()
{
    QFETCH(int, value);
    QTEST(transportName(value), "transport");
    QTEST(detectionMethodName(value), "method");
}

// ---- subnets --------------------------------------------------------------------------

void TestDiscoveryUnits::candidateHosts_data()
{
    // Each row gives the range, the scan mode, the expected count and the first and last
    // addresses; an empty head or tail asserts nothing at that end.
    QTest::addColumn<QString>("subnet");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("head");
    QTest::addColumn<QStringList>("tail");
    // A whole /24 in safe mode and a whole /22 in standard mode come back in full: every host
    // between network and broadcast, so a /24 gives 256 minus 2, which is 254.
    QTest::newRow("/24 safe") << "192.168.1.0/24" << 0 << 254 << QStringList{"192.168.1.1", "192.168.1.2"}
                              << QStringList{"192.168.1.253", "192.168.1.254"};
    QTest::newRow("/24 deep, all") << "192.168.1.0/24" << 2 << 254 << QStringList{"192.168.1.1"}
                                   << QStringList{"192.168.1.254"};
    // A mode outside 0 to 2 still returns hosts: 128 of them here, starting 1, 2, 4, 6.
    QTest::newRow("/24 unknown mode samples")
        << "10.0.0.0/24" << 5 << 128 << QStringList{"10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.6"} << QStringList{};
    QTest::newRow("host bits, blanks") << "  10.0.0.7/24 " << 0 << 254 << QStringList{"10.0.0.1"}
                                       << QStringList{"10.0.0.254"};
    // Above the mode's cap, hosts are sampled across the whole range rather than cut off at its
    // start: the /23 list ends in 10.0.1.x, not 10.0.0.x.
    QTest::newRow("/23 safe sampled") << "10.0.0.0/23" << 0 << 128
                                      << QStringList{"10.0.0.1", "10.0.0.4", "10.0.0.8", "10.0.0.12"}
                                      << QStringList{"10.0.1.247", "10.0.1.251"};
    QTest::newRow("/22 standard, all") << "10.0.0.0/22" << 1 << 1022 << QStringList{"10.0.0.1"}
                                       << QStringList{"10.0.3.254"};
    QTest::newRow("/21 standard sampled") << "10.0.0.0/21" << 1 << 512
                                          << QStringList{"10.0.0.1", "10.0.0.4", "10.0.0.8"} << QStringList{};
    QTest::newRow("/16 standard") << "10.0.0.0/16" << 1 << 512
                                  << QStringList{"10.0.0.1", "10.0.0.128", "10.0.1.0", "10.0.1.128"}
                                  << QStringList{"10.0.255.127"};
    QTest::newRow("/16 deep") << "10.0.0.0/16" << 2 << 4096 << QStringList{"10.0.0.1", "10.0.0.16", "10.0.0.32"}
                              << QStringList{};
    QTest::newRow("/16 safe") << "10.0.0.0/16" << 0 << 128 << QStringList{"10.0.0.1", "10.0.2.0", "10.0.4.0"}
                              << QStringList{};
    QTest::newRow("/1 deep stays capped") << "10.0.0.0/1" << 2 << 4096 << QStringList{"0.0.0.1"} << QStringList{};
    QTest::newRow("/30") << "10.0.0.0/30" << 0 << 2 << QStringList{"10.0.0.1", "10.0.0.2"} << QStringList{};
    QTest::newRow("loopback /30") << "127.0.0.0/30" << 0 << 2 << QStringList{"127.0.0.1", "127.0.0.2"}
                                  << QStringList{};
    // Prefixes /31, /32 and /0, a missing or doubled prefix, a bad octet, a non-numeric prefix,
    // IPv6 and empty text all yield no candidates.
    for (const char *bad : {"10.0.0.0/31", "10.0.0.0/32", "10.0.0.0/0", "10.0.0.0", "10.0.0.0/24/8",
                            "10.0.0.300/24", "10.0.0.0/abc", "fe80::/64", ""})
        QTest::newRow(bad) << bad << 0 << 0 << QStringList{} << QStringList{};
}

void TestDiscoveryUnits::candidateHosts()
{
    QFETCH(QString, subnet);
    QFETCH(int, mode);
    QFETCH(int, count);
    QFETCH(QStringList, head);
    QFETCH(QStringList, tail);
    const QStringList hosts = NetworkScanner::candidateHosts(subnet, mode);
    QCOMPARE(hosts.size(), count);
    QCOMPARE(hosts.mid(0, head.size()), head);
    // For rows with no tail, mid(size - 0) is empty, so two empty lists are compared.
    QCOMPARE(hosts.mid(hosts.size() - tail.size()), tail);
    // No address may appear twice, whatever the sampling.
    QCOMPARE(QSet<QString>(hosts.begin(), hosts.end()).size(), hosts.size());
}

void TestDiscoveryUnits::subnetMembership_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("subnet");
    QTest::addColumn<bool>("inside");
    // The network and broadcast addresses count as inside, although candidateHosts never lists
    // them. An invalid subnet or address gives false rather than an error.
    QTest::newRow("host") << "192.168.1.20" << "192.168.1.0/24" << true;
    QTest::newRow("network") << "192.168.1.0" << "192.168.1.0/24" << true;
    QTest::newRow("broadcast") << "192.168.1.255" << "192.168.1.0/24" << true;
    QTest::newRow("outside") << "192.168.2.1" << "192.168.1.0/24" << false;
    QTest::newRow("bad subnet") << "192.168.1.1" << "192.168.1.0/31" << false;
    QTest::newRow("bad address") << "192.168.1.300" << "192.168.1.0/24" << false;
}

void TestDiscoveryUnits::subnetMembership()
{
    QFETCH(QString, address);
    QFETCH(QString, subnet);
    QTEST(isIpv4InSubnet(address, subnet), "inside");
}

void TestDiscoveryUnits::connectTimeout_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("timeout");
    // The connect timeout is half the budget with a floor of 120 ms: 450 gives 225, 239 gives 119
    // raised to 120, and 10000 gives 5000.
    for (auto [budget, timeout] : {std::pair{450, 225}, {650, 325}, {900, 450}, {100, 120}, {239, 120}, {10000, 5000}})
        QTest::addRow("%d", budget) << budget << timeout;
}

void TestDiscoveryUnits::connectTimeout()
{
    QFETCH(int, budget);
    QTEST(NetworkScanner::connectTimeoutMs(budget), "timeout");
    // An empty port list falls back to five default ports; a non-empty list is used as given.
    QCOMPARE(NetworkScanner::defaultProbePorts({}), (QList<quint16>{80, 443, 502, 1883, 4840}));
    QCOMPARE(NetworkScanner::defaultProbePorts({502}), QList<quint16>{502});
}

// ---- neighbour table -----------------------------------------------------------------

void TestDiscoveryUnits::neighborTableText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected"); // "ip=mac", sorted
    QTest::newRow("arp -a style") << "Interface: 192.168.1.5 --- 0x4\n"
                                     "  Internet Address      Physical Address      Type\n"
                                     "  192.168.1.20          00-11-22-33-44-55     dynamic\n"
                                  << QStringList{"192.168.1.20=00-11-22-33-44-55", "192.168.1.5="};
    // The kernel header line yields nothing, and MAC letter case is kept as written.
    QTest::newRow("kernel table") << "IP address       HW type     Flags       HW address            Mask     Device\n"
                                     "192.168.1.1      0x1         0x2         aa:BB:cc:dd:ee:ff     *        eth0\n"
                                  << QStringList{"192.168.1.1=aa:BB:cc:dd:ee:ff"};
    // Entries are keyed by address: the later line replaces the earlier one, and the blank line
    // between them is ignored.
    QTest::newRow("later line wins") << "10.0.0.2 aa-aa-aa-aa-aa-aa\n\n10.0.0.2 bb-bb-bb-bb-bb-bb\n"
                                     << QStringList{"10.0.0.2=bb-bb-bb-bb-bb-bb"};
    // An invalid first address drops the whole line, even though a valid address and MAC follow on
    // it.
    QTest::newRow("invalid address skips line") << "300.1.2.3 then 10.0.0.9 aa:bb:cc:dd:ee:ff\n" << QStringList{};
    QTest::newRow("garbage") << "no table here\n\x01\x02" << QStringList{};
}

void TestDiscoveryUnits::neighborTableText()
{
    QFETCH(QString, text);
    QStringList found;
    for (const DiscoveredDevice &d : NeighborTable::parse(text))
        found << d.ipAddress + u'=' + d.macAddress;
    // Sorted, because the order in which parse returns entries is not asserted.
    found.sort();
    QTEST(found, "expected");

    const QString proc = "IP address HW type Flags HW address Mask Device\n"
                         "192.168.1.9 0x1 0x0 00:00:00:00:00:00 * eth0\n"
                         "192.168.1.1 0x1 0x2 aa:bb:cc:dd:ee:ff * eth0\n";
    // The row with zero flags and an all-zero MAC is removed. The header and the resolved row are
    // kept, joined without a trailing newline.
    QCOMPARE(NeighborTable::withoutIncompleteEntries(proc),
             QStringLiteral("IP address HW type Flags HW address Mask Device\n"
                            "192.168.1.1 0x1 0x2 aa:bb:cc:dd:ee:ff * eth0"));
}

void TestDiscoveryUnits::neighborTableOfThisMachine()
{
    // Reads the kernel's table (no traffic); unresolved entries never become devices.
    if (!QFile::exists(QStringLiteral("/proc/net/arp")))
        QF_SKIP(QStringLiteral("no kernel neighbour table here"));
    // Runs only where /proc/net/arp exists. The text read must be that table, header first, and
    // parsing it must give no device with an all-zero MAC.
    const QString text = NeighborTable::readText(500);
    QVERIFY(text.startsWith(QStringLiteral("IP address")));
    for (const DiscoveredDevice &device : NeighborTable::parse(text))
        QVERIFY2(device.macAddress != QStringLiteral("00:00:00:00:00:00"), qPrintable(device.ipAddress));
}

void TestDiscoveryUnits::neighborDevicesKeepOnlyTheSubnet()
{
    // Three neighbours: one inside with a MAC, the /24 broadcast address, and one outside the
    // subnet.
    auto table = std::make_shared<FakeNeighborTable>(QList<DiscoveredDevice>{
        {"192.168.1.20", {}, "00-11-22-33-44-55", {}, {}},
        {"192.168.1.255", {}, {}, {}, {}},
        {"192.168.2.1", {}, "aa-aa-aa-aa-aa-aa", {}, {}}});
    NetworkScanner scanner(table, std::make_shared<FakeConnectChecker>());
    DiscoveryConfig config;
    config.subnetRange = QStringLiteral("192.168.1.0/24");
    const NetworkScanner::KnownDevices known = scanner.neighborDevices(config);
    // The outside host is dropped and the broadcast address is kept, since subnet membership
    // includes it.
    QCOMPARE(known.size(), 2);
    QCOMPARE(known.value("192.168.1.20").macAddress, QStringLiteral("00-11-22-33-44-55"));
    QVERIFY(known.contains("192.168.1.255"));
    // An invalid range gives no known devices rather than the whole table.
    config.subnetRange = QStringLiteral("192.168.1.0/31");
    QVERIFY(scanner.neighborDevices(config).isEmpty());
}

void TestDiscoveryUnits::discoverSkipsKnownAndHonoursCancel()
{
    auto table = std::make_shared<FakeNeighborTable>(
        QList<DiscoveredDevice>{{"10.9.0.1", {}, "00-11-22-33-44-55", {}, {}}});
    auto checker = std::make_shared<FakeConnectChecker>(QSet<QString>{"10.9.0.2"});
    NetworkScanner scanner(table, checker);
    DiscoveryConfig config;
    config.subnetRange = QStringLiteral("10.9.0.0/30");
    config.maxConcurrentRequests = 1;

    std::atomic_bool cancel{false};
    QStringList progress;
    // The callback gets the number of candidates probed so far and the number to probe; the
    // neighbour is counted in neither.
    QList<DiscoveredDevice> found = scanner.discover(config, {502, 1883}, &cancel, [&](int probed, int total) {
        progress << QStringLiteral("%1/%2").arg(probed).arg(total);
    });
    // One report per tested candidate: 10.9.0.2 (the neighbour is not tested again).
    QCOMPARE(progress, (QStringList{"1/1"}));
    QStringList addresses;
    for (const DiscoveredDevice &d : found)
        addresses << d.ipAddress + u'=' + d.macAddress;
    addresses.sort();
    // The neighbour is returned with its table MAC; the probed host has none.
    QCOMPARE(addresses, (QStringList{"10.9.0.1=00-11-22-33-44-55", "10.9.0.2="}));
    QStringList calls = checker->recorded();
    calls.sort();
    // The known host is not probed; the alive one stops at its first port.
    QCOMPARE(calls, (QStringList{"10.9.0.2:502"}));

    // With cancel already set, no candidate is probed and the call log stays at its one earlier
    // entry, yet the neighbour from the table is still returned.
    cancel = true;
    found = scanner.discover(config, {502}, &cancel);
    QCOMPARE(found.size(), 1);
    QCOMPARE(checker->recorded().size(), 1);
}

// ---- probes ---------------------------------------------------------------------------

void TestDiscoveryUnits::requestBytes_data()
{
    // Each row pins a probe's exact request bytes, its protocol name and its default ports.
    QTest::addColumn<ProbePtr>("probe");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<quint16>>("ports");
    QTest::newRow("http") << ProbePtr(std::make_shared<HttpProbe>())
                          << QByteArray("HEAD / HTTP/1.0\r\nHost: probe\r\n\r\n") << "http"
                          << QList<quint16>{80, 8080};
    QTest::newRow("modbus") << ProbePtr(std::make_shared<ModbusTcpProbe>())
                            << QByteArray::fromHex("000100000006010300000001") << "modbus_tcp"
                            << QList<quint16>{502, 1502};
    QTest::newRow("mqtt") << ProbePtr(std::make_shared<MqttProbe>())
                          << QByteArray::fromHex("101d00044d5154540402000a0011") + "quenderfall-probe" << "mqtt"
                          << QList<quint16>{1883, 1884, 9001};
    QTest::newRow("opc ua") << ProbePtr(std::make_shared<OpcUaProbe>())
                            << QByteArray::fromHex("48454c462000000000000000ffff0000ffff0000"
                                                   "000000000000000000000000")
                            << "opc_ua" << QList<quint16>{4840};
}

void TestDiscoveryUnits::requestBytes()
{
    QFETCH(ProbePtr, probe);
    QFETCH(QByteArray, bytes);
    // Every probe here must be a TcpRequestProbe, which exposes request() and evaluate().
    const auto *tcp = dynamic_cast<TcpRequestProbe *>(probe.get());
    QVERIFY(tcp);
    // Compared as hex so that a mismatch prints readable bytes.
    QCOMPARE(tcp->request().toHex(), bytes.toHex());
    QTEST(probe->protocolName(), "name");
    QTEST(probe->defaultPorts(), "ports");
}

void TestDiscoveryUnits::replyJudgement_data()
{
    QTest::addColumn<ProbePtr>("probe");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("success");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("details");
    // evaluate() judges a reply on its own, without a socket. It returns success with the row's
    // confidence, or failure at 0.3 for HTTP and 0.35 for the others.
    const ProbePtr http = std::make_shared<HttpProbe>();
    const ProbePtr modbus = std::make_shared<ModbusTcpProbe>();
    const ProbePtr mqtt = std::make_shared<MqttProbe>();
    const ProbePtr opcua = std::make_shared<OpcUaProbe>();
    const QString http_ok = "HTTP response banner detected", http_bad = "Unexpected response";
    // Any status code is accepted, but the HTTP prefix must be upper case, and the four bytes HTTP
    // alone are rejected.
    QTest::newRow("http 404") << http << QByteArray("HTTP/1.1 404 Not Found\r\n") << true << 0.9 << http_ok;
    QTest::newRow("http lower case") << http << QByteArray("http/1.1 200 OK") << false << 0.3 << http_bad;
    QTest::newRow("http short") << http << QByteArray("HTTP") << false << 0.3 << http_bad;
    const QString mb_ok = "Valid Modbus TCP response", mb_bad = "Unexpected Modbus response";
    // fromHex skips the space, so this is an ordinary reply. An exception reply also counts as
    // Modbus.
    QTest::newRow("modbus reply") << modbus << QByteArray::fromHex("00010000000501030200 2a") << true << 0.95 << mb_ok;
    QTest::newRow("modbus exception") << modbus << QByteArray::fromHex("000100000003018302") << true << 0.95 << mb_ok;
    // Eight bytes are too few. A reply that differs from the accepted exception only in its first
    // two bytes is also rejected.
    QTest::newRow("modbus 8 bytes") << modbus << QByteArray::fromHex("0001000000030183") << false << 0.35 << mb_bad;
    QTest::newRow("modbus transaction 2") << modbus << QByteArray::fromHex("000200000003018302") << false << 0.35
                                          << mb_bad;
    QTest::newRow("modbus garbage") << modbus << QByteArray("garbage garbage") << false << 0.35 << mb_bad;
    const QString mq_ok = "Valid MQTT CONNACK response", mq_bad = "Unexpected MQTT response";
    // A CONNACK counts whether it accepts or refuses the connection; three bytes, or a different
    // first byte, do not.
    QTest::newRow("connack") << mqtt << QByteArray::fromHex("20020000") << true << 0.95 << mq_ok;
    QTest::newRow("connack refused") << mqtt << QByteArray::fromHex("20020005") << true << 0.95 << mq_ok;
    QTest::newRow("mqtt 3 bytes") << mqtt << QByteArray::fromHex("200200") << false << 0.35 << mq_bad;
    QTest::newRow("mqtt publish") << mqtt << QByteArray::fromHex("30020000") << false << 0.35 << mq_bad;
    const QString ua_ok = "OPC UA handshake response", ua_bad = "Unexpected OPC UA response";
    // ACK and ERR headers both count as OPC UA; a HEL header or two bytes do not.
    QTest::newRow("ua ack") << opcua << QByteArray("ACKF\x1c\0\0\0", 8) << true << 0.9 << ua_ok;
    QTest::newRow("ua err") << opcua << QByteArray("ERRF\x16\0\0\0", 8) << true << 0.9 << ua_ok;
    QTest::newRow("ua other") << opcua << QByteArray("HELF") << false << 0.35 << ua_bad;
    QTest::newRow("ua short") << opcua << QByteArray("AC") << false << 0.35 << ua_bad;
}

void TestDiscoveryUnits::replyJudgement()
{
    QFETCH(ProbePtr, probe);
    QFETCH(QByteArray, reply);
    const ProbeResult result = dynamic_cast<TcpRequestProbe *>(probe.get())->evaluate(reply);
    QTEST(result.success, "success");
    QTEST(result.confidence, "confidence");
    QTEST(result.details, "details");
    // On every row the result names the probe's protocol, whether it failed or not.
    QCOMPARE(result.protocol, probe->protocolName());
}

// ---- signature table ------------------------------------------------------------------

void TestDiscoveryUnits::registryDefaults()
{
    // The default table holds 11 protocols. BACnet is UDP only, port 443 has its own lower 0.65
    // confidence, and 8080 is not a default port.
    const auto table = ProtocolRegistry::createDefault();
    QCOMPARE(table->protocolNames().size(), 11);
    QCOMPARE(table->signaturesFor(47808, TransportUdp).value(0).protocolName, QStringLiteral("bacnet_ip"));
    QVERIFY(table->signaturesFor(47808, TransportTcp).isEmpty());
    QCOMPARE(table->signaturesFor(443, TransportTcp).value(0).confidence, 0.65);
    QVERIFY(table->signaturesFor(8080, TransportTcp).isEmpty());
    // confidenceFor matches names case-sensitively and gives 0.2 for a name it does not know.
    QCOMPARE(table->confidenceFor("opc_ua"), 0.8);
    QCOMPARE(table->confidenceFor("OPC_UA"), 0.2);
    // Index keys call transport 0 tcp and any other value udp.
    QCOMPARE(ProtocolRegistry::indexKey(502, 0), QStringLiteral("502:tcp"));
    QCOMPARE(ProtocolRegistry::indexKey(47808, 3), QStringLiteral("47808:udp"));
    // Every default target carries exactly one signature.
    for (const PortTarget &target : PortScanner::defaultTargets())
        QCOMPARE(table->signaturesFor(target.port, target.transport).size(), 1);
}

void TestDiscoveryUnits::registryReplacementAndClamping()
{
    const auto table = ProtocolRegistry::createDefault();
    // A blank name is ignored, so there are still 11 protocols.
    table->addSignature({"  ", {9}, TransportTcp, 0.5});
    QCOMPARE(table->protocolNames().size(), 11);

    // Re-adding http replaces its ports, so 80 loses its signature and 8080 gains one at 0.9.
    table->addSignature({"http", {8080}, TransportTcp, 0.9});
    QVERIFY(table->signaturesFor(80, TransportTcp).isEmpty());
    QCOMPARE(table->signaturesFor(8080, TransportTcp).value(0).confidence, 0.9);

    // Confidences are clamped into [0, 1] and NaN becomes 0. Both names that share port 7000 stay
    // listed.
    table->addSignature({"first", {7000}, TransportTcp, 1.5});
    table->addSignature({"second", {7000}, TransportTcp, -0.2});
    table->addSignature({"third", {7001}, TransportTcp, std::nan("")});
    const QList<ProtocolSignature> both = table->signaturesFor(7000, TransportTcp);
    QCOMPARE(both.size(), 2);
    QCOMPARE(both.at(0).protocolName, QStringLiteral("second"));
    QCOMPARE(both.at(0).confidence, 0.0);
    QCOMPARE(both.at(1).confidence, 1.0);
    QCOMPARE(table->confidenceFor("third"), 0.0);
    // A signature built without a confidence gets 0.5.
    QCOMPARE(ProtocolSignature("x", {1}, TransportTcp).confidence, 0.5);
}

// ---- detector -------------------------------------------------------------------------

void TestDiscoveryUnits::detectorClassification_data()
{
    QTest::addColumn<QList<PortScanResult>>("results");
    QTest::addColumn<QStringList>("filter");
    QTest::addColumn<QStringList>("expected"); // "port/name/confidence"
    // Builds an open scan result; the transport defaults to TCP.
    auto open = [](quint16 port, qint32 transport = TransportTcp) { return PortScanResult{port, transport, true, {}}; };
    // A closed port yields no service at all.
    QTest::newRow("none open") << QList<PortScanResult>{{502, 0, false, {}}} << QStringList{} << QStringList{};
    QTest::newRow("modbus") << QList<PortScanResult>{open(502)} << QStringList{}
                            << QStringList{"502/modbus_tcp/0.75"};
    // Services follow the order of the scan results, not port order.
    QTest::newRow("order of results") << QList<PortScanResult>{open(1883), open(502)} << QStringList{}
                                      << QStringList{"1883/mqtt/0.75", "502/modbus_tcp/0.75"};
    QTest::newRow("filter ignores case") << QList<PortScanResult>{open(1883)} << QStringList{"MQTT"}
                                         << QStringList{"1883/mqtt/0.75"};
    // The protocol filter ignores case and drops known protocols outside it, but an open port with
    // no signature is still reported as unknown at 0.3.
    QTest::newRow("filtered out, unknown stays")
        << QList<PortScanResult>{open(502), open(12345)} << QStringList{"mqtt"} << QStringList{"12345/unknown/0.3"};
    QTest::newRow("bacnet udp") << QList<PortScanResult>{open(47808, TransportUdp)} << QStringList{}
                                << QStringList{"47808/bacnet_ip/0.75"};
}

void TestDiscoveryUnits::detectorClassification()
{
    QFETCH(QList<PortScanResult>, results);
    QFETCH(QStringList, filter);
    // A null registry and no probes still classify by the default signatures, as the expected rows
    // show. Probing is off, so every service is a port inference.
    ProtocolDetector detector(nullptr, {});
    QStringList found;
    for (const DetectedService &s : detector.detect("10.0.0.1", results, 450, false, filter)) {
        found << QStringLiteral("%1/%2/%3").arg(s.port).arg(s.protocolName).arg(s.confidence);
        QCOMPARE(s.detectionMethod, int(DetectionPortInference));
        QCOMPARE(s.details, s.protocolName == "unknown" ? QStringLiteral("Open port with no known signature")
                                                        : QStringLiteral("Matched known default port"));
    }
    QTEST(found, "expected");
}

void TestDiscoveryUnits::detectorProbeFolding_data()
{
    QTest::addColumn<quint16>("port");
    QTest::addColumn<ProbeResult>("probeResult");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("probeCalls");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("details");
    // Columns: probed port, the fake probe's answer, job timeout and expected probe calls, then
    // the service's confidence, method (0 port inference, 2 active probe) and details.
    const ProbeResult ok{true, 0.95, "modbus_tcp", "Valid Modbus TCP response"};
    QTest::newRow("confirmed") << quint16(502) << ok << 450 << 1 << 0.95 << 2 << "Valid Modbus TCP response";
    // The probe's timeout is the job's timeout minus 150 ms, but never below 200: 450 gives 300,
    // and 300 gives 200.
    QTest::newRow("probe time-out floor") << quint16(502) << ok << 300 << 1 << 0.95 << 2
                                          << "Valid Modbus TCP response";
    // A failed probe leaves the signature's 0.75 and port-inference method, with the probe's
    // details appended after a fixed prefix.
    QTest::newRow("silent") << quint16(502) << ProbeResult{false, 0, "modbus_tcp", "No Modbus response"} << 450 << 1
                            << 0.75 << 0 << "Port signature only; probe inconclusive: No Modbus response";
    // A success below the signature's confidence keeps 0.75 but still reports the probe method and
    // the probe's details.
    QTest::newRow("low confidence success") << quint16(502) << ProbeResult{true, 0.5, "modbus_tcp", "meh"} << 450 << 1
                                            << 0.75 << 2 << "meh";
    // HTTP is never probed, even with a probe registered for it. DNP3 on 20000 has no probe in the
    // list.
    QTest::newRow("http never probed") << quint16(80) << ok << 450 << 0 << 0.65 << 0 << "Matched known default port";
    QTest::newRow("no probe for dnp3") << quint16(20000) << ok << 450 << 0 << 0.75 << 0
                                       << "Matched known default port";
}

void TestDiscoveryUnits::detectorProbeFolding()
{
    QFETCH(quint16, port);
    QFETCH(ProbeResult, probeResult);
    QFETCH(int, timeout);
    auto replaced = std::make_shared<FakeProbe>("modbus_tcp", ProbeResult{});
    auto probe = std::make_shared<FakeProbe>("modbus_tcp", probeResult);
    auto http = std::make_shared<FakeProbe>("http", probeResult);
    // A later probe with the same name replaces an earlier one and null entries are skipped, so
    // replaced is never called.
    ProtocolDetector detector(ProtocolRegistry::createDefault(), {replaced, nullptr, http, probe});
    const QList<DetectedService> services =
        detector.detect("10.0.0.1", {{port, TransportTcp, true, {}}}, timeout, true, {});
    QCOMPARE(services.size(), 1);
    QTEST(int(probe->calls.size()), "probeCalls");
    QVERIFY(replaced->calls.isEmpty() && http->calls.isEmpty());
    if (!probe->calls.isEmpty())
        QCOMPARE(probe->calls.at(0).second, qMax(200, timeout - 150));
    QTEST(services.at(0).confidence, "confidence");
    QTEST(services.at(0).detectionMethod, "method");
    QTEST(services.at(0).details, "details");
}

// ---- port scanner ---------------------------------------------------------------------

void TestDiscoveryUnits::portScannerOrderAndCancel()
{
    // Fourteen default targets, led by 502, with exactly one not on TCP.
    const QList<PortTarget> defaults = PortScanner::defaultTargets();
    QCOMPARE(defaults.size(), 14);
    QCOMPARE(defaults.first().port, quint16(502));
    QCOMPARE(std::count_if(defaults.begin(), defaults.end(), [](const PortTarget &t) { return t.transport != 0; }), 1);

    auto reach = std::make_shared<FakeReachability>();
    reach->openPorts = {1883, 47808};
    PortScanner scanner(reach);
    // No targets give no results.
    QVERIFY(scanner.scanHost("10.0.0.1", {}, 450, 4, nullptr).isEmpty());

    // Three checks run at a time, yet results keep target order, and each open flag matches the
    // fake's set port by port.
    const QList<PortScanResult> results = scanner.scanHost("10.0.0.1", defaults, 450, 3, nullptr);
    QCOMPARE(results.size(), 14);
    for (int i = 0; i < results.size(); ++i) {
        QCOMPARE(results.at(i).port, defaults.at(i).port);
        QCOMPARE(results.at(i).open, reach->openPorts.contains(results.at(i).port));
    }

    std::atomic_bool cancel{true};
    // Cancel set before the scan: the scan returns nothing.
    QVERIFY(scanner.scanHost("10.0.0.1", defaults, 450, 3, &cancel).isEmpty());

    cancel = false;
    // Cancel is raised inside the only check, which finds 1883 open; the result is still returned,
    // but marked closed with the detail Cancelled.
    reach->duringCheck = [&cancel] { cancel = true; };
    const QList<PortScanResult> cut = scanner.scanHost("10.0.0.1", {{1883, TransportTcp}}, 450, 1, &cancel);
    QCOMPARE(cut.size(), 1);
    QVERIFY(!cut.at(0).open);
    QCOMPARE(cut.at(0).detail, QStringLiteral("Cancelled"));
}

// ---- manager --------------------------------------------------------------------------

void TestDiscoveryUnits::configValidation_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("concurrency");
    QTest::addColumn<QString>("reason");
    // Messages as validateConfig returns them; an empty string means valid.
    const QString cidr = "subnetRange must be IPv4 CIDR, for example 192.168.1.0/24";
    const QString prefix = "subnetRange CIDR prefix must be within [1, 30]";
    QTest::newRow("ok") << "192.168.1.0/24" << 450 << 12 << "";
    QTest::newRow("blanks ok") << "  192.168.1.0/24 " << 450 << 12 << "";
    // A blank range together with a bad timeout and concurrency reports only the empty range, so
    // the range is checked first.
    QTest::newRow("empty first") << "  " << 5 << 0 << "subnetRange must not be empty";
    // No prefix, two prefixes, a leading-zero octet, an octet above 255 and letters all fail the
    // CIDR form.
    for (const char *bad : {"192.168.1.0", "192.168.1.0/24/8", "192.168.01.0/24", "256.1.1.1/24", "a.b.c.d/24"})
        QTest::newRow(bad) << bad << 450 << 12 << cidr;
    // A prefix outside 1 to 30, an empty prefix or a non-numeric one gets the prefix message
    // instead.
    for (const char *bad : {"10.0.0.0/0", "10.0.0.0/31", "10.0.0.0/", "10.0.0.0/x"})
        QTest::newRow(bad) << bad << 450 << 12 << prefix;
    QTest::newRow("/30") << "10.0.0.0/30" << 450 << 12 << "";
    QTest::newRow("/1") << "10.0.0.0/1" << 450 << 12 << "";
    // Bounds are inclusive: 100 and 10000 ms, and 1 and 256 concurrent requests, pass; one step
    // beyond fails.
    QTest::newRow("timeout 99") << "10.0.0.0/24" << 99 << 12 << "timeoutMs must be within [100, 10000]";
    QTest::newRow("timeout 10001") << "10.0.0.0/24" << 10001 << 12 << "timeoutMs must be within [100, 10000]";
    QTest::newRow("timeout bounds") << "10.0.0.0/24" << 10000 << 256 << "";
    QTest::newRow("concurrency 0") << "10.0.0.0/24" << 100 << 0 << "maxConcurrentRequests must be within [1, 256]";
    QTest::newRow("concurrency 257") << "10.0.0.0/24" << 100 << 257 << "maxConcurrentRequests must be within [1, 256]";
}

void TestDiscoveryUnits::configValidation()
{
    QFETCH(QString, range);
    QFETCH(int, timeout);
    QFETCH(int, concurrency);
    QFETCH(QString, reason);
    DiscoveryConfig config;
    config.subnetRange = range;
    config.timeoutMs = timeout;
    config.maxConcurrentRequests = concurrency;
    QCOMPARE(ProtocolDiscoveryManager::validateConfig(config), reason);
    if (reason.isEmpty())
        return;
    // An invalid config fails at once: one discoveryFailed carrying the prefixed reason, no
    // progress and no running job.
    ProtocolDiscoveryManager manager;
    QSignalSpy failed(&manager, &ProtocolDiscoveryManager::discoveryFailed);
    QSignalSpy progress(&manager, &ProtocolDiscoveryManager::progressChanged);
    manager.startDiscovery(config);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), "Invalid discovery config: " + reason);
    QVERIFY(progress.isEmpty() && !manager.isRunning());
}

void TestDiscoveryUnits::portTargets_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("protocols");
    QTest::addColumn<QList<quint16>>("ports");
    // Safe mode scans ten ports; standard adds 102, 44818, 47808 and 20000.
    QTest::newRow("safe") << 0 << QStringList{}
                          << QList<quint16>{502, 1502, 802, 1883, 1884, 8883, 9001, 4840, 80, 443};
    QTest::newRow("standard")
        << 1 << QStringList{}
        << QList<quint16>{502, 1502, 802, 1883, 1884, 8883, 9001, 4840, 80, 443, 102, 44818, 47808, 20000};
    // A protocol filter narrows the targets to that protocol's ports, ignoring case. BACnet is
    // absent in safe mode, and an unknown name leaves no ports rather than all of them.
    QTest::newRow("mqtt any case") << 2 << QStringList{"MQTT"} << QList<quint16>{1883, 1884, 9001};
    QTest::newRow("bacnet in safe mode") << 0 << QStringList{"bacnet_ip"} << QList<quint16>{};
    QTest::newRow("unknown name") << 2 << QStringList{"foo"} << QList<quint16>{};
}

void TestDiscoveryUnits::portTargets()
{
    QFETCH(int, mode);
    QFETCH(QStringList, protocols);
    ProtocolDiscoveryManager manager;
    DiscoveryConfig config;
    config.scanMode = mode;
    config.protocols = protocols;
    QList<quint16> ports;
    for (const PortTarget &t : manager.buildPortTargets(config))
        ports << t.port;
    QTEST(ports, "ports");
    // hostProbePorts keeps TCP targets only, in order and with duplicates.
    QCOMPARE(ProtocolDiscoveryManager::hostProbePorts({{502, 0}, {47808, 1}, {502, 0}}), (QList<quint16>{502, 502}));
    // Testing the candidate hosts takes 15 to 60 percent, the hosts' ports the rest up to 90.
    QCOMPARE(ProtocolDiscoveryManager::hostProbePercent(0, 254), 15);
    // These fit 15 + 45 × probed / total: 127 of 254 gives 37.5, truncated to 37. No candidates at
    // all counts as done, 60.
    QCOMPARE(ProtocolDiscoveryManager::hostProbePercent(127, 254), 37);
    QCOMPARE(ProtocolDiscoveryManager::hostProbePercent(254, 254), 60);
    QCOMPARE(ProtocolDiscoveryManager::hostProbePercent(0, 0), 60);
    // Host i of n reports 60 + 30 × (i + 1) / n: host 0 of 3 reports 70 and host 2 reports 90.
    // With no hosts the result is 60.
    QCOMPARE(ProtocolDiscoveryManager::progressPercent(0, 0), 60);
    QCOMPARE(ProtocolDiscoveryManager::progressPercent(0, 3), 70);
    QCOMPARE(ProtocolDiscoveryManager::progressPercent(2, 3), 90);
}

void TestDiscoveryUnits::jobSignalsInOrder()
{
    const QList<DiscoveredDevice> table{{"10.7.0.1", {}, "aa-aa-aa-aa-aa-01", {}, {}},
                                        {"10.7.0.2", {}, "aa-aa-aa-aa-aa-02", {}, {}},
                                        {"10.7.0.3", {}, "aa-aa-aa-aa-aa-03", {}, {}}};
    auto reach = std::make_shared<FakeReachability>();
    reach->openPorts = {502};
    ProtocolDiscoveryManager manager(
        std::make_unique<NetworkScanner>(std::make_shared<FakeNeighborTable>(table),
                                         std::make_shared<FakeConnectChecker>()),
        std::make_unique<PortScanner>(reach));

    QStringList events;
    connect(&manager, &ProtocolDiscoveryManager::progressChanged, this,
            [&](int percent, const QString &step) { events << QStringLiteral("%1 %2").arg(percent).arg(step); });
    connect(&manager, &ProtocolDiscoveryManager::deviceDiscovered, this,
            [&](const DiscoveredDevice &d) { events << "device " + d.ipAddress; });
    QSignalSpy completed(&manager, &ProtocolDiscoveryManager::discoveryCompleted);
    DiscoveryConfig config;
    config.subnetRange = QStringLiteral("10.7.0.0/30"); // neighbours only: 10.7.0.3 is the broadcast
    manager.startDiscovery(config);
    // wait() spins the event loop until the job's completion arrives; the lambdas above record
    // every step before it.
    QVERIFY(completed.wait(20000));

    const auto devices = completed.at(0).at(0).value<QList<DiscoveredDevice>>();
    QCOMPARE(devices.size(), 3);
    // Progress goes 0, then 15, then straight to the per-host steps, since no candidate needed
    // testing. The steps are 70, 80 and 90, each followed by that host's deviceDiscovered, and
    // then 100.
    QStringList expected{"0 starting", "15 discovering devices"};
    const int steps[] = {70, 80, 90};
    for (int i = 0; i < 3; ++i) {
        expected << QStringLiteral("%1 scanning %2").arg(steps[i]).arg(devices.at(i).ipAddress)
                 << "device " + devices.at(i).ipAddress;
        QCOMPARE(devices.at(i).services.size(), 1);
        QCOMPARE(devices.at(i).services.at(0).protocolName, QStringLiteral("modbus_tcp"));
    }
    expected << "100 completed";
    QCOMPARE(events, expected);
    QCOMPARE(manager.lastResults().size(), 3);
}

void TestDiscoveryUnits::jobRefusalAndCancel()
{
    // A neighbour table that answers only when released, to hold the job in place.
    struct GatedTable : INeighborTableProvider {
        // Each release lets one call of neighbors() through, so each job waits for its own
        // release.
        QSemaphore gate;
        QList<DiscoveredDevice> neighbors(qint32) override
        {
            gate.acquire();
            return {{"10.7.0.1", {}, {}, {}, {}}};
        }
    };
    auto table = std::make_shared<GatedTable>();
    auto reach = std::make_shared<FakeReachability>();
    DiscoveryConfig config;
    config.subnetRange = QStringLiteral("10.7.0.0/30");
    // Counts any outcome signalled once the last job is under way and the manager is being
    // destroyed.
    int late = 0;
    auto owner = std::make_unique<ProtocolDiscoveryManager>(
        std::make_unique<NetworkScanner>(table, std::make_shared<FakeConnectChecker>()),
        std::make_unique<PortScanner>(reach));
    ProtocolDiscoveryManager &manager = *owner;
    // The spies outlive the manager: the job may still emit while it is being destroyed.
    QSignalSpy failed(&manager, &ProtocolDiscoveryManager::discoveryFailed);
    QSignalSpy completed(&manager, &ProtocolDiscoveryManager::discoveryCompleted);
    QSignalSpy progress(&manager, &ProtocolDiscoveryManager::progressChanged);
    {

        manager.cancelDiscovery(); // nothing running: no effect on the next job
        manager.startDiscovery(config);
        QVERIFY(manager.isRunning());
        // A second start while one job runs is refused at once with its own failure, and the first
        // job keeps going.
        manager.startDiscovery(config);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Discovery is already running"));
        table->gate.release();
        QVERIFY(completed.wait(20000));
        QCOMPARE(completed.at(0).at(0).value<QList<DiscoveredDevice>>().size(), 1);

        progress.clear();
        // The cancel arrives while the job waits in the neighbour table. Once released, the job
        // ends in failure, not completion, and lastResults keeps the previous job's device.
        manager.startDiscovery(config);
        manager.cancelDiscovery();
        table->gate.release();
        QVERIFY(failed.wait(20000));
        QCOMPARE(failed.at(1).at(0).toString(), QStringLiteral("Discovery cancelled"));
        QCOMPARE(completed.size(), 1);
        QCOMPARE(manager.lastResults().size(), 1);
        // A cancelled job never reports 100.
        for (const QList<QVariant> &step : progress)
            QVERIFY(step.at(0).toInt() < 100);

        // Destroyed during a job: blocks until it has stopped and reports no outcome.
        manager.startDiscovery(config);
        const auto count = [&late] { ++late; };
        connect(&manager, &ProtocolDiscoveryManager::discoveryCompleted, count);
        connect(&manager, &ProtocolDiscoveryManager::discoveryFailed, count);
        table->gate.release();
        // Destroying the manager returns only after the job stops, and neither outcome reaches the
        // counter.
        owner.reset();
    }
    QCOMPARE(late, 0);
}

QTEST_GUILESS_MAIN(TestDiscoveryUnits)
#include "tst_discovery_units.moc"
