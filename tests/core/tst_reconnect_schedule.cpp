#include <QtTest>

#include <limits>

#include "ReconnectSchedule.h"

namespace {

// What the schedule did, in order: "arm N" (a step N ms from now), "disarm", "attempt",
// "ran out", and "news" / "quiet" where the script asked whether a loss is news.
class Recorder
{
public:
    Recorder()
        : schedule({[this] { return up; }, [this] { return online; },
                    [this] {
                        trace << QStringLiteral("attempt");
                        if (attemptDoes == QLatin1String("loss"))
                            schedule.lost();
                        else if (attemptDoes == QLatin1String("up"))
                            comeUp();
                    },
                    [this] { trace << QStringLiteral("ran out"); }},
                   [this](int ms) { trace << (ms < 0 ? QStringLiteral("disarm") : QStringLiteral("arm %1").arg(ms)); })
    {
    }

    void comeUp()
    {
        up = true;
        schedule.connected();
    }

    // Words: start, stop, up (the driver reports it is up), isup (it is, unreported), lost
    // (a loss report), down,
    // step or step*N, offline, online, attempt:silent|loss|up (what attempts do from then
    // on), news? (whether a loss would be news to the user now), steady=N (the steady pace).
    void run(const QString &script)
    {
        for (const QString &word : script.split(u' ', Qt::SkipEmptyParts)) {
            if (word == QLatin1String("start")) {
                schedule.started();
            } else if (word == QLatin1String("stop")) {
                up = false;
                schedule.stopped();
            } else if (word == QLatin1String("up")) {
                comeUp();
            } else if (word == QLatin1String("isup")) {
                up = true;
            } else if (word == QLatin1String("lost")) {
                up = false;
                schedule.lost();
            } else if (word == QLatin1String("down")) {
                up = false;
                schedule.down();
            } else if (word.startsWith(QLatin1String("step"))) {
                const int times = word.contains(u'*') ? word.section(u'*', 1).toInt() : 1;
                for (int i = 0; i < times; ++i)
                    schedule.step();
            } else if (word == QLatin1String("offline") || word == QLatin1String("online")) {
                online = word == QLatin1String("online");
            } else if (word.startsWith(QLatin1String("attempt:"))) {
                attemptDoes = word.section(u':', 1);
            } else if (word.startsWith(QLatin1String("steady="))) {
                ReconnectTiming timing = schedule.timing();
                timing.steadyMs = word.section(u'=', 1).toInt();
                schedule.setTiming(timing);
            } else if (word == QLatin1String("news?")) {
                trace << (schedule.lossIsNews() ? QStringLiteral("news") : QStringLiteral("quiet"));
            } else {
                QFAIL(qPrintable(QStringLiteral("unknown word ") + word));
            }
        }
    }

    bool up = false;
    bool online = true;
    QString attemptDoes = QStringLiteral("silent");
    QStringList trace;
    ReconnectSchedule schedule;
};

// The ten attempts of the series after its first pause, with the production pauses.
QString series()
{
    QStringList words;
    ReconnectTiming timing;
    for (int n = 0; n < timing.maxAttempts; ++n)
        words << QStringLiteral("attempt") << QStringLiteral("arm %1").arg(timing.pauseAfterAttempt(n));
    return words.join(u',');
}

// The schedule on a clock of the test's own: each step runs at the moment it was armed for,
// and a peer that is back answers every attempt from then on (the driver reports it up).
class Simulation
{
public:
    // start: "lost" (a loss while up), "start" (the user starts it, then its own attempt),
    // "down" (down while up, without a loss report); failure: what an attempt made before
    // the return does, "silent" or "loss" (a loss report).
    Simulation(QString start, QString failure, qint64 returnAt)
        : start_(std::move(start)), failure_(std::move(failure)), returnAt_(returnAt),
          schedule({[this] { return up_; }, [] { return true; }, [this] { attempt(); }, [] {}},
                   [this](int ms) { due_ = ms < 0 ? -1 : now_ + ms; })
    {
    }

    // When the peer was reached, or -1 when it was not by limit.
    qint64 run(qint64 limit)
    {
        if (start_ == QLatin1String("start")) {
            schedule.started();
            attempt();
        } else {
            up_ = true;
            schedule.connected();
            up_ = false;
            if (start_ == QLatin1String("lost"))
                schedule.lost();
            else
                schedule.down();
        }
        while (!up_ && due_ >= 0 && due_ <= limit) {
            now_ = due_;
            due_ = -1;
            schedule.step();
        }
        return up_ ? now_ : -1;
    }
    const QList<qint64> &attempts() const { return attempts_; }

private:
    void attempt()
    {
        attempts_ << now_;
        if (now_ >= returnAt_) {
            up_ = true;
            schedule.connected();
        } else if (failure_ == QLatin1String("loss")) {
            schedule.lost();
        }
    }

    QString start_;
    QString failure_;
    qint64 returnAt_;
    qint64 now_ = 0;
    qint64 due_ = -1;
    bool up_ = false;
    QList<qint64> attempts_;
    ReconnectSchedule schedule;
};

} // namespace

class TestReconnectSchedule : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pauses_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("pause");
        const int expected[] = {400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000, 2000};
        for (int n = 0; n < 10; ++n)
            QTest::addRow("after attempt %d", n) << n << expected[n];
    }
    void pauses()
    {
        QFETCH(int, attempt);
        QFETCH(int, pause);
        QCOMPARE(ReconnectTiming().pauseAfterAttempt(attempt), pause);
    }

    // Every row runs the production timing: 100 ms to the first attempt, the series'
    // pauses, 5 s offline, 30 s at the steady pace.
    void steps_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        const QString s = series();
        QTest::newRow("a loss: the series, its end, then the steady pace")
            << "up lost step*13" << "disarm,arm 100," + s + ",ran out,arm 28000,attempt,arm 30000,attempt,arm 30000";
        QTest::newRow("a steady pace shorter than the series' last pause: the next step at once")
            << "steady=1500 up lost step*12" << "disarm,arm 100," + s + ",ran out,arm 0,attempt,arm 1500";
        QTest::newRow("the peer back at the steady pace ends the trying")
            << "up lost step*11 attempt:up step step" << "disarm,arm 100," + s + ",ran out,arm 28000,attempt,disarm";
        QTest::newRow("steady attempts that fail with a loss start no series and are no news")
            << "up lost news? step*11 news? attempt:loss step news?"
            << "disarm,arm 100,news," + s + ",ran out,arm 28000,quiet,attempt,arm 30000,quiet";
        QTest::newRow("the peer back within the series")
            << "up lost step*3 attempt:up step"
            << "disarm,arm 100,attempt,arm 400,attempt,arm 600,attempt,arm 800,attempt,disarm";
        QTest::newRow("a step that finds the connection up ends the trying")
            << "up lost step isup step" << "disarm,arm 100,attempt,arm 400,disarm";
        QTest::newRow("losses during the series leave it going")
            << "up lost step lost step" << "disarm,arm 100,attempt,arm 400,attempt,arm 600";
        QTest::newRow("a start that does not come up: the steady pace")
            << "start step step" << "arm 30000,attempt,arm 30000,attempt,arm 30000";
        QTest::newRow("a start whose attempt reports a loss: the series")
            << "start lost step news?" << "arm 30000,arm 100,attempt,arm 400,news";
        QTest::newRow("a steady attempt of a start that reports a loss: the series")
            << "start attempt:loss step step" << "arm 30000,attempt,arm 100,attempt,arm 400";
        QTest::newRow("a start during the series leaves it going")
            << "up lost step start step" << "disarm,arm 100,attempt,arm 400,attempt,arm 600";
        QTest::newRow("a start after the series ran out: the next loss is news and starts it again")
            << "up lost step*11 start news? lost"
            << "disarm,arm 100," + s + ",ran out,arm 28000,arm 30000,news,arm 100";
        QTest::newRow("down while up, without a loss report: the steady pace")
            << "up down step" << "disarm,arm 30000,attempt,arm 30000";
        QTest::newRow("down counts from up only")
            << "start down up down lost" << "arm 30000,disarm,arm 30000,arm 100";
        QTest::newRow("the user's stop in the series: nothing more")
            << "up lost step stop step" << "disarm,arm 100,attempt,arm 400,disarm";
        QTest::newRow("the user's stop at the steady pace: nothing more")
            << "up lost step*11 stop step lost down" << "disarm,arm 100," + s + ",ran out,arm 28000,disarm";
        QTest::newRow("a loss nobody started: nothing") << "lost step" << "";
        QTest::newRow("off the network: the series waits uncounted")
            << "up lost offline step step online step"
            << "disarm,arm 100,arm 5000,arm 5000,attempt,arm 400";
        QTest::newRow("off the network: the steady pace skips the attempt")
            << "start offline step online step" << "arm 30000,arm 30000,attempt,arm 30000";
    }
    void steps()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        Recorder recorder;
        recorder.run(script);
        QCOMPARE(recorder.trace.join(u','), expected);
    }

    // A peer that comes back is reached within the steady pace of its return, wherever the
    // trying stands then, with the production timing. The return moments: each attempt's
    // moment and a millisecond either side of it, and seeded random moments over four
    // minutes (QF_SEED sets the seed).
    void peerBackIsReachedWithinTheSteadyPace_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("failure");
        QTest::newRow("a loss, attempts failing silently") << "lost" << "silent";
        QTest::newRow("a loss, attempts reporting losses") << "lost" << "loss";
        QTest::newRow("a start that does not come up") << "start" << "silent";
        QTest::newRow("a start whose attempts report losses") << "start" << "loss";
        QTest::newRow("down without a loss report") << "down" << "silent";
    }
    void peerBackIsReachedWithinTheSteadyPace()
    {
        QFETCH(QString, start);
        QFETCH(QString, failure);
        constexpr qint64 kSpan = 240000;
        const int steady = ReconnectTiming().steadyMs;
        bool given = false;
        const quint32 seed = quint32(qEnvironmentVariableIntValue("QF_SEED", &given));
        const quint32 used = given ? seed : QRandomGenerator::global()->generate();
        QRandomGenerator random(used);

        // A peer that never comes back: the attempts it is offered.
        Simulation away(start, failure, std::numeric_limits<qint64>::max());
        QCOMPARE(away.run(kSpan), qint64(-1));
        const QList<qint64> offered = away.attempts();
        QVERIFY(offered.size() >= kSpan / steady);
        QList<qint64> returns;
        for (const qint64 at : offered)
            returns << at - 1 << at << at + 1;
        for (int i = 0; i < 500; ++i)
            returns << qint64(random.bounded(quint32(kSpan)));
        for (const qint64 back : std::as_const(returns)) {
            if (back < 0)
                continue;
            Simulation simulation(start, failure, back);
            const qint64 reached = simulation.run(back + 2 * steady);
            QStringList attempts;
            for (const qint64 at : simulation.attempts())
                attempts << QString::number(at);
            QVERIFY2(reached >= back && reached - back <= steady,
                     qPrintable(QStringLiteral("seed %1: a peer back at %2 ms was reached at %3 ms; attempts at %4")
                                    .arg(used)
                                    .arg(back)
                                    .arg(reached)
                                    .arg(attempts.join(u' '))));
        }
    }

    // The phases a row ends in, where the trace alone does not tell them.
    void phases_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("attempts");
        using P = ReconnectSchedule::Phase;
        QTest::newRow("series under way") << "up lost step*3" << int(P::Series) << 3;
        QTest::newRow("series ran out") << "up lost step*11" << int(P::Steady) << 0;
        QTest::newRow("up again") << "up lost step*11 up" << int(P::Up) << 0;
        QTest::newRow("stopped") << "start stop" << int(P::Off) << 0;
        QTest::newRow("started") << "start" << int(P::Waiting) << 0;
    }
    void phases()
    {
        QFETCH(QString, script);
        QFETCH(int, phase);
        QFETCH(int, attempts);
        Recorder recorder;
        recorder.run(script);
        QCOMPARE(int(recorder.schedule.phase()), phase);
        QCOMPARE(recorder.schedule.attempts(), attempts);
        QCOMPARE(recorder.schedule.trying(), phase == int(ReconnectSchedule::Phase::Series)
                                                 || phase == int(ReconnectSchedule::Phase::Steady)
                                                 || phase == int(ReconnectSchedule::Phase::Waiting));
    }
};

QTEST_GUILESS_MAIN(TestReconnectSchedule)
#include "tst_reconnect_schedule.moc"
