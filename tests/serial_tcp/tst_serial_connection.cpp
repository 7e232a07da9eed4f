// The "SERIAL" connection against a real peer: a socat pty pair whose second end the test
// holds. Framing of received frames, the written JSON, open failures and an unplugged
// device (the pair going away) followed by reconnection.
#include <QSerialPort>
#include <QtTest>

#include "DriverTestKit.h"
#include "LineFramer.h"
#include "SerialPortPair.h"
#include "TestSupport.h"

namespace {
// Protocol type number that the name "SERIAL" maps to, as registration checks.
constexpr ProtocolType kSerial = 7;

// Settings for a connection on the given device path at 9600 baud, 8 data bits and 1 stop bit,
// plus the kit's tags; the tests rely on tag "a" writing member "temp", "c" member "hum" and
// "bare" the empty name.
ProtocolData serialData(const QString &name, const QString &port)
{
    ProtocolData data;
    data.name = name;
    data.SetCustomValue("Port", port);
    data.SetCustomValue("BaudRate", 9600);
    data.SetCustomValue("DataBits", 8);
    data.SetCustomValue("Parity", 0);
    data.SetCustomValue("StopBits", 1);
    DriverTestKit::addTags(data);
    return data;
}
} // namespace

class TestSerialConnection : public QObject
{
    Q_OBJECT
    std::unique_ptr<DriverTestKit> kit;
    std::unique_ptr<SerialPortPair> pair;
    std::unique_ptr<QSerialPort> peer;
    // links[0] is the path given to the connection and links[1] the end the test opens as peer;
    // both are set in init and reused when the pair is made again.
    QString links[2];

    static QString name() { return DriverTestKit::connectionName(); }

    // Creates the pty pair at both link paths and opens the test's end, returning false if the
    // pair cannot be made or that end does not open.
    bool makePair()
    {
        if (!pair->create(links[0], links[1]))
            return false;
        peer = std::make_unique<QSerialPort>(links[1]);
        return peer->open(QIODevice::ReadWrite);
    }

    void connectOverPair()
    {
        QVERIFY2(makePair(), qPrintable(pair->error()));
        QVERIFY(kit->create(kSerial, serialData(name(), links[0])));
        // Connect's future finishing does not mean the status has been seen yet, so the status
        // list is polled.
        kit->connection->Connect().waitForFinished();
        QTRY_COMPARE(kit->statuses, QStringList{"Connected"});
    }

    void send(const QByteArray &bytes)
    {
        peer->write(bytes);
        QVERIFY(peer->waitForBytesWritten(5000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (TestSupport::findProgram("socat").isEmpty())
            QF_SKIP_PEER(QStringLiteral("socat is needed for the pty pair"));
        DriverTestKit::prepareLogs();
    }

    void init()
    {
        kit = std::make_unique<DriverTestKit>();
        pair = std::make_unique<SerialPortPair>();
        // Link names carry the process id so separate test runs in the same runtime folder do not
        // share paths.
        const QString stem = QDir(SerialPortPair::runtimeFolder())
                                 .filePath(QStringLiteral("tst-serial-%1").arg(QCoreApplication::applicationPid()));
        links[0] = stem + "-a";
        links[1] = stem + "-b";
    }

    void cleanup()
    {
        // The kit goes first, so the connection is gone before its device end and the pair are
        // removed.
        kit.reset();
        peer.reset();
        pair.reset();
    }

    void registration()
    {
        QCOMPARE(ProtocolIf::ProtocolTypeFromString("SERIAL"), kSerial);
        QVERIFY(kit->create(kSerial, serialData(name(), links[0])));
        const ProtocolData props = kit->properties();
        QCOMPARE(props.type, kSerial);
        QCOMPARE(props.icon, "qrc:/images/images/serial.png");
        QCOMPARE(props.status, 0);
    }

    void receivedFrames_data() { DriverTestKit::addFramingRows('\r', '\n'); }
    void receivedFrames()
    {
        connectOverPair();
        kit->checkFramingRow([this](const QByteArray &bytes) { send(bytes); }, '\r');
    }

    void rejectedFramesAreLogged()
    {
        connectOverPair();
        // An array and a cut-off object are each rejected as invalid JSON; the long run of 'x'
        // that follows has no terminator and continues into the next send until its \r.
        send("[1,2]\r{\"temp\":\r");
        send(QByteArray(LineFramer::kDefaultMaxFrameBytes + 100, 'x'));
        send("still the long frame\r{\"done\":\"1\"}\r");
        QTRY_VERIFY(kit->values.contains("done=1"));
        // Only the last frame reaches a tag; everything before it was rejected.
        QCOMPARE(kit->values, QStringList{"done=1"});
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] Frame too long"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::droppedLogged(name(), "oversized"), qint64(1), 5000);
        // Of the two invalid-JSON entries, exactly one carries code 0.
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] Invalid JSON received (code=0 "), 1);
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] Invalid JSON received (code="), 2);
    }

    void writtenValues_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("number text stays a string") << "a" << "21.5" << QByteArray(R"({"temp":"21.5"})");
        QTest::newRow("escaping and UTF-8") << "c" << "say \"hi\"\n\u00fc" << QByteArray("{\"hum\":\"say \\\"hi\\\"\\n\xc3\xbc\"}");
        // Written JSON has no frame terminator appended, and a tag without a Variable writes under
        // the empty name.
        QTest::newRow("tag without a variable") << "bare" << "v" << QByteArray(R"({"":"v"})");
    }
    void writtenValues()
    {
        QFETCH(QString, tag);
        QFETCH(QString, value);
        QFETCH(QByteArray, wire);
        connectOverPair();
        QFuture<bool> published = kit->connection->Publish(tag, value, "Other::x");
        published.waitForFinished();
        QVERIFY(published.result());
        QByteArray received;
        // Reads accumulate until at least the expected length has arrived; the exact comparison
        // then catches any extra bytes.
        QTRY_VERIFY((received += peer->readAll()).size() >= wire.size());
        QCOMPARE(received, wire);
    }

    void unpluggedDeviceIsALossAndReconnects()
    {
        connectOverPair();
        // Closing the test's end and removing the pair makes the device vanish; the connection
        // reports Disconnected and its status returns to 0.
        peer.reset();
        pair->remove();
        QTRY_COMPARE(kit->statuses, (QStringList{"Connected", "Disconnected"}));
        QCOMPARE(kit->properties().status, 0);
        // The reconnection series finds the device once it is back.
        QVERIFY2(makePair(), qPrintable(pair->error()));
        QTRY_COMPARE(kit->statuses, (QStringList{"Connected", "Disconnected", "Connected"}));
        send("{\"hum\":\"back\"}\r");
        QTRY_COMPARE(kit->values, QStringList{"c=back"});
        // One report of the failed read (ReadError, as a pty's end reads): the closed port
        // raises no more of them.
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] Serial port error (code=5 "), 1);
    }

    void openFailure_data()
    {
        QTest::addColumn<QString>("port");
        // Each port is expected to fail to open: a missing file in the runtime folder and a bare
        // COM name.
        QTest::newRow("missing device path") << QDir(SerialPortPair::runtimeFolder()).filePath("no-such-port");
        QTest::newRow("bare Windows name") << "COM3";
    }
    void openFailure()
    {
        QFETCH(QString, port);
        QVERIFY(kit->create(kSerial, serialData(name(), port)));
        kit->connection->Connect().waitForFinished();
        // The open is synchronous: its events and any status are queued by now.
        QCOMPARE(kit->properties().status, 0);
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        // A failed open logs one error with code 1 and changes no status: neither Connected nor
        // Disconnected is reported.
        QCOMPARE(DriverTestKit::countLogged(name(), "[type=SERIAL] [LEVEL=ERROR] [ERROR] Failed to open serial port (code=1 "), 1);
        QCOMPARE(kit->statuses, QStringList{});
    }
};

QTEST_MAIN(TestSerialConnection)
#include "tst_serial_connection.moc"
