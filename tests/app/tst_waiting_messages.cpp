// The messages that wait for the message box: taken in the order they came, a connection's
// failure once while it waits and not after it was withdrawn, a message already waiting not
// twice, and past the bounds dropped and counted; then the same rule over seeded random runs.
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtTest>

#include "WaitingMessages.h"

namespace {

// "F<name>" a failure of the connection, "M<title>" a message, "W<name>" the connection's
// failure withdrawn, "X" every failure withdrawn, "T" the next message taken.
using Steps = QStringList;

WaitingMessages::Message failure(const QString &name)
{
    return {QStringLiteral("Protocol %1 lost connection").arg(name), QStringLiteral("refused"), name};
}

WaitingMessages::Message message(const QString &title)
{
    return {title, QStringLiteral("text"), QString()};
}

} // namespace

class TestWaitingMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rule_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<int>("left");
        QTest::newRow("oldest first") << Steps{"FA", "Mm", "FB", "T", "T", "T", "T"}
                                      << QStringList{"Protocol A lost connection", "m", "Protocol B lost connection"} << 0;
        QTest::newRow("a connection's failure once while it waits")
            << Steps{"FA", "FA", "T", "T"} << QStringList{"Protocol A lost connection"} << 0;
        QTest::newRow("again once it was taken")
            << Steps{"FA", "T", "FA", "T"} << QStringList{"Protocol A lost connection", "Protocol A lost connection"}
            << 0;
        QTest::newRow("withdrawn") << Steps{"FA", "FB", "WA", "T", "T"} << QStringList{"Protocol B lost connection"}
                                   << 0;
        QTest::newRow("withdrawn, then failed again")
            << Steps{"FA", "FB", "WA", "FA", "T", "T"}
            << QStringList{"Protocol B lost connection", "Protocol A lost connection"} << 0;
        QTest::newRow("withdrawing another connection") << Steps{"FA", "WB", "T"}
                                                        << QStringList{"Protocol A lost connection"} << 0;
        QTest::newRow("every failure withdrawn, messages stay")
            << Steps{"FA", "Mm", "FB", "X", "T"} << QStringList{"m"} << 0;
        QTest::newRow("the same message once while it waits") << Steps{"Mm", "Mm", "Mn", "T", "T", "T"}
                                                              << QStringList{"m", "n"} << 0;
        QTest::newRow("a message named like a connection is no failure")
            << Steps{"MProtocol A lost connection", "FA", "T", "T"}
            << QStringList{"Protocol A lost connection", "Protocol A lost connection"} << 0;
    }

    void rule()
    {
        QFETCH(Steps, steps);
        WaitingMessages waiting;
        QStringList taken;
        for (const QString &step : std::as_const(steps)) {
            const QString argument = step.mid(1);
            switch (step.at(0).toLatin1()) {
            case 'F': waiting.add(failure(argument)); break;
            case 'M': waiting.add(message(argument)); break;
            case 'W': waiting.withdraw(argument); break;
            case 'X': waiting.withdrawFailures(); break;
            case 'T':
                if (const auto next = waiting.takeNext())
                    taken.append(next->title);
                break;
            }
        }
        QTEST(taken, "taken");
        QTEST(waiting.size(), "left");
        QCOMPARE(waiting.dropped(), 0);
    }

    // Past kMostOthers other messages, a message is dropped and counted; failures have a
    // bound of their own, and a message taken makes room for the next.
    void bounds()
    {
        WaitingMessages waiting;
        for (int i = 0; i < WaitingMessages::kMostOthers; ++i)
            QCOMPARE(waiting.add(message(QString::number(i))), WaitingMessages::Added::Waits);
        QCOMPARE(waiting.add(message("one more")), WaitingMessages::Added::Dropped);
        QCOMPARE(waiting.dropped(), 1);
        QCOMPARE(waiting.add(message("0")), WaitingMessages::Added::AlreadyWaiting);
        // A message is no connection's failure.
        QVERIFY(!waiting.waits(QString()));
        QVERIFY(!waiting.withdraw(QString()));
        QCOMPARE(waiting.size(), WaitingMessages::kMostOthers);
        for (int i = 0; i < WaitingMessages::kMostFailures; ++i)
            QCOMPARE(waiting.add(failure(QString::number(i))), WaitingMessages::Added::Waits);
        QCOMPARE(waiting.add(failure("one more")), WaitingMessages::Added::Dropped);
        QCOMPARE(waiting.add(message("still one more")), WaitingMessages::Added::Dropped);
        QCOMPARE(waiting.dropped(), 3);
        QCOMPARE(waiting.size(), WaitingMessages::kMostOthers + WaitingMessages::kMostFailures);

        QCOMPARE(waiting.takeNext()->title, "0");
        QCOMPARE(waiting.add(message("now there is room")), WaitingMessages::Added::Waits);
        QVERIFY(waiting.withdraw("7"));
        QCOMPARE(waiting.add(failure("now there is room")), WaitingMessages::Added::Waits);
        QCOMPARE(waiting.dropped(), 3);

        // A failure taken, or every failure withdrawn, makes room for failures.
        WaitingMessages failures;
        for (int i = 0; i < WaitingMessages::kMostFailures; ++i)
            failures.add(failure(QString::number(i)));
        QCOMPARE(failures.takeNext()->connection, "0");
        QCOMPARE(failures.add(failure("taken")), WaitingMessages::Added::Waits);
        failures.withdrawFailures();
        QVERIFY(failures.isEmpty());
        for (int i = 0; i < WaitingMessages::kMostFailures; ++i)
            QCOMPARE(failures.add(failure(QString::number(i))), WaitingMessages::Added::Waits);
        QCOMPARE(failures.dropped(), 0);
    }

    // Seeded runs of failures of five connections, their outages ending, messages (some the
    // same, some in bursts past the bound) and messages taken, in random order, against a
    // plain list of what waits: every message is taken once, in the order it began to wait,
    // unless it was withdrawn, already waited, or was dropped at the bound (and counted).
    void randomRuns()
    {
        const QStringList names{"A", "B", "C", "D", "E"};
        for (quint32 seed = 1; seed <= 200; ++seed) {
            const auto tellSeed = qScopeGuard([seed] {
                if (QTest::currentTestFailed())
                    qWarning("failed with seed %u", seed);
            });
            QRandomGenerator random(seed);
            WaitingMessages waiting;
            QList<WaitingMessages::Message> model;
            qint64 dropped = 0;
            const auto others = [&model] {
                return std::count_if(model.cbegin(), model.cend(), [](const auto &m) { return m.connection.isEmpty(); });
            };
            const auto add = [&](const WaitingMessages::Message &added) {
                const bool waits = std::any_of(model.cbegin(), model.cend(), [&](const auto &m) {
                    return added.connection.isEmpty() ? m == added : m.connection == added.connection;
                });
                const WaitingMessages::Added expected = waits ? WaitingMessages::Added::AlreadyWaiting
                                                        : added.connection.isEmpty() && others() >= WaitingMessages::kMostOthers
                                                            ? WaitingMessages::Added::Dropped
                                                            : WaitingMessages::Added::Waits;
                QCOMPARE(waiting.add(added), expected);
                if (expected == WaitingMessages::Added::Waits)
                    model.append(added);
                dropped += expected == WaitingMessages::Added::Dropped;
            };
            for (int step = 0; step < 300 && !QTest::currentTestFailed(); ++step) {
                const int what = random.bounded(10);
                const QString name = names.at(random.bounded(names.size()));
                if (what == 0) {
                    add(message(QString::number(random.bounded(40))));
                } else if (what < 3) {
                    add(failure(name));
                } else if (what == 3) {
                    for (int i = 0; i < 4; ++i)
                        add(message(QStringLiteral("burst %1").arg(step * 4 + i)));
                } else if (what < 6) {
                    const qsizetype before = model.size();
                    model.removeIf([&name](const auto &m) { return m.connection == name; });
                    QCOMPARE(waiting.withdraw(name), model.size() < before);
                } else {
                    const std::optional<WaitingMessages::Message> next = waiting.takeNext();
                    QCOMPARE(next.has_value(), !model.isEmpty());
                    if (next)
                        QCOMPARE(*next, model.takeFirst());
                }
                QCOMPARE(waiting.size(), model.size());
                for (const QString &connection : names)
                    QCOMPARE(waiting.waits(connection), std::any_of(model.cbegin(), model.cend(), [&](const auto &m) {
                                 return m.connection == connection;
                             }));
            }
            QCOMPARE(waiting.dropped(), dropped);
        }
    }
};

QTEST_GUILESS_MAIN(TestWaitingMessages)
#include "tst_waiting_messages.moc"
