// When an OPC UA client asks its server for a sign of life and when it takes it for lost,
// with the limits the program runs with.
#include <QtTest>

#include "UaSilenceWatch.h"

class TestUaSilenceWatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void asksAQuietServerAndLosesASilentOne_data()
    {
        // steps from a session up at 0: "heard T", "asked T" (the question left), "unsent T"
        // (it could not be sent), "answered", "step T=wait|ask|lost"
        QTest::addColumn<QStringList>("steps");
        const qint64 ask = UaSilenceWatch::kAskAfterMs;
        const qint64 limit = UaSilenceWatch::kLimitMs;
        const auto at = [](qint64 t, const char *step) { return QStringLiteral("step %1=%2").arg(t).arg(step); };
        QTest::newRow("a quiet server is asked once, after a second")
            << QStringList{at(ask - 1, "wait"), at(ask, "ask"), QStringLiteral("asked %1").arg(ask),
                           at(ask + 500, "wait"), at(3 * ask, "wait"), "answered",
                           QStringLiteral("heard %1").arg(ask + 10), at(2 * ask + 9, "wait"), at(2 * ask + 10, "ask")};
        QTest::newRow("a question that could not leave is asked again a second later")
            << QStringList{QStringLiteral("unsent %1").arg(ask), at(ask + 1, "wait"), at(2 * ask, "ask")};
        // Heard at 5 s, then a time from before that: the silence still starts at 5 s.
        QTest::newRow("a time heard out of order does not move the silence back")
            << QStringList{QStringLiteral("heard %1").arg(5000), QStringLiteral("heard %1").arg(3000),
                           QStringLiteral("asked %1").arg(6000), at(3000 + limit, "wait"), at(5000 + limit, "lost")};
        QTest::newRow("lost after the limit of silence, asked or not")
            << QStringList{at(limit - 1, "ask"), QStringLiteral("asked %1").arg(limit - 1), at(limit - 1, "wait"),
                           at(limit, "lost")};
        // Its writes answered 6 s late, the questions behind them: it keeps its session.
        QStringList slow{QStringLiteral("asked %1").arg(ask)};
        for (qint64 t = 6000; t <= 60000; t += 6000)
            slow << at(t - 1, "wait") << QStringLiteral("heard %1").arg(t);
        slow << at(60000 + limit - 1, "wait") << at(60000 + limit, "lost");
        QTest::newRow("a server answering each request 6 s late stays") << slow;
    }

    void asksAQuietServerAndLosesASilentOne()
    {
        QFETCH(QStringList, steps);
        UaSilenceWatch watch;
        watch.restart(0);
        for (const QString &step : std::as_const(steps)) {
            const QString verb = step.section(u' ', 0, 0);
            const qint64 time = step.section(u' ', 1).section(u'=', 0, 0).toLongLong();
            if (verb == "heard") {
                watch.heard(time);
            } else if (verb == "asked" || verb == "unsent") {
                watch.asked(time, verb == "asked");
            } else if (verb == "answered") {
                watch.answered();
            } else {
                const QString expected = step.section(u'=', 1);
                const UaSilenceWatch::Step wanted = expected == "ask"  ? UaSilenceWatch::Step::Ask
                                                    : expected == "lost" ? UaSilenceWatch::Step::Lost
                                                                         : UaSilenceWatch::Step::Wait;
                QVERIFY2(watch.step(time) == wanted, qPrintable(step));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestUaSilenceWatch)
#include "tst_ua_silence_watch.moc"
