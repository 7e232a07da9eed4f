/*
 * Tests a modal dialog that asks for a time range of logs: its first proposal of the last hour,
 * how its two date-time editors keep the start before the end, how a real-time check box turns
 * them off, and what GetInterval reports when the user confirms or cancels. GetInterval blocks in
 * the dialog's own loop, so each test that calls it first queues an answer with answerWhenShown.
 * That answer runs from the event loop once the dialog is visible, then clicks a button, presses
 * Escape or closes the window.
 */
#include <QtTest>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QPushButton>

#include "LogIntervalDialog.h"

class TestLogIntervalDialog : public QObject
{
    Q_OBJECT

    // Answers the dialog once its modal loop runs.
    static void answerWhenShown(LogIntervalDialog &dialog, std::function<void()> answer)
    {
        // A zero-delay timer fires only when the event loop turns, which happens inside
        // GetInterval's loop. The lambda holds the dialog by reference, so the dialog must outlive
        // that loop, as each test's local dialog does.
        QTimer::singleShot(0, &dialog, [&dialog, answer] {
            // QTRY_VERIFY keeps processing events until the dialog is shown, so the answer never
            // reaches a dialog that is not yet on screen.
            QTRY_VERIFY(dialog.isVisible());
            answer();
        });
    }

private Q_SLOTS:
    void proposesTheLastHour()
    {
        const QDateTime before = QDateTime::currentDateTime();
        LogIntervalDialog dialog;
        const QDateTime end = dialog.form().end_date_edit_->dateTime();
        const QDateTime start = dialog.form().start_date_edit_->dateTime();
        QCOMPARE(start.secsTo(end), 3600);
        // The end is the time of construction; two seconds of slack cover a slow machine.
        QVERIFY(qAbs(before.secsTo(end)) <= 2);
        QCOMPARE(dialog.maximumSize(), QSize(285, 150));
        QCOMPARE(dialog.windowTitle(), "Consult logs during interval");
        QVERIFY(dialog.form().start_date_edit_->isEnabled());
    }

    void editsKeepThePairOrdered()
    {
        LogIntervalDialog dialog;
        const QDateTime end = dialog.form().end_date_edit_->dateTime();
        dialog.form().start_date_edit_->setDateTime(end.addSecs(600));
        // Moving the start 600 s past the end pushes the end along and keeps the one-hour gap: end
        // + 600 + 3600.
        QCOMPARE(dialog.form().end_date_edit_->dateTime(), end.addSecs(600 + 3600));

        const QDateTime start = dialog.form().start_date_edit_->dateTime();
        dialog.form().end_date_edit_->setDateTime(start.addSecs(-60));
        // In the same way, an end set 60 s before the start pulls the start back to one hour
        // before the new end.
        QCOMPARE(dialog.form().start_date_edit_->dateTime(), start.addSecs(-60 - 3600));
    }

    void okReturnsTheRange()
    {
        LogIntervalDialog dialog;
        const QDateTime want_start = QDateTime(QDate(2025, 3, 1), QTime(10, 0));
        dialog.form().start_date_edit_->setDateTime(want_start);
        dialog.form().end_date_edit_->setDateTime(want_start.addSecs(7200));
        QSignalSpy confirmed(&dialog, &LogIntervalDialog::IntervalConfirmed);
        answerWhenShown(dialog, [&] { dialog.form().button_box_->button(QDialogButtonBox::Ok)->click(); });
        QDateTime start, end;
        // Preset to true, so the check below shows that GetInterval writes false when the box is
        // unchecked.
        bool real_time = true;
        QVERIFY(dialog.GetInterval(start, end, real_time));
        QCOMPARE(start, want_start);
        QCOMPARE(end, want_start.addSecs(7200));
        QVERIFY(!real_time);
        // One confirmation emits the signal exactly once.
        QCOMPARE(confirmed.count(), 1);
    }

    void realTimeDisablesTheEditors()
    {
        LogIntervalDialog dialog;
        dialog.form().real_time_check_box_->setChecked(true);
        QVERIFY(!dialog.form().start_date_edit_->isEnabled());
        QVERIFY(!dialog.form().end_date_edit_->isEnabled());
        answerWhenShown(dialog, [&] { dialog.form().button_box_->button(QDialogButtonBox::Ok)->click(); });
        QDateTime start, end;
        // Preset to false, so only GetInterval can make it true.
        bool real_time = false;
        QVERIFY(dialog.GetInterval(start, end, real_time));
        QVERIFY(real_time);
    }

    void cancellingLeavesTheOutputs_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("cancel button") << 0;
        QTest::newRow("escape key") << 1;
        QTest::newRow("window closed") << 2;
    }
    void cancellingLeavesTheOutputs()
    {
        QFETCH(int, how);
        LogIntervalDialog dialog;
        answerWhenShown(dialog, [&dialog, how] {
            if (how == 0)
                dialog.form().button_box_->button(QDialogButtonBox::Cancel)->click();
            else if (how == 1)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                dialog.close();
        });
        QDateTime start, end;
        bool real_time = false;
        // The outputs begin as invalid QDateTimes, so if they are still invalid afterwards, every
        // way of cancelling left them untouched.
        QVERIFY(!dialog.GetInterval(start, end, real_time));
        QVERIFY(!start.isValid());
        QVERIFY(!end.isValid());
    }
};

QTEST_MAIN(TestLogIntervalDialog)
#include "tst_log_interval_dialog.moc"
