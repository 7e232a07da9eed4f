// The view model's network scan against real peers in a network namespace that the test
// creates: a mosquitto broker, a Modbus TCP server (pymodbus) and an open62541 server listen
// on their standard ports behind a veth pair. The scan covers only that pair's /30 (the
// subnet seam replaces the machine's interfaces); the rows, the diagnostics and the
// connections created from the rows are checked, and the created connections connect.
// Needs root to create the namespace; skips with the reason otherwise.
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <open62541/server_config_default.h>

#include "DiscoveryScanController.h"
#include "FakeUserPrompts.h"
#include "LocalSubnets.h"
#include "MosquittoBroker.h"
#include "OpcUaServerHandle.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "TestNetworkNamespace.h"
#include "TestSupport.h"
#include "ViewModel.h"

// Each slot runs against one shared namespace and its three servers, which are set up once per
// case. The model and view model are rebuilt for every slot.
class TestDiscoveryNetns : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    // Declared before the servers, so on destruction it outlives them. The servers listen inside
    // it and are stopped before remove() in cleanupTestCase.
    TestNetworkNamespace network;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<QProcess> modbus;
    OpcUaServerHandle uaServer;
    // Nothing else drives the open62541 server's network loop, so this Qt timer does it.
    QTimer uaIterate;
    std::unique_ptr<ProtocolModel> model;
    std::unique_ptr<ViewModel> viewModel;

    QString status(const QString &name) const
    {
        // Reads the status role of the row whose name matches name; this is polled until it reads
        // "Connected".
        return model->data(model->index(model->indexOf(name)), ProtocolModel::ProtocolStatusRole).toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        // Set before any model is created, so paths resolved through XDG_DATA_HOME point into the
        // temporary directory and not the user's.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        QString why;
        // Creating the namespace needs root. Without it the whole case is skipped and the reason
        // is reported.
        if (!network.create(&why))
            QF_SKIP(QStringLiteral("no test network namespace: ") + why);

        broker = std::make_unique<MosquittoBroker>(1883);
        broker->runInNamespace(network.name(), QStringLiteral("0.0.0.0"));
        QVERIFY2(broker->start(), qPrintable(broker->log()));

        modbus = network.start(QStringLiteral("/usr/bin/python3"),
                               {TestSupport::sourceDir() + QStringLiteral("/tests/modbus/pymodbus_server.py"),
                                QStringLiteral("--port"), QStringLiteral("502"), QStringLiteral("--host"),
                                QStringLiteral("0.0.0.0")});
        // The server script prints READY once it listens. The wait ends on the first line or on
        // the process exiting, and then the line must be READY.
        QVERIFY(modbus->waitForStarted(5000));
        QVERIFY(QTest::qWaitFor(
            [this] { return modbus->canReadLine() || modbus->state() != QProcess::Running; }, 20000));
        QCOMPARE(modbus->readLine().trimmed(), QByteArray("READY"));

        // The listener is opened inside the namespace; serving it from here is fine.
        QVERIFY(uaServer.create());
        // Minimal configuration on port 4840 with no certificate; the two zero buffer sizes are
        // passed through unchanged.
        QCOMPARE(UA_ServerConfig_setMinimalCustomBuffer(uaServer.config(), 4840, nullptr, 0, 0), UA_STATUSCODE_GOOD);
        UA_StatusCode started = UA_STATUSCODE_BADINTERNALERROR;
        // startup() runs inside the namespace so its listening socket is opened there. started
        // begins as an error, so the compare also fails if the lambda never ran.
        QVERIFY(network.runInside([&] { started = uaServer.startup(); }));
        QCOMPARE(started, UA_STATUSCODE_GOOD);
        // Non-blocking iterate every 5 ms lets the OPC UA server answer probes and the client
        // connection while the Qt event loop runs the test.
        connect(&uaIterate, &QTimer::timeout, this, [this] { UA_Server_run_iterate(uaServer.get(), false); });
        uaIterate.start(5);
    }

    void cleanupTestCase()
    {
        // The view model holds a raw pointer to the model, so it goes first. The timer stops
        // before the server is reset, so no iterate call reaches a freed server.
        viewModel.reset();
        model.reset();
        uaIterate.stop();
        uaServer.reset();
        if (modbus) {
            // The Modbus server is killed and reaped before the namespace it runs in is removed.
            modbus->closeWriteChannel();
            modbus->kill();
            modbus->waitForFinished(5000);
        }
        broker.reset();
        network.remove();
    }

    void init()
    {
        model = std::make_unique<ProtocolModel>();
        viewModel = std::make_unique<ViewModel>(model.get(), nullptr, QString(), std::make_unique<FakeUserPrompts>());
        // The scan sees only the veth pair's subnet, so it never touches the machine's real
        // interfaces; the subnet string is captured by value.
        viewModel->discoveryScan()->setSubnetSource([subnet = network.subnet()] { return QStringList{subnet}; });
    }

    void cleanup()
    {
        viewModel.reset();
        model.reset();
    }

    // The host's end of the pair is one of this machine's subnets.
    void hostEndIsALocalSubnet()
    {
        // The joined subnet list is printed when the check fails.
        QVERIFY2(LocalSubnets::ofThisMachine().contains(network.subnet()),
                 qPrintable(LocalSubnets::ofThisMachine().join(u',')));
    }

    void scanFindsPeersAndCreatesConnections()
    {
        QSignalSpy results(viewModel.get(), &ViewModel::protocolDiscoveryResultsReady);
        QSignalSpy errors(viewModel.get(), &ViewModel::protocolDiscoveryError);
        // The "standard" mode runs active probes. A probe is what raises confidence above the
        // port-only inference.
        viewModel->startProtocolDiscoveryScan(QStringLiteral("standard"));
        // The scan ends with either a results or an error signal; the 60 s allows real timeouts on
        // the /30.
        QVERIFY(QTest::qWaitFor([&] { return results.size() + errors.size() > 0; }, 60000));
        QVERIFY2(errors.isEmpty(), errors.isEmpty() ? "" : qPrintable(errors.first().first().toString()));

        QVariantList rows;
        // Only rows for the namespace's end are kept, so services the host end may expose do not
        // change the expected list.
        for (const QVariant &row : results.first().first().toList()) {
            if (row.toMap().value("ipAddress") == network.peerAddress())
                rows << row;
        }
        QStringList summary;
        for (const QVariant &row : std::as_const(rows)) {
            const QVariantMap map = row.toMap();
            summary << QStringLiteral("%1 %2 %3 %4")
                           .arg(map.value("port").toInt())
                           .arg(map.value("protocolName").toString(), map.value("protocolType").toString(),
                                map.value("supported").toString());
        }
        // This also fixes the order of the rows that the names below are assigned to.
        QCOMPARE(summary, (QStringList{"502 modbus_tcp MODBUS_TCP_CLIENT true", "1883 mqtt MQTT true",
                                       "4840 opc_ua OPC_UA_CLIENT true"}));
        for (const QVariant &row : std::as_const(rows))
            QCOMPARE(row.toMap().value("confidence").toDouble() > 0.75, true); // confirmed by a probe

        const QVariantMap d = viewModel->getLastProtocolDiscoveryDiagnostics();
        QCOMPARE(d.value("subnets").toStringList(), QStringList{network.subnet()});
        // A /30 leaves two host addresses, the pair's two ends, and both count as candidates,
        // while only one device with services is counted.
        QCOMPARE(d.value("candidateHosts"), QVariant(2));
        QCOMPARE(d.value("devicesFound"), QVariant(qint64(1)));
        QCOMPARE(d.value("servicesFound"), QVariant(3));
        QVERIFY(!d.contains("error"));

        QVariantList selections;
        // Assigned by row order: Plc goes to 502, Broker to 1883 and Ua to 4840, which relies on
        // the three-row summary checked above.
        const QStringList names{"Plc", "Broker", "Ua"};
        for (int i = 0; i < rows.size(); ++i) {
            QVariantMap row = rows.at(i).toMap();
            row.insert("suggestedName", names.at(i));
            selections << row;
        }
        const QVariantMap answer = viewModel->saveProtocolDiscoverySelections(selections);
        QCOMPARE(answer.value("created"), QVariant(3));
        QCOMPARE(answer.value("ok"), QVariant(true));
        // Polls until the model lists the new connection by name before its status is changed.
        for (const QString &name : names) {
            QTRY_VERIFY(model->indexOf(name) >= 0);
            viewModel->changeProtocolStatus(name);
        }
        // Each created connection must reach a real server within 20 s.
        for (const QString &name : names)
            QTRY_COMPARE_WITH_TIMEOUT(status(name), QString("Connected"), 20000);
    }
};

QTEST_MAIN(TestDiscoveryNetns)
#include "tst_discovery_netns.moc"
