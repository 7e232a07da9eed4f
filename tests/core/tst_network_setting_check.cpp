// The checks of address and port settings that network connections run before they start.
#include <QtTest>

#include "NetworkSettingCheck.h"

using Check = NetworkSettingCheck;

class TestNetworkSettingCheck : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void port_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<int>("fallback"); // -1: none
        QTest::addColumn<int>("port");     // 0: refused
        QTest::addColumn<QString>("problem");
        const QString range = QStringLiteral(": not a whole number from 1 to 65535");
        const auto row = [](const char *name, const QVariant &value) -> QTestData & {
            QVariantMap settings;
            if (value.isValid())
                settings.insert(QStringLiteral("Port"), value);
            return QTest::newRow(name) << settings;
        };
        row("number", 502) << -1 << 502 << "";
        row("16-bit number", QVariant::fromValue(quint16(502))) << -1 << 502 << "";
        row("JSON number", 502.0) << -1 << 502 << "";
        row("text", QString("1502")) << -1 << 1502 << "";
        row("text with blanks", QString(" 1502 ")) << -1 << 1502 << "";
        row("lowest", QString("1")) << -1 << 1 << "";
        row("highest", 65535) << -1 << 65535 << "";
        row("missing, default", QVariant()) << 4840 << 4840 << "";
        row("missing, no default", QVariant()) << -1 << 0 << "setting=Port: missing";
        row("zero", 0) << 4840 << 0 << "setting=Port value=0" + range;
        row("negative", -1) << 4840 << 0 << "setting=Port value=-1" + range;
        row("above range", 70000) << 4840 << 0 << "setting=Port value=70000" + range;
        row("above range as text", QString("70000")) << -1 << 0 << "setting=Port value=\"70000\"" + range;
        row("fraction", 502.5) << -1 << 0 << "setting=Port value=502.5" + range;
        row("letters", QString("abc")) << -1 << 0 << "setting=Port value=\"abc\"" + range;
        row("empty text", QString("")) << -1 << 0 << "setting=Port value=\"\"" + range;
        row("sign", QString("+502")) << -1 << 0 << "setting=Port value=\"+502\"" + range;
        row("NUL inside", QString("502") + QChar(0) + "9") << -1 << 0
            << "setting=Port value=\"502\\u00009\"" + range;
        row("boolean", true) << 4840 << 0 << "setting=Port value=true" + range;
        row("array", QVariantList{502}) << 4840 << 0 << "setting=Port value=[502]" + range;
        row("null", QVariant::fromValue(nullptr)) << 4840 << 0 << "setting=Port value=null" + range;
    }
    void port()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(int, fallback);
        QFETCH(int, port);
        QFETCH(QString, problem);
        const Check::Result result = Check::port(settings, QStringLiteral("Port"),
                                                 fallback < 0 ? std::nullopt : std::optional<quint16>(fallback));
        QCOMPARE(result.ok, port != 0);
        QCOMPARE(int(result.port), port);
        QCOMPARE(result.problem, problem);
    }

    void address_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<bool>("emptyAllowed");
        QTest::addColumn<QString>("address"); // when accepted
        QTest::addColumn<QString>("problem"); // empty: accepted
        const auto row = [](const char *name, const QVariant &value) -> QTestData & {
            QVariantMap settings;
            if (value.isValid())
                settings.insert(QStringLiteral("Ip"), value);
            return QTest::newRow(name) << settings;
        };
        row("address", QString("127.0.0.1")) << false << "127.0.0.1" << "";
        row("blanks around", QString(" plc.local\t")) << false << "plc.local" << "";
        row("missing, default", QVariant()) << true << "0.0.0.0" << "";
        row("missing, no default", QVariant()) << false << "" << "setting=Ip: missing";
        row("empty, allowed", QString(" ")) << true << "" << "";
        row("empty, refused", QString(" ")) << false << "" << "setting=Ip value=\" \": empty";
        row("NUL inside", QString("127.0.0.1") + QChar(0) + "evil") << true << ""
            << "setting=Ip value=\"127.0.0.1\\u0000evil\": holds a control character";
        row("line feed inside", QString("a\nb")) << true << "" << "setting=Ip value=\"a\\nb\": holds a control character";
        row("DEL", QString("a\u007f")) << true << "" << "setting=Ip value=\"a\u007f\": holds a control character";
        row("array", QVariantList()) << true << "" << "setting=Ip value=[]: not a text";
        row("number", 127) << true << "" << "setting=Ip value=127: not a text";
        row("object", QVariantMap{{"a", 1}}) << true << "" << "setting=Ip value={\"a\":1}: not a text";
    }
    void address()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(bool, emptyAllowed);
        QFETCH(QString, address);
        QFETCH(QString, problem);
        const Check::Result result =
            Check::address(settings, QStringLiteral("Ip"), emptyAllowed ? std::optional<QString>("0.0.0.0") : std::nullopt,
                           emptyAllowed ? Check::EmptyAddress::Allowed : Check::EmptyAddress::Refused);
        QCOMPARE(result.problem, problem);
        QCOMPARE(result.ok, problem.isEmpty());
        if (result.ok)
            QCOMPARE(result.address, address);
    }

    void longValuesAreCut()
    {
        const QString described = Check::describe(QString(500, u'x'));
        QCOMPARE(described.size(), 123);
        QVERIFY(described.startsWith("\"xxx") && described.endsWith("..."));
        QCOMPARE(Check::firstProblem({Check::port({}, "Port", 1), Check::port({}, "Other", {}), Check::port({}, "Third", {})}),
                 "setting=Other: missing");
        QCOMPARE(Check::firstProblem({Check::port({}, "Port", 1)}), QString());
    }
};

QTEST_GUILESS_MAIN(TestNetworkSettingCheck)
#include "tst_network_setting_check.moc"
