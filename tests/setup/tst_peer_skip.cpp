// A test whose peer is missing skips on a developer's machine (and is listed for the suite's
// runner), but fails with the reason under CI.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The single data-driven test runs the peer_skip_probe program once per row and checks its exit
// code, its output and the skip list it writes.
class TestPeerSkip : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the CI value to set (empty leaves CI unset), the probe's exit code, a line
    // its output must contain, and the exact skip-list text. On a developer machine the skip
    // passes with exit code 0 and the list gets one 'program::test: reason' line ending in a
    // newline. Under CI the same reason becomes a failure with exit code 1, and nothing is listed.
    void missingPeer_data()
    {
        QTest::addColumn<QString>("ci");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QString>("listed");
        const QString reason = QStringLiteral("the probe's server is not installed");
        QTest::newRow("developer machine") << QString() << 0 << QStringLiteral("SKIP   : PeerSkipProbe::needsAPeer() ") + reason
                                           << QStringLiteral("peer_skip_probe::needsAPeer: ") + reason + u'\n';
        QTest::newRow("under CI") << QStringLiteral("true") << 1
                                  << QStringLiteral("FAIL!  : PeerSkipProbe::needsAPeer() a peer is missing under CI: ") + reason
                                  << QString();
    }

    void missingPeer()
    {
        QFETCH(QString, ci);
        QFETCH(int, exitCode);
        QFETCH(QString, printed);
        QFETCH(QString, listed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString list = dir.filePath(QStringLiteral("skipped.txt"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // CI is removed first so that a CI variable inherited from the machine running this test
        // cannot turn the developer-machine row into the CI row.
        env.remove(QStringLiteral("CI"));
        if (!ci.isEmpty())
            env.insert(QStringLiteral("CI"), ci);
        env.insert(QStringLiteral("QF_SKIPPED_LOG"), list);
        QProcess probe;
        probe.setProcessEnvironment(env);
        probe.start(QCoreApplication::applicationDirPath() + QStringLiteral("/peer_skip_probe"), {});
        QVERIFY(probe.waitForFinished(60000));
        const QString output = QString::fromUtf8(probe.readAllStandardOutput());
        QCOMPARE(probe.exitCode(), exitCode);
        QVERIFY2(output.contains(printed), qPrintable(output));
        QFile file(list);
        // A list file that was never created reads as an empty string, which is what the CI row
        // expects.
        const QString written = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        QCOMPARE(written, listed);
    }
};

QTEST_GUILESS_MAIN(TestPeerSkip)
#include "tst_peer_skip.moc"
