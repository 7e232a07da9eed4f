// A modal dialog minimised by the window manager (its frame's button) shows again by itself.
#include <QtTest>

#include "ProgramMessageBox.h"

class TestModalDialogGuard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Minimised (as by its frame's button), the dialog shows again by itself.
    void minimisedDialogComesBack()
    {
        ProgramMessageBox box;
        box.setText(QStringLiteral("Protocol Pump lost connection"));
        box.open();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        box.setWindowState(box.windowState() | Qt::WindowMinimized);
        QVERIFY(box.isMinimized());
        QTRY_VERIFY(!box.isMinimized());
        QVERIFY(box.isVisible());
    }
};

QTEST_MAIN(TestModalDialogGuard)
#include "tst_modal_dialog_guard.moc"
