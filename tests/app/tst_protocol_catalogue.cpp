/*
 * Checks the static protocol catalogue against a table of expected facts: for each type name, the
 * family it belongs to, its medium code and its icon URL, plus the fallback answers for unknown
 * names and codes. Stub protocol types are registered once before any test runs. Each name is
 * turned into a code through ProtocolIf::ProtocolTypeFromString before the catalogue is asked
 * about it. Every icon URL is also loaded as a resource, so a table entry that points at a missing
 * picture fails.
 */
#include <QtTest>

#include "ProtocolCatalogue.h"
#include "StubProtocolTypes.h"

class TestProtocolCatalogue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before every other slot, so each name lookup below sees the registered stub types.
    void initTestCase() { registerStubProtocolTypes(); }

    void typeFacts_data()
    {
        QTest::addColumn<QString>("typeName");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("medium");
        QTest::addColumn<QString>("icon");
        const QString images = QStringLiteral("qrc:/images/images/");
        QTest::newRow("1") << "MODBUS_TCP_SERVER" << "Industrial" << 1 << images + "modbus.png";
        QTest::newRow("2") << "MODBUS_TCP_CLIENT" << "Industrial" << 1 << images + "modbus.png";
        QTest::newRow("3") << "MODBUS_RTU_CLIENT" << "Industrial" << 2 << images + "modbus.png";
        QTest::newRow("4") << "MODBUS_RTU_SERVER" << "Industrial" << 2 << images + "modbus.png";
        QTest::newRow("5") << "MQTT" << "Iot" << 1 << images + "mqtt.png";
        QTest::newRow("6") << "SOCKET_TCP_IP" << "Iot" << 1 << images + "tcp_ip.png";
        QTest::newRow("7") << "SERIAL" << "Industrial" << 2 << images + "serial.png";
        QTest::newRow("8") << "OPC_UA_CLIENT" << "Industrial" << 1 << images + "opc_ua.png";
        QTest::newRow("9") << "REST_API_CLIENT" << "Iot" << 1 << images + "rest_api.png";
        QTest::newRow("10") << "SQL_DATABASE" << "Iot" << 1 << images + "sql_database.png";
        QTest::newRow("11") << "OPC_UA_SERVER" << "Industrial" << 1 << images + "opc_ua.png";
        // Names are matched exactly: the lower-case spelling of a registered name gets the same
        // fallback answers as an unregistered or empty name.
        QTest::newRow("lower case name") << "opc_ua_server" << "Undefined" << 0 << QString();
        QTest::newRow("unregistered") << "CAN_BUS" << "Undefined" << 0 << QString();
        QTest::newRow("empty") << "" << "Undefined" << 0 << QString();
    }

    void typeFacts()
    {
        QFETCH(QString, typeName);
        QFETCH(QString, family);
        QFETCH(int, medium);
        QFETCH(QString, icon);
        const ProtocolType code = ProtocolIf::ProtocolTypeFromString(typeName);
        QCOMPARE(ProtocolCatalogue::family(code), family);
        QCOMPARE(int(ProtocolCatalogue::medium(code)), medium);
        QCOMPARE(ProtocolCatalogue::iconForTypeName(typeName), icon);
        // mid(3) drops the leading "qrc" of a URL such as "qrc:/images/images/modbus.png", leaving
        // ":/images/images/modbus.png", the resource path form QImage can open.
        if (!icon.isEmpty()) {
            // The picture behind the icon is a real resource.
            const QImage picture(icon.mid(3));
            QVERIFY2(!picture.isNull(), qPrintable(icon));
        }
    }

    void codesOutsideTheTable()
    {
        // Codes on both sides of the table, zero included, get the Undefined family, no medium and
        // no icon.
        for (int code : {0, 12, 200, 255}) {
            QCOMPARE(ProtocolCatalogue::family(ProtocolType(code)), QStringLiteral("Undefined"));
            QCOMPARE(ProtocolCatalogue::medium(ProtocolType(code)), ProtocolCatalogue::NoMedium);
            QVERIFY(ProtocolCatalogue::iconForType(ProtocolType(code)).isEmpty());
        }
    }

    void familyCardPictures()
    {
        // The two family pictures are checked on their own, since no type's icon points at them.
        QVERIFY(!QImage(QStringLiteral(":/images/images/industrial_protocols.png")).isNull());
        QVERIFY(!QImage(QStringLiteral(":/images/images/iot_protocols.png")).isNull());
    }

    void typesOfFamily_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QStringList>("types");
        // Each expected list follows the order of the rows in typeFacts_data, filtered down to one
        // family.
        QTest::newRow("Industrial") << "Industrial"
                                    << QStringList{"MODBUS_TCP_SERVER", "MODBUS_TCP_CLIENT", "MODBUS_RTU_CLIENT",
                                                   "MODBUS_RTU_SERVER", "SERIAL", "OPC_UA_CLIENT", "OPC_UA_SERVER"};
        QTest::newRow("Iot") << "Iot" << QStringList{"MQTT", "SOCKET_TCP_IP", "REST_API_CLIENT", "SQL_DATABASE"};
        // Family names are compared exactly, so "IOT" finds nothing while "Iot" finds four types.
        QTest::newRow("capitals") << "IOT" << QStringList();
        QTest::newRow("Undefined") << "Undefined" << QStringList();
        QTest::newRow("empty") << "" << QStringList();
    }

    void typesOfFamily()
    {
        QFETCH(QString, family);
        QFETCH(QStringList, types);
        QCOMPARE(ProtocolCatalogue::typesOfFamily(family), types);
    }
};

QTEST_MAIN(TestProtocolCatalogue)
#include "tst_protocol_catalogue.moc"
