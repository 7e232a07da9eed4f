// The record of held keys: a fresh press acts; the repeats of a press a window still showing
// took are dropped; a press continuing a hold the program did not see begin, or whose window
// has gone, is held back and acts only when the hold ends right after it, in its window (the
// user's press of a key a tool left down), also when the window system let the key go before
// the program handled the release; a key not guarded types on. Then seeded runs of an X
// server with a key left down, its repeats, the user's presses and the program behind by a
// random number of events: every box is answered by exactly the one press meant for it.
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtTest>

#include "KeyHoldRecord.h"

namespace {

using Sign = KeyHoldRecord::RepeatSign;
using Verdict = KeyHoldRecord::Verdict;

struct Step
{
    // 'P' a press, 'R' a release, 'E' the showing ended, 'S' the wait for a repeat's press over.
    char kind;
    int key = 0;
    ulong time = 0;
    KeyHoldRecord::Showing showing = 0;
    bool marked = false;
    // Of a release: whether the window system still holds the key (-1: it cannot tell).
    int down = -1;
    bool guarded = true;
};

constexpr int kReturn = Qt::Key_Return;
constexpr int kEscape = Qt::Key_Escape;

Step press(int key, ulong time, KeyHoldRecord::Showing showing, bool marked = false)
{
    return {'P', key, time, showing, marked};
}
Step letter(ulong time, KeyHoldRecord::Showing showing)
{
    return {'P', Qt::Key_A, time, showing, false, -1, false};
}
Step release(int key, ulong time, KeyHoldRecord::Showing showing, int down, bool marked = false)
{
    return {'R', key, time, showing, marked, down};
}
// A repeat as an X server sends it: a release and a press at the same moment.
QList<Step> repeat(int key, ulong time, KeyHoldRecord::Showing showing, int key_down = 1)
{
    return {release(key, time, showing, key_down), press(key, time, showing)};
}
Step ended(KeyHoldRecord::Showing showing)
{
    return {'E', 0, 0, showing};
}

char letterOf(KeyHoldRecord::Verdict verdict)
{
    switch (verdict) {
    case KeyHoldRecord::Verdict::Pass: return 'P';
    case KeyHoldRecord::Verdict::Drop: return 'D';
    case KeyHoldRecord::Verdict::HoldBack: return 'H';
    }
    return '?';
}

// One letter for each press (P passes, D dropped, H held back) and release (r a repeat's,
// e one that may end the hold), and an X for each hold that ends with its held-back press
// delivered to the showing of the event that ends it (x to another one), as HeldKeyFilter
// drives the record: before each event, and when the wait is over (an 'S' step, and at the
// end).
QString run(KeyHoldRecord &record, QList<Step> steps)
{
    QString verdicts;
    steps.append(Step{'S'});
    for (const Step &step : std::as_const(steps)) {
        if (step.kind == 'E') {
            record.showingEnded(step.showing);
            continue;
        }
        if (step.kind == 'S') {
            for (const KeyHoldRecord::Showing to : record.settle())
                verdicts += to ? QLatin1Char('X') : QLatin1Char('?');
            continue;
        }
        if (const auto to = record.before(step.key, step.kind == 'P', step.time))
            verdicts += *to == step.showing ? QLatin1Char('X') : QLatin1Char('x');
        if (step.kind == 'P') {
            verdicts += QLatin1Char(letterOf(record.press(step.key, step.time, step.marked, step.showing, step.guarded)));
        } else {
            const std::optional<bool> down = step.down < 0 ? std::nullopt : std::optional<bool>(step.down == 1);
            verdicts += record.release(step.key, step.time, step.marked, down, step.showing) ? QLatin1Char('e')
                                                                                           : QLatin1Char('r');
        }
    }
    return verdicts;
}

} // namespace

Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(Sign)

class TestKeyHoldRecord : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void verdicts_data()
    {
        QTest::addColumn<Sign>("sign");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QString>("verdicts");
        const Sign x = Sign::ReleasedAtTheSameTime;
        const Sign marked = Sign::Marked;
        // Showing 1 is the main window, 2 and 3 boxes.
        QTest::newRow("a press") << x << QList<Step>{press(kReturn, 100, 2), release(kReturn, 180, 2, 0)} << "Pe";
        QTest::newRow("held in the window that took it")
            << x << QList<Step>{press(kReturn, 100, 1)} + repeat(kReturn, 760, 1) + repeat(kReturn, 800, 1)
                   + QList<Step>{release(kReturn, 830, 1, 0)}
            << "PrDrDe";
        QTest::newRow("held past the box it answered")
            << x << QList<Step>{press(kReturn, 100, 2), ended(2)} + repeat(kReturn, 760, 1) + repeat(kReturn, 800, 3)
            << "PrHrH";
        QTest::newRow("left down, then pressed once")
            << x << QList<Step>{press(kReturn, 100, 2), ended(2)} + repeat(kReturn, 760, 3) + repeat(kReturn, 795, 3)
                   + QList<Step>{release(kReturn, 796, 3, 0)}
            << "PrHrHeX";
        QTest::newRow("left down, pressed once before any repeat")
            << x << QList<Step>{press(kReturn, 100, 2), ended(2)} + repeat(kReturn, 300, 3)
                   + QList<Step>{release(kReturn, 301, 3, 0)}
            << "PrHeX";
        // The server had let the key go before the program handled the release before it.
        QTest::newRow("pressed once, the key up before its release is handled")
            << x << QList<Step>{press(kReturn, 100, 2), ended(2)} + repeat(kReturn, 300, 3, 0)
                   + QList<Step>{release(kReturn, 301, 3, 0)}
            << "PeHeX";
        QTest::newRow("pressed once after repeats, the key up before its release is handled")
            << x << QList<Step>{press(kReturn, 100, 2), ended(2)} + repeat(kReturn, 760, 3) + repeat(kReturn, 790, 3, 0)
                   + QList<Step>{release(kReturn, 791, 3, 0)}
            << "PrHeHeX";
        // The program waited no longer for a repeat's press: the hold ended with the press
        // before, and the press that comes after belongs to it.
        QTest::newRow("a repeat's press after the wait")
            << x << QList<Step>{press(kReturn, 100, 2), ended(2)} + repeat(kReturn, 760, 3)
                   + QList<Step>{release(kReturn, 790, 3, 0), Step{'S'}, press(kReturn, 790, 3), release(kReturn, 791, 3, 0)}
            << "PrHeXDe";
        QTest::newRow("the user's press after the wait, nothing held back")
            << x << QList<Step>{press(kReturn, 100, 2), ended(2), release(kReturn, 300, 3, 0), Step{'S'},
                                press(kReturn, 300, 3), release(kReturn, 301, 3, 0)}
            << "PeHeX";
        QTest::newRow("down before the program saw it, then let go")
            << x << repeat(kEscape, 760, 1) + repeat(kEscape, 800, 1) + QList<Step>{release(kEscape, 820, 1, 0)}
            << "rHrHeX";
        QTest::newRow("a hold ended, then down before the program saw it")
            << x << QList<Step>{press(kReturn, 100, 1), release(kReturn, 150, 1, 0)} + repeat(kReturn, 900, 2)
                   + QList<Step>{release(kReturn, 901, 2, 0)}
            << "PerHeX";
        QTest::newRow("let go in another window")
            << x << repeat(kEscape, 760, 2) + QList<Step>{release(kEscape, 820, 3, 0)} << "rHe";
        QTest::newRow("its box gone before the key comes up")
            << x << repeat(kEscape, 760, 2) + QList<Step>{ended(2), release(kEscape, 820, 2, 0)} << "rHe";
        QTest::newRow("held since a window still showing took it")
            << x << QList<Step>{press(kReturn, 100, 1)} + repeat(kReturn, 760, 2) + QList<Step>{release(kReturn, 800, 2, 0)}
            << "PrDe";
        QTest::newRow("pressed again after its release") << x << QList<Step>{press(kReturn, 100, 2), ended(2),
                                                                             release(kReturn, 140, 1, 0),
                                                                             press(kReturn, 200, 3)}
                                                         << "PeP";
        QTest::newRow("sent twice without a time")
            << x << QList<Step>{release(kReturn, 0, 2, -1), press(kReturn, 0, 2)} << "eP";
        // A release and a press sent as events carry no moment: the release ends the hold,
        // delivering the press held back, and the press is a fresh one.
        QTest::newRow("left down, then let go and pressed without a time")
            << x << QList<Step>{press(kReturn, 100, 2), ended(2)} + repeat(kReturn, 760, 3)
                   + QList<Step>{release(kReturn, 0, 3, -1), press(kReturn, 0, 3)}
            << "PrHeXP";
        // Only a release just before it makes a press a repeat: a second press of the same
        // moment is fresh.
        QTest::newRow("a second press at the moment of a release")
            << x << QList<Step>{release(kReturn, 500, 2, 0), press(kReturn, 500, 2), press(kReturn, 500, 2)} << "eHP";
        QTest::newRow("pressed as another key is let go")
            << x << QList<Step>{release(kEscape, 100, 2, 1), press(kReturn, 100, 2)} << "rP";
        // Qt's mark left over from a repeat whose last release it never handled.
        QTest::newRow("X, marked by Qt") << x << QList<Step>{press(kReturn, 100, 2, true)} << "P";
        QTest::newRow("a release Qt marks is a repeat's")
            << x << repeat(kEscape, 760, 2) + QList<Step>{release(kEscape, 800, 2, 0, true), press(kEscape, 800, 2)}
            << "rHrH";
        QTest::newRow("a letter held types on")
            << x << QList<Step>{letter(100, 1), release(Qt::Key_A, 760, 1, 1), letter(760, 1)} << "PrP";
        QTest::newRow("a letter held in another window") << x << QList<Step>{release(Qt::Key_A, 760, 1, 1),
                                                                             letter(760, 1)}
                                                         << "rP";
        QTest::newRow("marked, a press") << marked << QList<Step>{press(kReturn, 100, 2)} << "P";
        QTest::newRow("marked, held in its window")
            << marked << QList<Step>{press(kReturn, 100, 2), press(kReturn, 700, 2, true)} << "PD";
        QTest::newRow("marked, held past its box, then pressed")
            << marked << QList<Step>{press(kReturn, 100, 2), ended(2), press(kReturn, 700, 3, true),
                                     release(kReturn, 720, 3, -1, true), press(kReturn, 740, 3, true),
                                     release(kReturn, 760, 3, -1)}
            << "PHrHeX";
    }

    void verdicts()
    {
        QFETCH(Sign, sign);
        QFETCH(QList<Step>, steps);
        KeyHoldRecord record(sign);
        QTEST(run(record, steps), "verdicts");
        QVERIFY(record.size() <= 2);
    }

    // An X server and the program behind it by a random number of events: a box is answered
    // by a tool's key that it leaves down (or by a person's key, or the key is down before the
    // box opens), the key repeats from its delay on to the focused window, the next box opens
    // at a random moment, the user presses the key once (a press of a key the server holds
    // comes as a repeat), a third box opens and the user presses once more. The main window
    // shows throughout. Every box is answered by exactly one press, the main window by none.
    void boxesAnsweredOncePerPress()
    {
        for (quint32 seed = 1; seed <= 500; ++seed) {
            // What the program handled, as "<P|R><time> to <showing>: <verdict>".
            QStringList trace;
            const auto tellSeed = qScopeGuard([seed, &trace] {
                if (QTest::currentTestFailed())
                    qWarning("failed with seed %u: %s", seed, qPrintable(trace.join(u' ')));
            });
            QRandomGenerator random(seed);
            KeyHoldRecord record(Sign::ReleasedAtTheSameTime);
            // The box window is one, shown again for each box; showing 1 is the main window's.
            KeyHoldRecord::Showing showings = 1;
            KeyHoldRecord::Showing boxShowing = 0;
            // A showing of the hidden box window, as the program gives one to a window it
            // meets with a key while it is hidden.
            KeyHoldRecord::Showing hiddenShowing = 0;
            QHash<KeyHoldRecord::Showing, int> answers;
            bool serverDown = false;
            ulong now = 1000;
            struct Sent
            {
                bool press;
                ulong time;
                bool toBox;
            };
            QList<Sent> sent;
            const auto focusIsBox = [&] { return boxShowing != 0; };
            const auto openBox = [&] { boxShowing = ++showings; hiddenShowing = 0; };
            const auto answer = [&](KeyHoldRecord::Showing to) {
                ++answers[to];
                // An answered box closes.
                if (to == boxShowing) {
                    record.showingEnded(boxShowing);
                    boxShowing = 0;
                }
            };
            // A held-back press goes to its window only while that window shows.
            const auto deliver = [&](KeyHoldRecord::Showing to, const char *when) {
                trace.append(QStringLiteral("%1>%2").arg(when).arg(to));
                if (to == boxShowing || to == 1)
                    answer(to);
            };
            // The program handles up to count events.
            const auto handle = [&](int count) {
                for (; count > 0 && !sent.isEmpty(); --count) {
                    const Sent event = sent.takeFirst();
                    KeyHoldRecord::Showing showing = 1;
                    if (event.toBox) {
                        if (!boxShowing && !hiddenShowing)
                            hiddenShowing = ++showings;
                        showing = boxShowing ? boxShowing : hiddenShowing;
                    }
                    if (const auto to = record.before(kReturn, event.press, event.time))
                        deliver(*to, "X");
                    if (event.press) {
                        const Verdict verdict = record.press(kReturn, event.time, false, showing);
                        trace.append(QStringLiteral("P%1>%2:%3").arg(event.time).arg(showing).arg(letterOf(verdict)));
                        if (verdict == Verdict::Pass)
                            answer(showing);
                    } else {
                        const bool ends = record.release(kReturn, event.time, false, serverDown, showing);
                        trace.append(QStringLiteral("R%1>%2:%3").arg(event.time).arg(showing).arg(ends ? 'e' : 'r'));
                    }
                }
                // The wait for a repeat's press is over once the program has handled all
                // that was sent.
                if (sent.isEmpty()) {
                    for (const KeyHoldRecord::Showing to : record.settle())
                        deliver(to, "S");
                }
            };
            const auto handleSome = [&] { handle(int(random.bounded(4))); };
            const auto send = [&](bool is_press) { sent.append({is_press, now, focusIsBox()}); };
            const auto repeats = [&](int count) {
                for (int i = 0; i < count && serverDown; ++i) {
                    now += 40;
                    send(false);
                    send(true);
                    handleSome();
                }
            };
            // The user's press and release, a few milliseconds apart.
            const auto userPress = [&] {
                now += 1 + random.bounded(200);
                if (serverDown)
                    send(false);
                send(true);
                handleSome();
                now += random.bounded(3);
                serverDown = false;
                send(false);
                handleSome();
            };
            const int way = int(random.bounded(3));
            const int boxesMeant = way == 2 ? 2 : 3;
            if (way == 2) {
                // Down before the program saw it.
                serverDown = true;
                repeats(int(random.bounded(3)));
                openBox();
            } else {
                openBox();
                if (way == 0) {
                    send(true);
                    serverDown = true;
                } else {
                    userPress();
                }
            }
            handle(int(sent.size()));
            // The repeats begin after the delay.
            now += 660;
            repeats(int(random.bounded(4)));
            if (way != 2)
                openBox();
            repeats(int(random.bounded(6)));
            userPress();
            handle(int(sent.size()));
            openBox();
            userPress();
            handle(int(sent.size()));
            QCOMPARE(answers.value(1), 0);
            int boxesAnswered = 0;
            for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
                if (it.key() == 1)
                    continue;
                QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("showing %1 answered %2 times")
                                                         .arg(it.key()).arg(it.value())));
                ++boxesAnswered;
            }
            QCOMPARE(boxesAnswered, boxesMeant);
            QCOMPARE(boxShowing, KeyHoldRecord::Showing(0));
        }
    }
};

QTEST_GUILESS_MAIN(TestKeyHoldRecord)
#include "tst_key_hold_record.moc"
