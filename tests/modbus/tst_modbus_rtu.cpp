// Modbus RTU server and client over the server's own virtual port pair, against each other
// and against an independent master (mbpoll).
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "DriverTestKit.h"
#include "ModbusTestKit.h"
#include "ModbusVirtualPortPair.h"
#include "SerialPortPair.h"

using namespace ModbusTestKit;

namespace {
constexpr ProtocolType kRtuClient = 3;
constexpr ProtocolType kRtuServer = 4;

QVariantMap serialSettings()
{
    return {{"BaudRate", 115200}, {"DataBits", 8}, {"Parity", 0}, {"StopBits", 1}};
}

QVariantMap serverSettings()
{
    QVariantMap settings = serialSettings();
    settings.insert(serverTables());
    // Ignored: an RTU server always answers as server address 1.
    settings.insert("id", 5);
    return settings;
}

QStringList mbpollRtu(const QString &port, const QStringList &request)
{
    return QStringList{"-m", "rtu", "-b", "115200", "-P", "none", "-d", "8", "-s", "1"} + request
           + QStringList{port};
}
} // namespace

class TestModbusRtu : public QObject, public ManagerFixture
{
    Q_OBJECT
    QString port(const QString &name) { return properties(*manager, name).customData.value("Port").toString(); }

private Q_SLOTS:
    void initTestCase() { startWithEmptyLog(); }

    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Each server has a pair of its own; "Port" names the end for the master, published at a
    // fixed path named after the connection: the same again for a server made anew under that
    // name (a restart, an import), following a rename, gone with the server.
    void virtualPairsArePrivate()
    {
        ProtocolData data = connection(slave, serverSettings(), {});
        data.customData.insert("Port", "COM7");
        create(kRtuServer, data);
        const QString other = slave + "2";
        data.name = other;
        create(kRtuServer, data);

        const QString first = port(slave);
        const QString second = port(other);
        QCOMPARE(first, ModbusVirtualPortPair::fixedPortPath(slave));
        QCOMPARE(second, ModbusVirtualPortPair::fixedPortPath(other));
        QVERIFY(first != second);
        for (const QString &path : {first, second}) {
            const QFileInfo master_end(path);
            QVERIFY(master_end.isSymLink() && master_end.exists());
            QVERIFY(master_end.symLinkTarget().startsWith("/dev/pts/"));
            QVERIFY(master_end.absolutePath().startsWith(SerialPortPair::runtimeFolder() + "/"));
        }

        // Data applied later cannot point "Port" anywhere else.
        ProtocolData changed = properties(*manager, slave);
        changed.customData.insert("Port", "COM9");
        changed.modified = true;
        QString name = slave;
        manager->UpdateProtocol(name, changed, false);
        QTRY_COMPARE(port(slave), first);

        // Removing one server removes its pair and leaves the other's serving.
        manager->RemoveProtocol(slave);
        QVERIFY(!QFileInfo(first).isSymLink());
        QVERIFY(QFileInfo::exists(second));
        connectAndWait(other);
        const QMap<int, int> holding = mbpollValues(mbpoll(mbpollRtu(second, mbpollRequest("4", 1, 0))));
        QCOMPARE(holding.value(0, -1), 0);

        // Made anew under the same name, the server is found at the same path.
        create(kRtuServer, connection(slave, serverSettings(), {}));
        QCOMPARE(port(slave), first);
        QVERIFY(QFileInfo::exists(first));

        // A renamed server moves its port to the new name's path.
        ProtocolData renamed = properties(*manager, slave);
        renamed.name = slave + "_renamed";
        renamed.modified = true;
        name = slave;
        manager->UpdateProtocol(name, renamed, true);
        const QString moved = ModbusVirtualPortPair::fixedPortPath(renamed.name);
        QTRY_COMPARE(port(renamed.name), moved);
        QVERIFY(QFileInfo::exists(moved));
        QVERIFY(!QFileInfo(first).isSymLink());
    }

    // Names that are no file names get a path of their own each.
    void fixedPortPathOfAnyName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "RtuSrv" << "RtuSrv";
        QTest::newRow("blank and slash") << "Line 1/A" << "Line_1_A_";
        QTest::newRow("dots") << ".." << "__";
        QTest::newRow("socat separators") << "a:b,c!d" << "a_b_c_d_";
    }

    void fixedPortPathOfAnyName()
    {
        QFETCH(QString, name);
        QFETCH(QString, file);
        const QFileInfo path(ModbusVirtualPortPair::fixedPortPath(name));
        QCOMPARE(path.absolutePath(), QDir(SerialPortPair::runtimeFolder()).filePath("ports"));
        QVERIFY2(path.fileName().startsWith(file), qPrintable(path.fileName()));
        QVERIFY(file == name || path.fileName().size() == file.size() + 8);
    }

    // Our RTU client on the master end of our RTU server's pair.
    void clientAgainstOwnServer()
    {
        create(kRtuServer, connection(slave, serverSettings(),
                                      {tag("s_co3", 2, 3), tag("s_hr4", 4, 4), tag("s_hr4b", 4, 4)}));
        QVariantMap client = serialSettings();
        client.insert({{"Port", port(slave)}, {"PollingTime", 100}, {"Timeout", 5000}, {"Retries", 0}});
        create(kRtuClient, connection(master, client, {tag("m_co3", 2, 3, 1), tag("m_hr4", 4, 4, 1)}));
        connectAndWait(slave);
        connectAndWait(master);

        QVERIFY(publish(*manager, slave, "s_hr4", "4242"));
        QVERIFY(publish(*manager, slave, "s_co3", "1"));
        QTRY_COMPARE(value(*manager, master, "m_hr4"), QString("4242"));
        QTRY_COMPARE(value(*manager, master, "m_co3"), QString("1"));

        QVERIFY(publish(*manager, master, "m_hr4", "17"));
        QTRY_COMPARE(value(*manager, slave, "s_hr4"), QString("17"));
        QTRY_COMPARE(value(*manager, slave, "s_hr4b"), QString("17"));
        QVERIFY(publish(*manager, master, "m_co3", "false"));
        QTRY_COMPARE(value(*manager, slave, "s_co3"), QString("0"));

        QVERIFY(publish(*manager, master, "m_hr4", "65536"));
        QTRY_COMPARE(DriverTestKit::droppedLogged(master, "invalid_value"), qint64(1));
        QCOMPARE(value(*manager, slave, "s_hr4"), QString("17"));
    }

    // An independent RTU master on the server's "Port".
    void serverAgainstMbpoll()
    {
        create(kRtuServer, connection(slave, serverSettings(),
                                      {tag("co2", 2, 2), tag("hr1", 4, 1), tag("hr2", 4, 2), tag("hr3", 4, 3)}));
        connectAndWait(slave);
        const QString master_end = port(slave);

        QVERIFY(publish(*manager, slave, "hr1", "65535"));
        const QMap<int, int> holding = mbpollValues(mbpoll(mbpollRtu(master_end, mbpollRequest("4", 1, 1, 3))));
        QCOMPARE(holding.value(1, -1), 65535);
        QCOMPARE(holding.value(2, -1), 0);

        QVERIFY(mbpoll(mbpollRtu(master_end, mbpollRequest("4", 1, 2, 0)) + QStringList{"21", "22"}).ok);
        QTRY_COMPARE(value(*manager, slave, "hr2"), QString("21"));
        QTRY_COMPARE(value(*manager, slave, "hr3"), QString("22"));
        QVERIFY(mbpoll(mbpollRtu(master_end, mbpollRequest("0", 1, 2, 0)) + QStringList{"1"}).ok);
        QTRY_COMPARE(value(*manager, slave, "co2"), QString("1"));
        QCOMPARE(value(*manager, slave, "hr2"), QString("21"));
    }

    // Without its pair the server warns, leaves "Port" empty and refuses to start, saying why.
    void pairCreationFails()
    {
        const QByteArray path = qgetenv("PATH");
        QTemporaryDir empty;
        qputenv("PATH", empty.path().toLocal8Bit());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to create virtual ports on Windows: "));
        create(kRtuServer, connection(slave, serverSettings(), {}));
        qputenv("PATH", path);
        QCOMPARE(port(slave), QString());

        manager->Protocol(slave)->Connect();
        QTRY_COMPARE(statuses->count(slave, "Error"), 1);
        QCOMPARE(status(*manager, slave), 2);
        QF_VERIFY_LOGGED(slave, "[ERROR] Failed to connect Modbus RTU server (details=Failed to create virtual ports: ");
        QVERIFY(properties(*manager, slave).lastFailure.startsWith("Failed to create virtual ports: "));
    }

    // A second running copy of the program with a server of the same name: the name's port
    // is the first one's. The second server shows where its port would be, refuses to start
    // with that cause, and starts once the first copy has let go of the name.
    void nameHeldByAnotherCopy()
    {
        ProtocolManager first_copy;
        first_copy.CreateProtocol(slave, kRtuServer, connection(slave, serverSettings(), {}));
        create(kRtuServer, connection(slave, serverSettings(), {}));
        const QString fixed = ModbusVirtualPortPair::fixedPortPath(slave);
        QCOMPARE(port(slave), fixed);

        manager->Protocol(slave)->Connect();
        QTRY_COMPARE(statuses->count(slave, "Error"), 1);
        QCOMPARE(status(*manager, slave), 2);
        const QString cause = properties(*manager, slave).lastFailure;
        QCOMPARE(cause, fixed + " is in use by another running copy of the program");
        QF_VERIFY_LOGGED(slave, "[ERROR] Failed to connect Modbus RTU server (details=" + cause + ")");

        first_copy.RemoveProtocol(slave);
        connectAndWait(slave);
        QCOMPARE(port(slave), fixed);
        QVERIFY(QFileInfo(fixed).isSymLink());
    }

    // A port that cannot be opened: the device's error, then the loss handling.
    void clientPortMissing()
    {
        QVariantMap client = serialSettings();
        client.insert("Port", "/nonexistent/ttyQF0");
        create(kRtuClient, connection(master, client, {}));
        manager->Protocol(master)->Connect();
        QTRY_VERIFY(statuses->count(master, "Disconnected") >= 1);
        QCOMPARE(statuses->last(master).userRequested, false);
        QF_VERIFY_LOGGED(master, "[ERROR] Modbus RTU client error (code=3 ");
        QVERIFY(!logged(master, "Failed to connect Modbus RTU client"));
        // The logged cause names the port, and is kept for the lost-connection message.
        const QString cause = properties(*manager, master).lastFailure;
        QVERIFY2(cause.startsWith("Modbus RTU client error: /nonexistent/ttyQF0: "), qPrintable(cause));
    }

    // A stop with writes waiting for a device that never answers: the line carries one
    // request at a time, so the first may have reached the device (lost at most) and the
    // others never left (lost).
    void stopWithWritesQueuedForASilentDevice()
    {
        // A pseudo-terminal whose other end nobody reads: the device on the line is silent.
        const int silent = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(silent >= 0);
        const auto closeSilent = qScopeGuard([silent] { ::close(silent); });
        QVERIFY(::grantpt(silent) == 0 && ::unlockpt(silent) == 0);
        QVariantMap client = serialSettings();
        client.insert({{"Port", QString::fromLocal8Bit(::ptsname(silent))},
                       {"PollingTime", 600000},
                       {"Timeout", 60000},
                       {"Retries", 0}});
        create(kRtuClient, connection(master, client, {tag("hr7", 4, 7, 1)}));
        connectAndWait(master);
        for (int i = 1; i <= 4; ++i)
            QVERIFY(publish(*manager, master, "hr7", QString::number(i)));
        manager->StopAllProtocols(5000);
        QTRY_COMPARE(DriverTestKit::droppedLogged(master, "dropped"), qint64(4));
        QCOMPARE(DriverTestKit::droppedLogged(master, "unconfirmed_at_most"), qint64(1));
        QCOMPARE(DriverTestKit::droppedLogged(master, "stopped"), qint64(3));
    }
};

QTEST_GUILESS_MAIN(TestModbusRtu)
#include "tst_modbus_rtu.moc"
