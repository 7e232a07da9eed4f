// The report dialog's texts that name reports: singular for one report, the names quoted in
// their order.
#include <QtTest>

#include "ReportDialogTexts.h"

class TestReportDialogTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unsavedQuestion_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("question");
        QTest::newRow("one") << QStringList{"D_rep"} << "The report \"D_rep\" is not saved. Close and discard it?";
        QTest::newRow("two") << QStringList{"D_rep", "A_rep"}
                             << "The reports \"D_rep\", \"A_rep\" are not saved. Close and discard them?";
        QTest::newRow("three") << QStringList{"x", "y", "z"}
                               << "The reports \"x\", \"y\", \"z\" are not saved. Close and discard them?";
        QTest::newRow("a name with a percent sign")
            << QStringList{"50%1"} << "The report \"50%1\" is not saved. Close and discard it?";
    }

    void unsavedQuestion()
    {
        QFETCH(QStringList, names);
        QTEST(ReportDialogTexts::unsavedQuestion(names), "question");
    }
};

QTEST_GUILESS_MAIN(TestReportDialogTexts)
#include "tst_report_dialog_texts.moc"
