// The report dialog's texts that name reports: singular for one report (the question and
// its title), the names quoted in their order.
#include <QtTest>

#include "ReportDialogTexts.h"

class TestReportDialogTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unsavedQuestion_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("question");
        // One name gives the singular title and a question ending in "it". Two or more give the
        // plural and "them", with each name quoted and the names joined by a comma and a blank in
        // the order given.
        QTest::newRow("one") << QStringList{"D_rep"} << "Report not saved"
                             << "The report \"D_rep\" is not saved. Close and discard it?";
        QTest::newRow("two") << QStringList{"D_rep", "A_rep"} << "Reports not saved"
                             << "The reports \"D_rep\", \"A_rep\" are not saved. Close and discard them?";
        QTest::newRow("three") << QStringList{"x", "y", "z"} << "Reports not saved"
                               << "The reports \"x\", \"y\", \"z\" are not saved. Close and discard them?";
        // A "%1" inside a name must come out as it is. Building the text by chaining QString::arg
        // over an inserted name would replace it.
        QTest::newRow("a name with a percent sign")
            << QStringList{"50%1"} << "Report not saved" << "The report \"50%1\" is not saved. Close and discard it?";
    }

    void unsavedQuestion()
    {
        QFETCH(QStringList, names);
        // QTEST compares against the row's column of that name, so title and question need no
        // QFETCH.
        QTEST(ReportDialogTexts::unsavedTitle(names), "title");
        QTEST(ReportDialogTexts::unsavedQuestion(names), "question");
    }
};

QTEST_GUILESS_MAIN(TestReportDialogTexts)
#include "tst_report_dialog_texts.moc"
