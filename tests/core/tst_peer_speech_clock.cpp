// The time in which a peer speaks: it runs while the peer is heard, a silence of any length
// counts as one pause, and it never runs backwards.
#include <QtTest>

#include "PeerSpeechClock.h"

class TestPeerSpeechClock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void runsOnlyWhileThePeerSpeaks_data()
    {
        // steps from a restart at 0: "heard T" (something came at T), "restart T", "at T=S"
        // (speech S at T), "running T=yes|no"
        QTest::addColumn<QStringList>("steps");
        const qint64 pause = PeerSpeechClock::kCountedPauseMs;
        QTest::newRow("heard every second: the clock's own time")
            << QStringList{"heard 1000", "heard 2000", "heard 3000", "at 3000=3000", "at 3400=3400", "running 3400=yes"};
        QTest::newRow("a silence counts as one pause")
            << QStringList{"heard 1000", "at 91000=" + QString::number(1000 + pause), "running 91000=no",
                           "heard 91000", "at 91500=" + QString::number(1500 + pause), "heard 92000",
                           "at 92000=" + QString::number(2000 + pause)};
        QTest::newRow("silent from the start")
            << QStringList{"at 60000=" + QString::number(pause), "running 60000=no"};
        QTest::newRow("stops a counted pause after the last word")
            << QStringList{"heard 1000", "running " + QString::number(1000 + pause - 1) + "=yes",
                           "running " + QString::number(1000 + pause) + "=no"};
        QTest::newRow("a restart starts the speech over")
            << QStringList{"heard 1000", "heard 2000", "restart 9000", "at 9000=0", "at 9400=400"};
        QTest::newRow("never backwards") << QStringList{"heard 5000", "heard 4000", "at 4000=" + QString::number(pause),
                                                        "at 5000=" + QString::number(pause)};
    }

    void runsOnlyWhileThePeerSpeaks()
    {
        QFETCH(QStringList, steps);
        PeerSpeechClock clock;
        clock.restart(0);
        for (const QString &step : std::as_const(steps)) {
            const QString verb = step.section(u' ', 0, 0);
            const qint64 time = step.section(u' ', 1).section(u'=', 0, 0).toLongLong();
            const QString expected = step.section(u'=', 1);
            if (verb == "heard")
                clock.heard(time);
            else if (verb == "restart")
                clock.restart(time);
            else if (verb == "at")
                QVERIFY2(clock.at(time) == expected.toLongLong(), qPrintable(step + " gave " + QString::number(clock.at(time))));
            else
                QVERIFY2(clock.running(time) == (expected == "yes"), qPrintable(step));
        }
    }
};

QTEST_GUILESS_MAIN(TestPeerSpeechClock)
#include "tst_peer_speech_clock.moc"
