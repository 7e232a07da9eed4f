// The run's mark: a mark left by a process that is gone counts as a run that did not stop
// cleanly and is removed; marks of running processes and files that are no marks are left.
#include <QProcess>
#include <QtTest>
#include <unistd.h>

#include "RunMarker.h"

namespace {

// The id of a process that has ended.
qint64 endedPid()
{
    QProcess process;
    process.start(QStringLiteral("true"), {});
    process.waitForFinished();
    return process.processId() > 0 ? process.processId() : 0;
}

} // namespace

class TestRunMarker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void begin_data()
    {
        QTest::addColumn<QStringList>("before"); // files in the folder
        QTest::addColumn<int>("unclean");
        QTest::addColumn<QStringList>("after");  // besides this run's mark
        QTest::newRow("a first run") << QStringList() << 0 << QStringList();
        const QString gone = QStringLiteral("running-%1").arg(endedPid());
        const QString parent = QStringLiteral("running-%1").arg(getppid());
        QTest::newRow("a run killed") << QStringList{gone} << 1 << QStringList();
        QTest::newRow("another run under way") << QStringList{parent} << 0 << QStringList{parent};
        QTest::newRow("no marks") << QStringList{"running-x", "notes"} << 0 << QStringList{"notes", "running-x"};
    }
    void begin()
    {
        QFETCH(QStringList, before);
        QFETCH(int, unclean);
        QFETCH(QStringList, after);
        QTemporaryDir dir;
        for (const QString &name : before) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString own = QStringLiteral("running-%1").arg(QCoreApplication::applicationPid());
        RunMarker marker(dir.path());
        QCOMPARE(marker.begin(), unclean);
        QStringList expected = after;
        expected << own;
        expected.sort();
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expected);
        marker.end();
        expected.removeOne(own);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expected);
        // Stopped cleanly: the next start finds nothing of it.
        RunMarker next(dir.path());
        QCOMPARE(next.begin(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRunMarker)
#include "tst_run_marker.moc"
