// Termination signals become one Qt signal each, in the order they came, once the notifier
// listens: every signal that arrived before it wakes is told at that wake-up. Before it
// listens, such a signal ends the process at once with exit code 0.
#include <QtTest>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "TerminationSignalNotifier.h"

class TestTerminationSignalNotifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everySignalBeforeAWakeUpIsTold()
    {
        TerminationSignalNotifier notifier;
        notifier.listen();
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

    // A child process made the notifier and did not listen yet: the signal ends it with exit
    // code 0 (with no handler it would die of the signal; a told signal would let it go on
    // to its own exit code).
    void signalBeforeListeningEndsTheProcess_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void signalBeforeListeningEndsTheProcess()
    {
        QFETCH(int, signalNumber);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            TerminationSignalNotifier notifier;
            std::raise(signalNumber);
            ::_exit(3);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("status %1").arg(status)));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

QTEST_GUILESS_MAIN(TestTerminationSignalNotifier)
#include "tst_termination_signal_notifier.moc"
