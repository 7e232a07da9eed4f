// Modbus TCP client and server against each other and against independent peers
// (a pymodbus server, the mbpoll master), all on 127.0.0.1.
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>
#include <utility>

#include "LogManager.h"
#include "DriverTestKit.h"
#include "ModbusTestKit.h"

using namespace ModbusTestKit;

namespace {
constexpr ProtocolType kTcpServer = 1;
constexpr ProtocolType kTcpClient = 2;

QVariantMap clientSettings(quint16 port)
{
    return {{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"PollingTime", 100}, {"Timeout", 5000},
            {"Retries", 0}};
}

QVariantMap serverSettings(quint16 port, int unit)
{
    QVariantMap settings = serverTables();
    settings.insert({{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"id", unit}});
    return settings;
}

// mbpoll's options and peer for a request to our server on port.
QStringList mbpollTcp(quint16 port, const QStringList &request)
{
    return QStringList{"-m", "tcp", "-p", QString::number(port)} + request + QStringList{"127.0.0.1"};
}

// A relay on 127.0.0.1 between clients and a server: the server's answers pass at once, what
// a client sends is held while the test asks and then passes on in the order it came.
class HoldingRelay : public QObject
{
public:
    explicit HoldingRelay(quint16 server_port) : server_port_(server_port)
    {
        connect(&listener_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = listener_.nextPendingConnection()) {
                auto *server = new QTcpSocket(client);
                server->connectToHost(QHostAddress::LocalHost, server_port_);
                connect(server, &QTcpSocket::readyRead, client, [client, server] { client->write(server->readAll()); });
                connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                connect(client, &QTcpSocket::readyRead, this, [this, client, server] {
                    held_ += client->readAll();
                    pass(server);
                });
                servers_.append(server);
            }
        });
    }
    bool listen() { return listener_.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return listener_.serverPort(); }
    void hold() { holding_ = true; }
    void release()
    {
        holding_ = false;
        for (QTcpSocket *server : std::as_const(servers_))
            if (server)
                pass(server);
    }
    // Bytes the clients sent that wait, and that passed on.
    qsizetype heldBytes() const { return held_.size(); }
    qint64 passedBytes() const { return passed_; }

private:
    void pass(QTcpSocket *server)
    {
        if (holding_)
            return;
        passed_ += held_.size();
        server->write(std::exchange(held_, QByteArray()));
    }

    QTcpServer listener_;
    quint16 server_port_;
    QList<QPointer<QTcpSocket>> servers_;
    bool holding_ = false;
    QByteArray held_;
    qint64 passed_ = 0;
};
} // namespace

class TestModbusTcp : public QObject, public ManagerFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { startWithEmptyLog(); }

    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Every table of two units at the same addresses, writes of coils and registers,
    // refused values and a write answered with an exception.
    void clientAgainstPymodbus()
    {
        PymodbusServer server(TestSupport::freeTcpPort());
        QVERIFY(server.start());
        create(kTcpClient, connection(master, clientSettings(server.port()),
                                      {tag("di1_u1", 1, 1, 1), tag("di1_u2", 1, 1, 2), tag("co1_u1", 2, 1, 1),
                                       tag("co1_u2", 2, 1, 2), tag("ir5_u1", 3, 5, 1), tag("ir5_u2", 3, 5, 2),
                                       tag("hr7_u1", 4, 7, 1), tag("hr7_u2", 4, 7, 2), tag("hr8_u1", 4, 8, 1),
                                       tag("hr99_u1", 4, 99, 1), tag("hr500_u1", 4, 500, 1)}));
        connectAndWait(master);

        // Tags of units 1 and 2 on the same address each get their own unit's value.
        const QList<QPair<QString, QString>> reads = {
            {"di1_u1", "1"},    {"di1_u2", "0"},    {"co1_u1", "0"},    {"co1_u2", "1"},
            {"ir5_u1", "105"},  {"ir5_u2", "205"},  {"hr7_u1", "1007"}, {"hr7_u2", "2007"},
            {"hr99_u1", "65535"},
        };
        for (const auto &[name, expected] : reads)
            QTRY_COMPARE(value(*manager, master, name), expected);

        QVERIFY(publish(*manager, master, "hr7_u1", "4321"));
        QVERIFY(publish(*manager, master, "co1_u1", "TRUE"));
        QVERIFY(publish(*manager, master, "co1_u2", "0"));
        QTRY_COMPARE(value(*manager, master, "hr7_u1"), QString("4321"));
        QTRY_COMPARE(value(*manager, master, "co1_u1"), QString("1"));
        QTRY_COMPARE(value(*manager, master, "co1_u2"), QString("0"));
        QCOMPARE(value(*manager, master, "hr7_u2"), QString("2007"));

        // Refused texts never reach the server. The marker write to hr8 is sent after
        // them; once it is read back, a refused value would have been read on hr7 too.
        const QList<QPair<QString, QString>> refused = {{"hr7_u1", "abc"},   {"hr7_u1", "2.5"}, {"hr7_u1", ""},
                                                        {"hr7_u1", "70000"}, {"hr7_u1", "-1"},  {"co1_u1", "5"}};
        for (const auto &[name, text] : refused)
            QVERIFY(publish(*manager, master, name, text));
        QVERIFY(publish(*manager, master, "hr8_u1", "9"));
        QTRY_COMPARE(value(*manager, master, "hr8_u1"), QString("9"));
        QCOMPARE(value(*manager, master, "hr7_u1"), QString("4321"));
        QCOMPARE(value(*manager, master, "co1_u1"), QString("1"));
        // Each is counted as dropped in the connection's summary line.
        QTRY_COMPARE(DriverTestKit::droppedLogged(master, "invalid_value"), qint64(refused.size()));

        // Address 500 lies outside the server's tables: reads and writes come back as exceptions.
        QVERIFY(publish(*manager, master, "hr500_u1", "1"));
        QF_VERIFY_LOGGED(master, "[ERROR] Modbus TCP write error (code=2 ");
        QF_VERIFY_LOGGED(master, "[ERROR] Modbus TCP read error (code=6 ");
    }

    // A server that accepts but never answers: each read ends by time-out, the connection stays.
    void silentServer()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket *> accepted;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = silent.nextPendingConnection())
                accepted.append(socket);
        });
        QVariantMap settings = clientSettings(silent.serverPort());
        settings.insert({{"Timeout", 200}, {"Retries", 1}});
        create(kTcpClient, connection(master, settings, {tag("hr1", 4, 1, 1)}));
        connectAndWait(master);
        QTRY_VERIFY(!accepted.isEmpty());
        QF_VERIFY_LOGGED(master, "[ERROR] Modbus TCP read error (code=5 ");
        QCOMPARE(status(*manager, master), 1);
        QCOMPARE(statuses->count(master, "Disconnected"), 0);
    }

    // "PollingTime" 0: the next cycle follows the answer (here the time-out) of the last one,
    // and no polling tick runs while a read is outstanding.
    void pollingWaitsForTheAnswer()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        int requests = 0;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = silent.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [&requests, socket] {
                    requests += int(socket->readAll().size() / 12);
                });
            }
        });
        QVariantMap settings = clientSettings(silent.serverPort());
        settings.insert({{"PollingTime", 0}, {"Timeout", 300}, {"Retries", 0}});
        create(kTcpClient, connection(master, settings, {tag("hr1", 4, 1, 1)}));
        connectAndWait(master);
        QTRY_COMPARE(requests, 1);
        QObject *client = manager->Protocol(master).get();
        auto polling_tick_armed = [client] {
            bool armed = false;
            QMetaObject::invokeMethod(
                client,
                [client, &armed] {
                    for (const QTimer *timer : client->findChildren<QTimer *>(Qt::FindDirectChildrenOnly))
                        armed = armed || timer->isActive();
                },
                Qt::BlockingQueuedConnection);
            return armed;
        };
        QVERIFY(!polling_tick_armed());
        QTRY_COMPARE_WITH_TIMEOUT(requests, 2, 5000);
        QVERIFY(!polling_tick_armed());
        QCOMPARE(status(*manager, master), 1);
    }

    // Failures that repeat with every poll or routed value are told at most once a second:
    // reads of three tags outside the server's tables, polled without pause (the relay counts
    // the requests), and values routed to a tag the connection does not have (a link script
    // that does not run hands them on).
    void repeatedFailuresAreToldOnceASecond()
    {
        PymodbusServer server(TestSupport::freeTcpPort());
        QVERIFY(server.start());
        HoldingRelay relay(server.port());
        QVERIFY(relay.listen());
        QElapsedTimer clock;
        clock.start();
        QVariantMap settings = clientSettings(relay.port());
        settings.insert("PollingTime", 0);
        create(kTcpClient,
               connection(master, settings, {tag("hr500", 4, 500, 1), tag("hr501", 4, 501, 1), tag("hr502", 4, 502, 1)}));
        connectAndWait(master);
        const QVariantMap not_run{{"ScriptName", "off"}, {"ScriptCommand", "sh"}, {"ScriptEnabled", false}};
        constexpr int kMissing = 20;
        for (int i = 1; i <= kMissing; ++i)
            manager->Protocol(master)->PublishWithScript("missing", QString::number(i), "Test::source", not_run);
        constexpr int kReadRequestBytes = 12;
        QTRY_VERIFY_WITH_TIMEOUT(relay.passedBytes() >= 300 * kReadRequestBytes, 30000);
        QTRY_COMPARE(DriverTestKit::droppedLogged(master, "no_target"), qint64(kMissing));
        const int reads = DriverTestKit::countLogged(master, "[ERROR] Modbus TCP read error (code=6 ");
        const int writes = DriverTestKit::countLogged(master, "[ERROR] Write aborted: tag not found (details=tag=missing)");
        const qint64 allowed = clock.elapsed() / 1000 + 1;
        QVERIFY2(reads >= 1 && reads <= allowed, qPrintable(QStringLiteral("%1 lines, %2 s").arg(reads).arg(allowed)));
        QVERIFY2(writes >= 1 && writes <= allowed, qPrintable(QStringLiteral("%1 lines, %2 s").arg(writes).arg(allowed)));
    }

    // The server goes away and comes back: the loss is announced and the client reconnects.
    void serverGoesAway()
    {
        PymodbusServer server(TestSupport::freeTcpPort());
        QVERIFY(server.start());
        create(kTcpClient, connection(master, clientSettings(server.port()), {tag("hr7", 4, 7, 1)}));
        connectAndWait(master);
        QVERIFY(publish(*manager, master, "hr7", "5"));
        QTRY_COMPARE(value(*manager, master, "hr7"), QString("5"));

        server.stop();
        QTRY_COMPARE_WITH_TIMEOUT(statuses->count(master, "Disconnected"), 1, 10000);
        QCOMPARE(statuses->last(master).userRequested, false);
        QCOMPARE(status(*manager, master), 0);

        QVERIFY(server.start());
        QTRY_COMPARE_WITH_TIMEOUT(statuses->count(master, "Connected"), 2, 15000);
        // A fresh server holds its initial value again, and polling has resumed.
        QTRY_COMPARE(value(*manager, master, "hr7"), QString("1007"));
    }

    // A flood of values a register cannot hold: each is counted, in at most one summary line a
    // second, with no line of its own.
    void refusedWriteFloodIsSummarised()
    {
        const quint16 port = TestSupport::freeTcpPort();
        create(kTcpServer, connection(slave, serverSettings(port, 1), {tag("s_hr10", 4, 10)}));
        connectAndWait(slave);
        constexpr int kRefused = 3000;
        QElapsedTimer clock;
        clock.start();
        QFuture<bool> last;
        for (int i = 0; i < kRefused; ++i)
            last = manager->Protocol(slave)->Publish("s_hr10", QStringLiteral("x%1").arg(i), "Test::source");
        last.waitForFinished();
        QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::droppedLogged(slave, "invalid_value"), qint64(kRefused), 15000);
        const qint64 elapsed_s = clock.elapsed() / 1000;
        const int lines = DriverTestKit::countLogged(slave, "[ERROR] Values dropped");
        QVERIFY2(lines <= elapsed_s + 1, qPrintable(QStringLiteral("%1 lines in %2 s").arg(lines).arg(elapsed_s)));
        QCOMPARE(DriverTestKit::countLogged(slave, "[ERROR]"), lines);
    }

    // A write sent while a reading of its register is under way: the reading, answered after
    // the write left, describes the register before it and must not win over the value
    // written. Tag and server end on the last value written and keep it. A value the register
    // had moved on to, which the tag never held, is let go for the write and counted as
    // overtaken, once however often it is read so; the value the tag holds, or the echo of the
    // write before (a reading asked between two writes), is no loss.
    void writeWinsOverAnOlderReading_data()
    {
        // Each step: the value the server takes while a reading is held (empty: none), then a
        // write sent before the relay lets both pass.
        QTest::addColumn<QStringList>("serverSets");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<qint64>("overtaken");
        QTest::newRow("register moved on") << QStringList{"1008"} << QStringList{"5"} << qint64(1);
        QTest::newRow("register as the tag holds it") << QStringList{""} << QStringList{"5"} << qint64(0);
        QTest::newRow("echo of the write before") << QStringList{"", ""} << QStringList{"5", "6"} << qint64(0);
        QTest::newRow("moved on and then the echo") << QStringList{"1008", ""} << QStringList{"5", "6"} << qint64(1);
        QTest::newRow("moved on to one value twice") << QStringList{"1008", "1008"} << QStringList{"5", "6"}
                                                      << qint64(1);
        QTest::newRow("moved on twice") << QStringList{"1008", "1009"} << QStringList{"5", "6"} << qint64(2);
    }

    void writeWinsOverAnOlderReading()
    {
        QFETCH(QStringList, serverSets);
        QFETCH(QStringList, writes);
        QFETCH(qint64, overtaken);
        const quint16 port = TestSupport::freeTcpPort();
        create(kTcpServer, connection(slave, serverSettings(port, 1), {tag("s_hr10", 4, 10)}));
        connectAndWait(slave);
        QVERIFY(publish(*manager, slave, "s_hr10", "1007"));
        HoldingRelay relay(port);
        QVERIFY(relay.listen());
        create(kTcpClient, connection(master, clientSettings(relay.port()), {tag("m_hr10", 4, 10, 1)}));
        connectAndWait(master);
        QTRY_COMPARE(value(*manager, master, "m_hr10"), QString("1007"));
        // A request of Modbus TCP to one register is 12 bytes: a reading, then the write; the
        // reading is answered with what the server holds when the relay lets both pass, and
        // the next reading is held again (the client asks it only once the answer came).
        constexpr qsizetype kRequestBytes = 12;
        qint64 passed = 0;
        relay.hold();
        for (qsizetype step = 0; step < writes.size(); ++step) {
            QTRY_COMPARE(relay.heldBytes(), kRequestBytes);
            if (!serverSets.at(step).isEmpty())
                QVERIFY(publish(*manager, slave, "s_hr10", serverSets.at(step)));
            QVERIFY(publish(*manager, master, "m_hr10", writes.at(step)));
            QTRY_COMPARE(relay.heldBytes(), 2 * kRequestBytes);
            passed = relay.passedBytes();
            relay.release();
            if (step + 1 < writes.size())
                relay.hold();
        }
        QTRY_COMPARE(value(*manager, master, "m_hr10"), writes.constLast());
        // Five readings later both still hold it.
        QTRY_VERIFY_WITH_TIMEOUT(relay.passedBytes() >= passed + 7 * kRequestBytes, 15000);
        QCOMPARE(value(*manager, master, "m_hr10"), writes.constLast());
        QCOMPARE(value(*manager, slave, "s_hr10"), writes.constLast());
        // The stop logs what was counted (a busy machine may need long for it: the stop ends
        // as soon as the connections settled).
        manager->StopAllProtocols(60000);
        LogManager::instance().logError(master, "TEST", "end of test marker");
        QF_VERIFY_LOGGED(master, "end of test marker");
        QCOMPARE(DriverTestKit::droppedLogged(master, "overtaken"), overtaken);
    }

    // Our client and our server: values both ways, tags matched by table and address,
    // disconnects asked for and a server that stops.
    void clientAgainstOwnServer()
    {
        const quint16 port = TestSupport::freeTcpPort();
        create(kTcpServer, connection(slave, serverSettings(port, 1),
                                      {tag("s_co10", 2, 10), tag("s_hr10", 4, 10), tag("s_hr20a", 4, 20),
                                       tag("s_hr20b", 4, 20)}));
        create(kTcpClient, connection(master, clientSettings(port),
                                      {tag("m_co10", 2, 10, 1), tag("m_hr10", 4, 10, 1), tag("m_hr20", 4, 20, 1)}));
        connectAndWait(slave);
        connectAndWait(master);

        QVERIFY(publish(*manager, slave, "s_hr10", "1234"));
        QVERIFY(publish(*manager, slave, "s_co10", "true"));
        QTRY_COMPARE(value(*manager, master, "m_hr10"), QString("1234"));
        QTRY_COMPARE(value(*manager, master, "m_co10"), QString("1"));

        // A master's write reaches every tag of that table and address, and no other.
        QVERIFY(publish(*manager, master, "m_hr20", "777"));
        QTRY_COMPARE(value(*manager, slave, "s_hr20a"), QString("777"));
        QTRY_COMPARE(value(*manager, slave, "s_hr20b"), QString("777"));
        QVERIFY(publish(*manager, master, "m_co10", "0"));
        QTRY_COMPARE(value(*manager, slave, "s_co10"), QString("0"));
        QCOMPARE(value(*manager, slave, "s_hr10"), QString("1234"));

        // A refused value leaves the register as it was.
        QVERIFY(publish(*manager, slave, "s_hr10", "abc"));
        QVERIFY(publish(*manager, slave, "s_hr20a", "1"));
        QTRY_COMPARE(value(*manager, master, "m_hr20"), QString("1"));
        QCOMPARE(value(*manager, master, "m_hr10"), QString("1234"));
        QTRY_COMPARE(DriverTestKit::droppedLogged(slave, "invalid_value"), qint64(1));

        // A disconnect asked for is announced, also when the socket still holds a request
        // and closes only later; the client connects again afterwards.
        manager->Protocol(master)->Publish("m_hr20", "778", "Test::source");
        manager->Protocol(master)->Disconnect();
        QTRY_COMPARE(statuses->count(master, "Disconnected"), 1);
        QCOMPARE(statuses->last(master).userRequested, true);
        QCOMPARE(status(*manager, master), 0);
        connectAndWait(master);
        QVERIFY(publish(*manager, slave, "s_hr10", "42"));
        QTRY_COMPARE(value(*manager, master, "m_hr10"), QString("42"));

        // The server stops: the client loses it and comes back when it serves again, with
        // fresh tables.
        manager->Protocol(slave)->Disconnect();
        QTRY_COMPARE(statuses->count(slave, "Disconnected"), 1);
        QCOMPARE(statuses->last(slave).userRequested, true);
        QTRY_COMPARE_WITH_TIMEOUT(statuses->count(master, "Disconnected"), 2, 10000);
        QCOMPARE(statuses->last(master).userRequested, false);
        connectAndWait(slave);
        QTRY_COMPARE_WITH_TIMEOUT(statuses->count(master, "Connected"), 3, 15000);
        QTRY_COMPARE(value(*manager, master, "m_hr10"), QString("0"));
    }

    // A tag keeps the last value polled while writes to its register go on: a value equal to
    // that reading is still written once another value was written after it.
    void valueEqualToAnOlderReadingIsWritten()
    {
        const quint16 port = TestSupport::freeTcpPort();
        QVariantMap slow_polling = clientSettings(port);
        slow_polling.insert("PollingTime", 3000);
        create(kTcpServer, connection(slave, serverSettings(port, 1), {tag("s_hr10", 4, 10)}));
        create(kTcpClient, connection(master, slow_polling, {tag("m_hr10", 4, 10, 1)}));
        connectAndWait(slave);
        QVERIFY(publish(*manager, slave, "s_hr10", "5"));
        connectAndWait(master);
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, master, "m_hr10"), QString("5"), 10000);

        QVERIFY(publish(*manager, master, "m_hr10", "7"));
        QTRY_COMPARE(value(*manager, slave, "s_hr10"), QString("7"));
        QVERIFY(publish(*manager, master, "m_hr10", "5"));
        QTRY_COMPARE(value(*manager, slave, "s_hr10"), QString("5"));
    }

    // A stop with writes under way waits for their replies: what the server answered is
    // delivered and counted nowhere as dropped, also when the connection closes right after.
    void stopWaitsForTheRepliesOfWritesUnderWay()
    {
        const quint16 port = TestSupport::freeTcpPort();
        create(kTcpServer, connection(slave, serverSettings(port, 1), {tag("s_hr10", 4, 10)}));
        create(kTcpClient, connection(master, clientSettings(port), {tag("m_hr10", 4, 10, 1)}));
        connectAndWait(slave);
        connectAndWait(master);
        const int writes = 40;
        for (int i = 1; i <= writes; ++i)
            manager->Protocol(master)->Publish("m_hr10", QString::number(i), "Test::source");
        manager->StopAllProtocols(5000);
        QTRY_COMPARE(statuses->count(master, "Disconnected"), 1);
        QCOMPARE(value(*manager, slave, "s_hr10"), QString::number(writes));
        LogManager::instance().logError(master, "TEST", "end of test marker");
        QF_VERIFY_LOGGED(master, "end of test marker");
        const QStringList lines = logLines(master);
        for (const QString &line : lines)
            QVERIFY2(!line.contains("Values dropped"), qPrintable(line));
    }

    // The program's stop ends a client before the server of this program it reads from, also
    // when the server's name comes first and the client polls without pause: a normal stop
    // logs no error.
    void stopEndsClientsBeforeTheirServer()
    {
        const QString server = QStringLiteral("%1.A-Server").arg(QTest::currentTestFunction());
        const QString client = QStringLiteral("%1.Z-Client").arg(QTest::currentTestFunction());
        const quint16 port = TestSupport::freeTcpPort();
        QVariantMap polling = clientSettings(port);
        polling.insert("PollingTime", 0);
        create(kTcpServer, connection(server, serverSettings(port, 1), {tag("s_hr10", 4, 10)}));
        create(kTcpClient, connection(client, polling, {tag("m_hr10", 4, 10, 1)}));
        for (int round = 1; round <= 5; ++round) {
            connectAndWait(server);
            connectAndWait(client);
            QVERIFY(publish(*manager, server, "s_hr10", QString::number(round)));
            QTRY_COMPARE(value(*manager, client, "m_hr10"), QString::number(round));
            manager->StopAllProtocols(1500);
            QTRY_COMPARE(statuses->count(client, "Disconnected"), round);
            QTRY_COMPARE(statuses->count(server, "Disconnected"), round);
            QVERIFY(statuses->last(client).userRequested);
        }
        LogManager::instance().logError(client, "TEST", "end of test marker");
        QF_VERIFY_LOGGED(client, "end of test marker");
        const QStringList lines = logLines(client);
        for (const QString &line : lines)
            QVERIFY2(!line.contains("LEVEL=ERROR") || line.contains("end of test marker"), qPrintable(line));
    }

    // An independent master reads what tags published and writes values that come back
    // as tag values.
    void serverAgainstMbpoll()
    {
        const quint16 port = TestSupport::freeTcpPort();
        // A table of 65536 entries reaches the last address.
        QVariantMap settings = serverSettings(port, 7);
        settings.insert("Holdings", 65536);
        create(kTcpServer, connection(slave, settings,
                                      {tag("co10", 2, 10), tag("co11", 2, 11), tag("hr10", 4, 10),
                                       tag("hr11a", 4, 11), tag("hr11b", 4, 11), tag("hr12", 4, 12),
                                       tag("hrTop", 4, 65535)}));
        connectAndWait(slave);
        QVERIFY(publish(*manager, slave, "hrTop", "99"));
        QCOMPARE(mbpollValues(mbpoll(mbpollTcp(port, mbpollRequest("4", 7, 65535)))).value(65535, -1), 99);

        QVERIFY(publish(*manager, slave, "hr10", "1234"));
        QVERIFY(publish(*manager, slave, "co11", "1"));
        QMap<int, int> holding = mbpollValues(mbpoll(mbpollTcp(port, mbpollRequest("4", 7, 10))));
        QCOMPARE(holding.value(10, -1), 1234);
        const QMap<int, int> coils = mbpollValues(mbpoll(mbpollTcp(port, mbpollRequest("0", 7, 10, 2))));
        QCOMPARE(coils.value(10, -1), 0);
        QCOMPARE(coils.value(11, -1), 1);
        // Requests for another unit stay unanswered.
        QVERIFY(!mbpoll(mbpollTcp(port, mbpollRequest("4", 8, 10) + QStringList{"-o", "0.3"})).ok);

        QVERIFY(mbpoll(mbpollTcp(port, mbpollRequest("4", 7, 10, 0)) + QStringList{"5", "6", "7"}).ok);
        QTRY_COMPARE(value(*manager, slave, "hr10"), QString("5"));
        QTRY_COMPARE(value(*manager, slave, "hr11a"), QString("6"));
        QTRY_COMPARE(value(*manager, slave, "hr11b"), QString("6"));
        QTRY_COMPARE(value(*manager, slave, "hr12"), QString("7"));
        QCOMPARE(value(*manager, slave, "co10"), QString());

        QVERIFY(mbpoll(mbpollTcp(port, mbpollRequest("0", 7, 10, 0)) + QStringList{"1"}).ok);
        QTRY_COMPARE(value(*manager, slave, "co10"), QString("1"));
        QCOMPARE(value(*manager, slave, "hr10"), QString("5"));

        QVERIFY(publish(*manager, slave, "hr12", "70000"));
        holding = mbpollValues(mbpoll(mbpollTcp(port, mbpollRequest("4", 7, 12))));
        QCOMPARE(holding.value(12, -1), 7);
        QTRY_VERIFY(DriverTestKit::droppedLogged(slave, "invalid_value") >= 1);
        // Masters coming and going leave the server serving.
        QCOMPARE(status(*manager, slave), 1);
    }

    // A block write reaches every tag on its entries (two tags share each address, another
    // table's tags at the same addresses stay), also after the tags were replaced: a moved
    // tag follows its new address and a removed address no longer feeds anyone.
    void serverWriteFindsEveryTagOfItsEntries()
    {
        const quint16 port = TestSupport::freeTcpPort();
        constexpr int kEntries = 60;
        QList<TagData> tags;
        for (int i = 0; i < kEntries; ++i) {
            tags << tag(QStringLiteral("a%1").arg(i), 4, i) << tag(QStringLiteral("b%1").arg(i), 4, i)
                 << tag(QStringLiteral("in%1").arg(i), 3, i);
        }
        create(kTcpServer, connection(slave, serverSettings(port, 1), tags));
        connectAndWait(slave);

        QStringList values;
        for (int i = 0; i < kEntries; ++i)
            values << QString::number(1000 + i);
        QVERIFY(mbpoll(mbpollTcp(port, mbpollRequest("4", 1, 0, 0)) + values).ok);
        QTRY_COMPARE(value(*manager, slave, QStringLiteral("b%1").arg(kEntries - 1)), values.last());
        const ProtocolData written = properties(*manager, slave);
        for (int i = 0; i < kEntries; ++i) {
            QCOMPARE(written.tags.value(QStringLiteral("a%1").arg(i)).value, values.at(i));
            QCOMPARE(written.tags.value(QStringLiteral("b%1").arg(i)).value, values.at(i));
            QCOMPARE(written.tags.value(QStringLiteral("in%1").arg(i)).value, QString());
        }

        ProtocolData changed = properties(*manager, slave);
        changed.tags.clear();
        changed.SetTag(tag("moved", 4, 70));
        changed.SetTag(tag("coil", 2, 70));
        changed.modified = true;
        manager->Protocol(slave)->SetProtocolData(changed).waitForFinished();
        QTRY_COMPARE(status(*manager, slave), 1);
        QVERIFY(mbpoll(mbpollTcp(port, mbpollRequest("4", 1, 0, 0)) + QStringList{"5"}).ok);
        QVERIFY(mbpoll(mbpollTcp(port, mbpollRequest("4", 1, 70, 0)) + QStringList{"6"}).ok);
        QTRY_COMPARE(value(*manager, slave, "moved"), QString("6"));
        QVERIFY(mbpoll(mbpollTcp(port, mbpollRequest("0", 1, 70, 0)) + QStringList{"1"}).ok);
        QTRY_COMPARE(value(*manager, slave, "coil"), QString("1"));
        QCOMPARE(value(*manager, slave, "moved"), QString("6"));
        QCOMPARE(properties(*manager, slave).tags.size(), 2);
    }

    // A server connection destroyed while a master is still connected to it (a stop under
    // load, where the master is still being answered): nothing of that master's session
    // outlives the server. The check is LeakSanitizer's, when the program ends.
    void serverDestroyedWhileAMasterIsConnected()
    {
        const quint16 port = TestSupport::freeTcpPort();
        ProtocolIf *server = ProtocolIf::Factories().value(kTcpServer)(
            connection(slave, serverSettings(port, 1), {tag("r", 4, 0)}), nullptr);
        QVERIFY(server);
        TestSupport::await(server->Connect());
        QTcpSocket master;
        master.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(master.waitForConnected(5000));
        master.write(QByteArray::fromHex("000100000006010600000007")); // write 7 to register 0
        QTRY_COMPARE(TestSupport::await(server->GetProperties()).tags.value("r").value, QString("7"));
        delete server;
        QTRY_COMPARE(master.state(), QAbstractSocket::UnconnectedState);
    }

    // A port already taken: the device error is logged and the server does not serve.
    void serverPortTaken()
    {
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
        create(kTcpServer, connection(slave, serverSettings(squatter.serverPort(), 1), {}));
        manager->Protocol(slave)->Connect();
        QF_VERIFY_LOGGED(slave, "[ERROR] Modbus TCP server error (code=3 ");
        QCOMPARE(status(*manager, slave), 0);
        QCOMPARE(statuses->count(slave, "Connected"), 0);
    }
};

QTEST_GUILESS_MAIN(TestModbusTcp)
#include "tst_modbus_tcp.moc"
