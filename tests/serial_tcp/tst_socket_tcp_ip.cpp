// The "SOCKET_TCP_IP" connection against a real peer: a QTcpServer of the test on
// 127.0.0.1. Line framing, the written JSON, a flood read as fast as it is taken (also from
// a peer that closes after it), the server closing the connection followed by reconnection,
// a refused connection and a disconnect asked for while connecting.
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "DriverTestKit.h"
#include "LineFramer.h"
#include "TestSupport.h"

namespace {
constexpr ProtocolType kSocket = 6;

ProtocolData socketData(const QString &name, const QString &host, quint16 port)
{
    ProtocolData data;
    data.name = name;
    data.SetCustomValue("Ip", host);
    data.SetCustomValue("Port", port);
    DriverTestKit::addTags(data);
    return data;
}
} // namespace

class TestSocketTcpIp : public QObject
{
    Q_OBJECT
    std::unique_ptr<DriverTestKit> kit;
    std::unique_ptr<QTcpServer> server;
    QTcpSocket *peer = nullptr; // owned by the server

    static QString name() { return DriverTestKit::connectionName(); }

    QTcpSocket *acceptPeer()
    {
        if (!server->hasPendingConnections() && !QTest::qWaitFor([&] { return server->hasPendingConnections(); }))
            return nullptr;
        return server->nextPendingConnection();
    }

    void connectToServer()
    {
        QVERIFY(kit->create(kSocket, socketData(name(), "127.0.0.1", server->serverPort())));
        kit->connection->Connect().waitForFinished();
        QVERIFY(peer = acceptPeer());
        QTRY_COMPARE(kit->statuses, QStringList{"Connected"});
    }

    void send(const QByteArray &bytes)
    {
        peer->write(bytes);
        QVERIFY(peer->waitForBytesWritten(5000));
    }

private Q_SLOTS:
    void initTestCase() { DriverTestKit::prepareLogs(); }

    void init()
    {
        kit = std::make_unique<DriverTestKit>();
        server = std::make_unique<QTcpServer>();
        QVERIFY(server->listen(QHostAddress::LocalHost, 0));
        peer = nullptr;
    }

    void cleanup()
    {
        kit.reset();
        server.reset();
    }

    void registration()
    {
        QCOMPARE(ProtocolIf::ProtocolTypeFromString("SOCKET_TCP_IP"), kSocket);
        QVERIFY(kit->create(kSocket, socketData(name(), "127.0.0.1", 1)));
        const ProtocolData props = kit->properties();
        QCOMPARE(props.type, kSocket);
        QCOMPARE(props.icon, "qrc:/images/images/tcp_ip.png");
        QCOMPARE(props.status, 0);
    }

    void receivedLines_data() { DriverTestKit::addFramingRows('\n', '\r'); }
    void receivedLines()
    {
        connectToServer();
        kit->checkFramingRow([this](const QByteArray &bytes) { send(bytes); }, '\n');
    }

    void rejectedLinesAreLogged()
    {
        connectToServer();
        QElapsedTimer clock;
        clock.start();
        send(QByteArray("[1,2]\n").repeated(20) + "{\"temp\":\n\n");
        send(QByteArray(LineFramer::kDefaultMaxFrameBytes + 100, 'x'));
        send("still the long line\n{\"done\":\"1\"}\n");
        QTRY_VERIFY(kit->values.contains("done=1"));
        // Long line after long line: told at most once a second.
        for (int i = 0; i < 10; ++i)
            send(QByteArray(LineFramer::kDefaultMaxFrameBytes + 100, 'x') + '\n');
        send("{\"done\":\"2\"}\n");
        QTRY_VERIFY(kit->values.contains("done=2"));
        QCOMPARE(kit->values, (QStringList{"done=1", "done=2"}));
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        const int too_long = DriverTestKit::countLogged(name(), "[ERROR] Line too long");
        QVERIFY2(too_long >= 1 && too_long <= clock.elapsed() / 1000 + 1, qPrintable(QString::number(too_long)));
        // Each line too long counts as one value lost.
        QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::droppedLogged(name(), "oversized"), qint64(11), 5000);
        // Arrays line after line: told at most once a second too.
        const int not_object = DriverTestKit::countLogged(
            name(), "[type=SOCKET_TCP_IP] [LEVEL=ERROR] [ERROR] Expected JSON object (details=Document is not a JSON object)");
        QVERIFY2(not_object >= 1 && not_object <= clock.elapsed() / 1000 + 1, qPrintable(QString::number(not_object)));
        // The cut-off object and the empty line.
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] Invalid JSON received (code="), 2);
    }

    void writtenValues()
    {
        connectToServer();
        QFuture<bool> first = kit->connection->Publish("a", "21.5", "Other::x");
        QFuture<bool> second = kit->connection->Publish("c", "say \"hi\"", "Other::x");
        second.waitForFinished();
        QVERIFY(first.result() && second.result());
        const QByteArray wire = "{\"temp\":\"21.5\"}{\"hum\":\"say \\\"hi\\\"\"}";
        QByteArray received;
        QTRY_VERIFY((received += peer->readAll()).size() >= wire.size());
        QCOMPARE(received, wire);
    }

    void floodIsReadAsFastAsTaken_data()
    {
        QTest::addColumn<bool>("peerCloses");
        QTest::newRow("peer stays") << false;
        // Its last lines may still wait unread when the close is seen.
        QTest::newRow("peer closes after its last line") << true;
    }

    // A peer sending faster than the tag's script takes the values: reading pauses (logged
    // once, as a notice) while the script runs are behind, and every value comes, in order,
    // or is counted: what one read brings beyond the script queue's room is dropped, and
    // what a closed peer's connection still held when the next one began.
    void floodIsReadAsFastAsTaken()
    {
        QFETCH(bool, peerCloses);
        QTemporaryDir dir;
        const QString script = dir.filePath("pass.sh");
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("printf '%s' \"$2\"\n");
        file.close();
        ProtocolData data = socketData(name(), "127.0.0.1", server->serverPort());
        data.TagAt("c").customData.insert("ScriptConfig",
                                          QVariantMap{{"ScriptName", "pass"}, {"ScriptCommand", "sh"},
                                                      {"ScriptPath", script}, {"ScriptTimeout", 10000},
                                                      {"ScriptReturnType", 1}, {"ScriptEnabled", true}});
        QVERIFY(kit->create(kSocket, data));
        ProtocolBase *connection = kit->connection;
        QMetaObject::invokeMethod(
            connection,
            [connection] {
                FlowLimits limits;
                limits.scriptRuns = 16;
                connection->setFlowLimits(limits);
            },
            Qt::BlockingQueuedConnection);
        kit->connection->Connect().waitForFinished();
        QVERIFY(peer = acceptPeer());
        QTRY_COMPARE(kit->statuses, QStringList{"Connected"});

        // Values of some 2 KB, so that one read brings a few dozen of them.
        constexpr int kValues = 300;
        QByteArray flood;
        for (int i = 0; i < kValues; ++i)
            flood += "{\"hum\":\"" + QByteArray::number(i).rightJustified(2000, '0') + "\"}\n";
        peer->write(flood);
        if (peerCloses)
            peer->disconnectFromHost();
        const auto accounted = [&] {
            return kit->values.size() + DriverTestKit::droppedLogged(name()) == kValues;
        };
        QTRY_VERIFY_WITH_TIMEOUT(accounted(), 120000);
        QVERIFY(kit->values.size() >= 16);
        for (qsizetype i = 1; i < kit->values.size(); ++i)
            QVERIFY(kit->values.at(i - 1).mid(2).toLongLong() < kit->values.at(i).mid(2).toLongLong());
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[LEVEL=INFO] [INFO] Reading paused while values are routed"), 1);
        QCOMPARE(DriverTestKit::countLogged(name(), "Invalid JSON received"), 0);
    }

    void serverClosingIsALossAndReconnects()
    {
        connectToServer();
        peer->close();
        // The reconnection series comes back to the server.
        QVERIFY(peer = acceptPeer());
        QTRY_COMPARE(kit->statuses, (QStringList{"Connected", "Disconnected", "Connected"}));
        send("{\"hum\":\"back\"}\n");
        QTRY_COMPARE(kit->values, QStringList{"c=back"});
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] Socket error (code=1 "), 1);
    }

    // The tags a received member feeds follow the connection's settings when they change,
    // and a tag made since (by a value routed to it) is fed too.
    void receivedMembersFollowChangedTags()
    {
        connectToServer();
        send("{\"hum\":\"1\"}\n");
        QTRY_COMPARE(kit->values, QStringList{"c=1"});
        ProtocolData changed = kit->properties();
        changed.TagAt("c").customData.insert("Variable", "humidity");
        changed.modified = true;
        kit->connection->SetProtocolData(changed).waitForFinished();
        QVERIFY(peer = acceptPeer());
        QTRY_VERIFY(kit->statuses.endsWith("Connected"));
        send("{\"hum\":\"2\",\"humidity\":\"3\"}\n");
        QTRY_COMPARE(kit->values, (QStringList{"c=1", "c=3"}));
    }

    void refusedConnection()
    {
        QVERIFY(kit->create(kSocket, socketData(name(), "127.0.0.1", TestSupport::freeTcpPort())));
        kit->connection->Connect().waitForFinished();
        QTRY_VERIFY_WITH_TIMEOUT(
            DriverTestKit::countLogged(name(), "[type=SOCKET_TCP_IP] [LEVEL=ERROR] [ERROR] Socket error (code=0 ") == 1,
            15000);
        // The attempt is over; a failed attempt changes no status and starts no series.
        QCOMPARE(kit->statuses, QStringList{});
        QCOMPARE(kit->properties().status, 0);
    }

    void disconnectWhileConnectingStaysDown()
    {
        // A host name is looked up first, so the attempt is still under way when the
        // disconnect, queued right behind the connect, runs.
        QVERIFY(kit->create(kSocket, socketData(name(), "localhost", server->serverPort())));
        auto *socket = kit->connection->findChild<QTcpSocket *>();
        QVERIFY(socket);
        QList<QAbstractSocket::SocketState> states;
        QObject::connect(socket, &QAbstractSocket::stateChanged, &kit->context,
                         [&states](QAbstractSocket::SocketState s) { states.append(s); }, Qt::QueuedConnection);
        kit->connection->Connect();
        kit->connection->Disconnect().waitForFinished();
        QTRY_VERIFY(states.contains(QAbstractSocket::UnconnectedState));
        QCOMPARE(kit->statuses, QStringList{});
        QCOMPARE(kit->properties().status, 0);
    }
};

QTEST_MAIN(TestSocketTcpIp)
#include "tst_socket_tcp_ip.moc"
