// Discovery against real peers that the test starts on 127.0.0.1: a mosquitto broker, a
// Modbus TCP server, an open62541 server, a listener that answers garbage and one that stays
// silent. Probes, scanners and the whole job run off the main thread, which serves the
// peers meanwhile. Only 127.0.0.0/30 is ever scanned.
#include <QModbusTcpServer>
#include <QSignalSpy>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include "DiscoveryFakes.h"
#include "LoopbackPeers.h"
#include "ModbusTcpProbe.h"
#include "MosquittoBroker.h"
#include "MqttProbe.h"
#include "OpcUaProbe.h"
#include "ProtocolDiscoveryManager.h"
#include "TestSupport.h"

namespace {
const QString kLoopbackSubnet = QStringLiteral("127.0.0.0/30");
// How long probes and scans wait for an answer: the peers answer from this test's main
// thread, which a busy machine may leave waiting; a silent peer costs this much each time.
constexpr int kAnswerWaitMs = 5000;

// Runs work on the global pool and waits for it with this thread's event loop running.
template <typename T>
T offMainThread(std::function<T()> work)
{
    // The work runs on the global pool while qWaitFor keeps processing this thread's events, which
    // is what lets the peers answer. After 60 s the run aborts instead of hanging. By the time
    // result() is called the future has finished, so it does not block.
    QFuture<T> future = QtConcurrent::run(std::move(work));
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60000))
        qFatal("work off the main thread did not finish");
    return future.result();
}
} // namespace

// The peers are started once in initTestCase and shared by every test; the stored ports are what
// the tests aim at.
class TestDiscoveryLoopback : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void probesAgainstPeers_data();
    void probesAgainstPeers();
    void scannersOnLoopback();
    void jobClassifiesEachPeer();

private:
    std::unique_ptr<MosquittoBroker> broker_;
    QModbusTcpServer modbus_;
    LoopbackUaServer opcua_;
    GarbageServer garbage_;
    SilentServer silent_;
    quint16 modbusPort_ = 0;
    quint16 opcuaPort_ = 0;
    // A port that was free when picked and that no peer is given, so connects to it are refused.
    quint16 closedPort_ = 0;
};

void TestDiscoveryLoopback::initTestCase()
{
    // The broker gets a port that was free when chosen; if it fails to start, its log becomes the
    // failure message.
    broker_ = std::make_unique<MosquittoBroker>(TestSupport::freeTcpPort());
    QVERIFY2(broker_->start(), qPrintable(broker_->log()));

    modbusPort_ = TestSupport::freeTcpPort();
    modbus_.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    modbus_.setConnectionParameter(QModbusDevice::NetworkPortParameter, modbusPort_);
    // A server at address 1 with ten holding registers from 0; connectDevice makes it listen on
    // the chosen loopback port.
    modbus_.setServerAddress(1);
    QModbusDataUnitMap map;
    map.insert(QModbusDataUnit::HoldingRegisters, QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, 10));
    modbus_.setMap(map);
    QVERIFY(modbus_.connectDevice());

    opcuaPort_ = TestSupport::freeTcpPort();
    QVERIFY(opcua_.start(opcuaPort_));
    // These two bind ephemeral loopback ports, which are read back later through serverPort().
    QVERIFY(garbage_.start());
    QVERIFY(silent_.start());
    closedPort_ = TestSupport::freeTcpPort();
}

void TestDiscoveryLoopback::probesAgainstPeers_data()
{
    QTest::addColumn<std::shared_ptr<IProtocolProbe>>("probe");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("success");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("details"); // empty: the socket's error text
    const auto modbus = std::make_shared<ModbusTcpProbe>();
    const auto mqtt = std::make_shared<MqttProbe>();
    const auto opcua = std::make_shared<OpcUaProbe>();
    // The three matching peers confirm their protocol. A reply in the wrong protocol fails at
    // 0.35, and silence or refusal scores 0.0.
    QTest::newRow("modbus server") << std::shared_ptr<IProtocolProbe>(modbus) << "modbus" << true << 0.95
                                   << "Valid Modbus TCP response";
    QTest::newRow("mqtt broker") << std::shared_ptr<IProtocolProbe>(mqtt) << "mqtt" << true << 0.95
                                 << "Valid MQTT CONNACK response";
    QTest::newRow("opc ua server") << std::shared_ptr<IProtocolProbe>(opcua) << "opcua" << true << 0.9
                                   << "OPC UA handshake response";
    QTest::newRow("modbus probe, garbage") << std::shared_ptr<IProtocolProbe>(modbus) << "garbage" << false << 0.35
                                           << "Unexpected Modbus response";
    QTest::newRow("mqtt probe, garbage") << std::shared_ptr<IProtocolProbe>(mqtt) << "garbage" << false << 0.35
                                         << "Unexpected MQTT response";
    QTest::newRow("opc ua probe, silent") << std::shared_ptr<IProtocolProbe>(opcua) << "silent" << false << 0.0
                                          << "No OPC UA response";
    // A refused connection yields the socket's own error text, which varies, so only its presence
    // is checked.
    QTest::newRow("mqtt probe, closed") << std::shared_ptr<IProtocolProbe>(mqtt) << "closed" << false << 0.0 << "";
}

void TestDiscoveryLoopback::probesAgainstPeers()
{
    QFETCH(std::shared_ptr<IProtocolProbe>, probe);
    QFETCH(QString, peer);
    QFETCH(QString, details);
    // Each row names a peer, and this lookup turns the name into that peer's port; a name missing
    // here would give port 0.
    const QHash<QString, quint16> ports{{"modbus", modbusPort_}, {"mqtt", broker_->port()},
                                        {"opcua", opcuaPort_},   {"garbage", garbage_.serverPort()},
                                        {"silent", silent_.serverPort()}, {"closed", closedPort_}};
    const quint16 port = ports.value(peer);
    // The probe is captured by shared pointer and runs off the main thread, because the peers
    // answer from this thread's event loop. A silent peer holds the probe for the full
    // kAnswerWaitMs.
    const ProbeResult result = offMainThread<ProbeResult>([probe, port] { return probe->probe("127.0.0.1", port, kAnswerWaitMs); });
    QTEST(result.success, "success");
    QTEST(result.confidence, "confidence");
    QCOMPARE(result.protocol, probe->protocolName());
    if (details.isEmpty())
        QVERIFY(!result.details.isEmpty());
    else
        QCOMPARE(result.details, details);
}

void TestDiscoveryLoopback::scannersOnLoopback()
{
    // Host discovery: only the candidate that has a listener answers.
    NetworkScanner hosts(std::make_shared<FakeNeighborTable>(), nullptr);
    DiscoveryConfig config;
    config.subnetRange = kLoopbackSubnet;
    config.timeoutMs = kAnswerWaitMs;
    const quint16 listening = garbage_.serverPort();
    const QList<DiscoveredDevice> found = offMainThread<QList<DiscoveredDevice>>(
        [&] { return hosts.discover(config, {closedPort_, listening}, nullptr); });
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.at(0).ipAddress, QStringLiteral("127.0.0.1"));
    QVERIFY(found.at(0).macAddress.isEmpty());

    // Port scan: TCP open and refused, UDP answered and silent.
    UdpEcho echo;
    QVERIFY(echo.start());
    // Bound but never read: a UDP port that receives and does not reply.
    QUdpSocket quiet;
    QVERIFY(quiet.bind(QHostAddress::LocalHost, 0));
    PortScanner ports;
    const QList<PortTarget> targets{{listening, TransportTcp}, {closedPort_, TransportTcp},
                                    {echo.port(), TransportUdp}, {quiet.localPort(), TransportUdp}};
    // With concurrency 4 all four targets run at once, yet results must come back in target order,
    // as the loop at the end checks.
    const QList<PortScanResult> results = offMainThread<QList<PortScanResult>>(
        [&] { return ports.scanHost("127.0.0.1", targets, kAnswerWaitMs, 4, nullptr); });
    QCOMPARE(results.size(), 4);
    QVERIFY(results.at(0).open);
    QCOMPARE(results.at(0).detail, QStringLiteral("TCP connect succeeded"));
    // The refused port's detail comes from the socket, so only its presence is asserted.
    QVERIFY(!results.at(1).open);
    QVERIFY(!results.at(1).detail.isEmpty());
    QVERIFY(results.at(2).open);
    QCOMPARE(results.at(2).detail, QStringLiteral("UDP response received"));
    // The UDP check sent exactly one datagram, a single zero byte, to the echo port.
    QCOMPARE(echo.received, QByteArrayList{QByteArray(1, '\0')});
    QVERIFY(!results.at(3).open);
    QCOMPARE(results.at(3).detail, QStringLiteral("No UDP response"));
    for (int i = 0; i < targets.size(); ++i)
        QCOMPARE(results.at(i).port, targets.at(i).port);
}

// Runs the full job on the loopback /30 with active probes, then checks each peer's service line:
// port, name, confidence, method and details.
void TestDiscoveryLoopback::jobClassifiesEachPeer()
{
    // The peers' ports stand in for the protocols' usual ones; the garbage listener sits
    // on a port the table gives to OPC UA, the silent one on a port it does not know.
    auto table = ProtocolRegistry::createDefault();
    // Adding a signature under an existing name replaces its ports, so these protocols are looked
    // for on the peers' ports.
    table->addSignature({"modbus_tcp", {modbusPort_}, TransportTcp, 0.75});
    table->addSignature({"mqtt", {broker_->port()}, TransportTcp, 0.75});
    // The garbage port is listed under OPC UA so that the probe fails against it and the service
    // falls back to this signature's 0.8.
    table->addSignature({"opc_ua", {opcuaPort_, garbage_.serverPort()}, TransportTcp, 0.8});
    // Only the host scanner, with an empty neighbour table, and the edited table are passed in;
    // the base targets are the six loopback ports.
    ProtocolDiscoveryManager manager(std::make_unique<NetworkScanner>(std::make_shared<FakeNeighborTable>()), nullptr,
                                     nullptr, table);
    manager.setBaseTargets({{modbusPort_, TransportTcp},
                            {broker_->port(), TransportTcp},
                            {opcuaPort_, TransportTcp},
                            {garbage_.serverPort(), TransportTcp},
                            {silent_.serverPort(), TransportTcp},
                            {closedPort_, TransportTcp}});
    QSignalSpy completed(&manager, &ProtocolDiscoveryManager::discoveryCompleted);
    QSignalSpy failed(&manager, &ProtocolDiscoveryManager::discoveryFailed);
    DiscoveryConfig config;
    config.subnetRange = kLoopbackSubnet;
    // Mode 1 is the standard port set; activeProbes lets the detector send requests to ports that
    // matched a signature.
    config.scanMode = 1;
    config.timeoutMs = kAnswerWaitMs;
    config.activeProbes = true;
    manager.startDiscovery(config);
    // wait() spins this thread's event loop, which delivers the job's outcome and also serves the
    // peers while the job runs.
    QVERIFY(completed.wait(60000));
    QVERIFY(failed.isEmpty());

    const auto devices = completed.at(0).at(0).value<QList<DiscoveredDevice>>();
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.at(0).ipAddress, QStringLiteral("127.0.0.1"));
    QStringList services;
    for (const DetectedService &s : devices.at(0).services)
        services << QStringLiteral("%1 %2 %3 %4 %5")
                        .arg(s.port)
                        .arg(s.protocolName)
                        .arg(s.confidence)
                        .arg(detectionMethodName(s.detectionMethod), s.details);
    // Services appear in target order. The closed port yields none, and the garbage port keeps the
    // OPC UA signature with the probe's failure appended. The silent port matches no signature, so
    // it is reported as unknown at 0.3.
    const QStringList expected{
        QStringLiteral("%1 modbus_tcp 0.95 active_probe Valid Modbus TCP response").arg(modbusPort_),
        QStringLiteral("%1 mqtt 0.95 active_probe Valid MQTT CONNACK response").arg(broker_->port()),
        QStringLiteral("%1 opc_ua 0.9 active_probe OPC UA handshake response").arg(opcuaPort_),
        QStringLiteral("%1 opc_ua 0.8 port_inference Port signature only; probe inconclusive: "
                       "Unexpected OPC UA response")
            .arg(garbage_.serverPort()),
        QStringLiteral("%1 unknown 0.3 port_inference Open port with no known signature").arg(silent_.serverPort()),
    };
    QCOMPARE(services, expected);
    // The JSON form carries the same single device under devices.
    QCOMPARE(ProtocolDiscoveryManager::resultsToJson(devices).object().value("devices").toArray().size(), 1);
}

QTEST_GUILESS_MAIN(TestDiscoveryLoopback)
#include "tst_discovery_loopback.moc"
