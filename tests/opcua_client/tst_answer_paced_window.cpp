// The window of requests under way toward a peer that answers one request after another,
// against such a peer simulated in time: whatever the peer's pace, no request waits longer
// than half the time-out (a full window waited ever longer as the peer slowed down) unless
// the peer slows down more than fourfold at once, and the window keeps the peer busy with
// as many requests as fit in the budget.
#include <QtTest>
#include <deque>
#include <functional>

#include "AnswerPacedWindow.h"

namespace {
struct Run
{
    double longestWaitMs = 0;
    int window = 0;
};

// A peer that takes serviceMs(n) for its n-th request, one at a time in the order they
// came, fed by a sender that keeps the window full; answers requests are measured.
Run runAgainstSerialPeer(const std::function<double(int)> &serviceMs, int limit, double timeout_ms, int answers)
{
    AnswerPacedWindow window(timeout_ms);
    window.reset(limit);
    struct Sent
    {
        double atMs;
        int position;
    };
    std::deque<Sent> underWay;
    double now = 0;
    double busyUntil = 0;
    Run run;
    for (int n = 0; n < answers; ++n) {
        while (int(underWay.size()) < window.size())
            underWay.push_back({now, int(underWay.size()) + 1});
        const Sent head = underWay.front();
        underWay.pop_front();
        busyUntil = std::max(busyUntil, head.atMs) + serviceMs(n);
        now = busyUntil;
        run.longestWaitMs = std::max(run.longestWaitMs, now - head.atMs);
        window.measured(now - head.atMs, head.position);
    }
    run.window = window.size();
    return run;
}
} // namespace

class TestAnswerPacedWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keepsWaitsWithinTheTimeout_data()
    {
        QTest::addColumn<double>("firstMs");  // time per request of the first 200 requests
        QTest::addColumn<double>("thenMs");   // and of the others
        QTest::addColumn<int>("window");      // the window in the end
        QTest::addColumn<double>("longestMs"); // no request waits longer
        // Time-out 5000 ms, budget 1250 ms, limit 64.
        QTest::newRow("fast peer: the limit") << 1.0 << 1.0 << 64 << 64.0;
        QTest::newRow("instant answers: the limit") << 0.0 << 0.0 << 64 << 0.0;
        QTest::newRow("200 ms per request: 6 under way") << 200.0 << 200.0 << 6 << 1250.0;
        QTest::newRow("100 ms per request: 12 under way") << 100.0 << 100.0 << 12 << 1250.0;
        QTest::newRow("slower than the budget: one at a time") << 2000.0 << 2000.0 << 1 << 2000.0;
        QTest::newRow("slows down threefold") << 10.0 << 30.0 << 41 << 2500.0;
        // The requests under way at the change wait on, beyond the time-out, which gives them up.
        QTest::newRow("slows down twentyfold: shrinks at once") << 10.0 << 200.0 << 6 << 64 * 200.0 + 10;
        QTest::newRow("speeds up") << 200.0 << 10.0 << 64 << 1250.0;
    }

    void keepsWaitsWithinTheTimeout()
    {
        QFETCH(double, firstMs);
        QFETCH(double, thenMs);
        QFETCH(int, window);
        QFETCH(double, longestMs);
        const Run run = runAgainstSerialPeer([&](int n) { return n < 200 ? firstMs : thenMs; }, 64, 5000, 400);
        QCOMPARE(run.window, window);
        QVERIFY2(run.longestWaitMs <= longestMs, qPrintable(QString::number(run.longestWaitMs)));
    }

    // A request still unanswered at the time-out shrinks the window as its answer would.
    void unansweredRequestShrinksTheWindow()
    {
        AnswerPacedWindow window(5000);
        window.reset(64);
        for (int n = 0; n < 100; ++n)
            window.measured(1, 1);
        QCOMPARE(window.size(), 64);
        window.measured(5000, 8);
        QCOMPARE(window.size(), 2);
        window.reset(64);
        QCOMPARE(window.size(), 1);
    }
};

QTEST_APPLESS_MAIN(TestAnswerPacedWindow)
#include "tst_answer_paced_window.moc"
