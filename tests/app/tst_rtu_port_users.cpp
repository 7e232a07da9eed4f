// The message telling the user which Modbus RTU clients a renamed RTU server left on its old
// port: one client is named in the singular, several in the plural, in the order given.
#include <QtTest>

#include "RtuPortUsers.h"

class TestRtuPortUsers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void leftBehindMessage_data()
    {
        QTest::addColumn<QStringList>("clients");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("one") << QStringList{"RtuCli"} << "Modbus RTU client left on the old port"
                             << "The serial port of \"Line2\" follows its name and is now /tmp/b. The Modbus RTU "
                                "client connection \"RtuCli\" still opens /tmp/a, which no longer exists: set its "
                                "serial port to the new path.";
        QTest::newRow("two") << QStringList{"Meter", "Pump"} << "Modbus RTU clients left on the old port"
                             << "The serial port of \"Line2\" follows its name and is now /tmp/b. The Modbus RTU "
                                "client connections \"Meter\", \"Pump\" still open /tmp/a, which no longer exists: "
                                "set their serial port to the new path.";
    }

    void leftBehindMessage()
    {
        QFETCH(QStringList, clients);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const RtuPortUsers::LeftBehindMessage message =
            RtuPortUsers::leftBehindMessage("Line2", "/tmp/b", clients, "/tmp/a");
        QCOMPARE(message.title, title);
        QCOMPARE(message.text, text);
    }
};

QTEST_GUILESS_MAIN(TestRtuPortUsers)
#include "tst_rtu_port_users.moc"
