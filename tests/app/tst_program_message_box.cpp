// The program's message box takes its final size as it shows: it is placed once, at that
// size, and a later layout of its contents neither resizes nor moves it.
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QtTest>

#include "ProgramMessageBox.h"

class TestProgramMessageBox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each shown in turn by the same box, as the view model shows its messages: a short one
    // on one line, a long one widened to the largest width, a short one as narrow again.
    void shownAtItsFinalSize()
    {
        const QString shortText = QStringLiteral("Created 1 protocol(s). Skipped 0.");
        const QString longText =
            QStringLiteral("Created 12 protocol(s) from the devices found on the network. Skipped 3.");
        ProgramMessageBox box;
        QList<int> widths;
        for (const QString &text : {shortText, longText, shortText}) {
            box.setText(QStringLiteral("Discovery"));
            box.setInformativeText(text);
            box.show();
            const QSize shown = box.size();
            QCOMPARE(shown.height(), box.layout()->totalHeightForWidth(shown.width()));
            // Whatever layout requests the showing left behind.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QCOMPARE(box.size(), shown);
            const auto *informative = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
            QVERIFY(informative);
            // Laid out at that size, the text shows whole; the short one on one line.
            QVERIFY(informative->heightForWidth(informative->width()) <= informative->height());
            if (text == shortText)
                QVERIFY(informative->fontMetrics().horizontalAdvance(text) <= informative->contentsRect().width());
            widths.append(shown.width());
            box.hide();
        }
        QVERIFY(widths.at(0) >= ProgramMessageBox::kMinWidth);
        QVERIFY(widths.at(1) > widths.at(0) && widths.at(1) <= ProgramMessageBox::kMaxWidth);
        QCOMPARE(widths.at(2), widths.at(0));
    }
};

QTEST_MAIN(TestProgramMessageBox)
#include "tst_program_message_box.moc"
