// Reading the daily log files back by time range.
#include <QTemporaryDir>
#include <QtTest>

#include "LogQueryService.h"
#include "LogTestFiles.h"
#include "LogWriterWorker.h"

namespace {

// Every date in the fixture is an offset in days from this one.
const QDate kDay(2025, 3, 1);

// A local date-time dayOffset days after kDay, e.g. at(1, 12, 0) is 2025-03-02 12:00.
QDateTime at(int dayOffset, int h, int m, int s = 0, int ms = 0)
{
    return QDateTime(kDay.addDays(dayOffset), QTime(h, m, s, ms));
}

// One well-formed entry. The query tests read the name back out of its protocol name field.
QString entry(const QString &stamp, const QString &name)
{
    return QStringLiteral("[%1] [protocol name %2] [type=T] [LEVEL=INFO] status=Connected").arg(stamp, name);
}

} // namespace

class TestLogQuery : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir data_;

private slots:
    void initTestCase()
    {
        QVERIFY(LogTestFiles::useDataDir(data_));
        const QString daily = LogWriterWorker::dailyLogDir();
        // The results expected below show that only a, b and c come from this file. A continuation
        // line, a blank line and lines without a valid bracketed stamp at their start are not
        // returned.
        const QStringList first{
            entry("2025-03-01 00:00:00.000", "a"),
            "  continuation of a without time stamp",
            "",
            entry("2025-03-01 10:00:00.000", "b"),
            "[not a time] [protocol name x]",
            "[] empty brackets",
            "[2025-03-01 10:00:00.000 unclosed",
            "no bracket 2025-03-01 10:00:00.000",
            entry("2025-03-01 23:59:59.999", "c"),
        };
        const QStringList second{
            entry("2025-03-02 00:00:00.000", "d"),
            entry("2025-03-02 12:00:00.000", "e"),
            QStringLiteral("[2025-03-02 12:30:00.000] [protocol name Estação] ação"),
        };
        // The third day has no file at all; the fourth holds a line of another date.
        const QStringList fourth{entry("2025-03-04 08:00:00.000", "f"), entry("2025-03-01 10:00:00.000", "g")};
        // The three files end differently: LF with a final newline, CRLF, and no final newline at
        // all.
        LogTestFiles::writeFile(daily + "/2025-03-01.log", first.join('\n').toUtf8() + '\n');
        LogTestFiles::writeFile(daily + "/2025-03-02.log", second.join("\r\n").toUtf8() + "\r\n");
        LogTestFiles::writeFile(daily + "/2025-03-04.log", fourth.join('\n').toUtf8());
    }

    void loadLogsInRange_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("end");
        QTest::addColumn<QStringList>("names");
        // The last millisecond of the second day is inside the range, so the line at 12:30 and c
        // at 23:59:59.999 are included.
        QTest::newRow("two whole days") << at(0, 0, 0) << at(1, 23, 59, 59, 999) << QStringList{"a", "b", "c", "d", "e", "Estação"};
        QTest::newRow("inside one day") << at(0, 9, 0) << at(0, 11, 0) << QStringList{"b"};
        QTest::newRow("edges included") << at(0, 10, 0) << at(1, 0, 0) << QStringList{"b", "c", "d"};
        // Starting 1 ms after b and ending 1 ms before c leaves nothing, which shows that both
        // bounds are inclusive.
        QTest::newRow("one millisecond inside") << at(0, 10, 0, 0, 1) << at(0, 23, 59, 59, 998) << QStringList{};
        QTest::newRow("across midnight") << at(0, 23, 0) << at(1, 1, 0) << QStringList{"c", "d"};
        QTest::newRow("single instant") << at(1, 12, 0) << at(1, 12, 0) << QStringList{"e"};
        // The missing 2025-03-03 file is skipped and the range continues into the fourth day.
        QTest::newRow("missing day in between") << at(1, 12, 0) << at(3, 9, 0) << QStringList{"e", "Estação", "f"};
        // g sits in the fourth day's file but carries 2025-03-01, so lines are filtered by their
        // own stamp and not by the file that holds them.
        QTest::newRow("lines of a read file outside the range") << at(3, 0, 0) << at(3, 23, 0) << QStringList{"f"};
        QTest::newRow("no files") << at(30, 0, 0) << at(40, 0, 0) << QStringList{};
    }

    void loadLogsInRange()
    {
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, end);
        QFETCH(QStringList, names);
        LogQueryService service;
        const QString text = service.loadLogsInRange(start, end);
        QStringList got;
        // Each returned line is reduced to its protocol name, the text between "[protocol name "
        // and the next "]".
        for (const QString &line : text.split(u'\n', Qt::SkipEmptyParts))
            got.append(line.section(QStringLiteral("[protocol name "), 1).section(u']', 0, 0));
        QCOMPARE(got, names);
        // Lines are joined by LF alone, with CR stripped from the CRLF file and no newline after
        // the last line.
        QVERIFY(!text.endsWith(u'\n'));
        QVERIFY(!text.contains(u'\r'));
        // The bounds may be given in either order.
        QCOMPARE(service.loadLogsInRange(end, start), text);
    }

    void wholeLinesAreReturned()
    {
        LogQueryService service;
        QCOMPARE(service.loadLogsInRange(at(1, 12, 0), at(1, 12, 30)),
                 entry("2025-03-02 12:00:00.000", "e") + "\n[2025-03-02 12:30:00.000] [protocol name Estação] ação");
    }

    void invalidBoundsGiveNothing()
    {
        LogQueryService service;
        // An invalid bound on either side gives an empty string.
        QCOMPARE(service.loadLogsInRange(QDateTime(), at(1, 0, 0)), QString());
        QCOMPARE(service.loadLogsInRange(at(0, 0, 0), QDateTime()), QString());
    }
};

QTEST_GUILESS_MAIN(TestLogQuery)
#include "tst_log_query.moc"
