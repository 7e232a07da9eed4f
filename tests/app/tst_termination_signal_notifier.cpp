// Termination signals become one Qt signal each, in the order they came: every signal that
// arrived before the notifier wakes is told at that wake-up.
#include <QtTest>
#include <csignal>

#include "TerminationSignalNotifier.h"

class TestTerminationSignalNotifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everySignalBeforeAWakeUpIsTold()
    {
        TerminationSignalNotifier notifier;
        QSignalSpy told(&notifier, &TerminationSignalNotifier::terminationRequested);
        // Delivered to this thread within raise(): all three wait before the loop runs.
        for (const int signal_number : {SIGHUP, SIGINT, SIGTERM})
            QCOMPARE(std::raise(signal_number), 0);
        // The spy's loop ends at the end of the first wake-up.
        QVERIFY(told.wait(10000));
        QCOMPARE(told.size(), 3);
        QCOMPARE(told.at(0).at(0).toInt(), SIGHUP);
        QCOMPARE(told.at(1).at(0).toInt(), SIGINT);
        QCOMPARE(told.at(2).at(0).toInt(), SIGTERM);
    }
};

QTEST_GUILESS_MAIN(TestTerminationSignalNotifier)
#include "tst_termination_signal_notifier.moc"
