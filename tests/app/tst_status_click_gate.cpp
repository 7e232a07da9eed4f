// A click on a connection acts unless its shown status changed within the last second: a
// status arriving again unchanged is no change, another connection's change is not its own,
// and changes older than a second are let go.
#include <QtTest>

#include "ProtocolModel.h"
#include "StatusClickGate.h"

namespace {

// At a time on the gate's clock (ms), a status arriving for a connection or a click on one.
struct Step
{
    qint64 at;
    QString name;
    // Empty for a click.
    QString status;
};

} // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestStatusClickGate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clicks_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QList<bool>>("acted");
        QTest::addColumn<int>("held");
        QTest::newRow("no change") << QList<Step>{{5000, "A", {}}} << QList<bool>{true} << 0;
        QTest::newRow("half a second after a change")
            << QList<Step>{{0, "A", "Connected"}, {500, "A", {}}} << QList<bool>{false} << 1;
        QTest::newRow("just under a second after")
            << QList<Step>{{0, "A", "Connected"}, {999, "A", {}}} << QList<bool>{false} << 1;
        QTest::newRow("a second after")
            << QList<Step>{{0, "A", "Connected"}, {1000, "A", {}}} << QList<bool>{true} << 1;
        QTest::newRow("the same status again")
            << QList<Step>{{0, "A", "Error"}, {1500, "A", "Error"}, {1600, "A", {}}} << QList<bool>{true} << 1;
        QTest::newRow("another connection's change")
            << QList<Step>{{0, "B", "Connected"}, {100, "A", {}}, {200, "B", {}}} << QList<bool>{true, false} << 1;
        QTest::newRow("a connection without a row")
            << QList<Step>{{0, "Gone", "Connected"}, {100, "Gone", {}}} << QList<bool>{true} << 0;
        QTest::newRow("a change a second old let go at the next")
            << QList<Step>{{0, "A", "Connected"}, {1000, "B", "Connected"}} << QList<bool>{} << 1;
        QTest::newRow("a change under a second old kept at the next")
            << QList<Step>{{0, "A", "Connected"}, {999, "B", "Connected"}} << QList<bool>{} << 2;
    }

    void clicks()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(QList<bool>, acted);
        ProtocolModel model;
        for (const char *name : {"A", "B"})
            model.addProtocol(name, "MQTT", QString(), "Disconnected", {});
        qint64 now = 0;
        StatusClickGate gate(&model);
        gate.setClock([&now] { return now; });
        QList<bool> clicks;
        for (const Step &step : std::as_const(steps)) {
            now = step.at;
            if (step.status.isEmpty()) {
                clicks.append(gate.acts(step.name));
                continue;
            }
            gate.statusArriving(step.name, step.status);
            model.setStatus(step.name, step.status);
        }
        QCOMPARE(clicks, acted);
        QTEST(gate.held(), "held");
    }
};

QTEST_GUILESS_MAIN(TestStatusClickGate)
#include "tst_status_click_gate.moc"
