// The program's dialogs under the held-key filter: a fresh press answers, never the repeats
// of a key held down (as Qt marks them, or as an X server sends them: a release and a press
// at the same moment, which Qt marks or not); the user's press of a key the window system
// holds answers once the key comes up. Key events go to the dialog's window as the platform
// delivers them; a message box guards every key, a dialog with a text field only the keys
// that answer it.
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include "HeldKeyFilter.h"

namespace {

struct KeyStep
{
    QEvent::Type type;
    int key;
    ulong time;
    bool markedRepeat = false;
    // Of a release: whether the window system still holds the key then (-1: it cannot tell).
    int down = -1;
};

KeyStep press(int key, ulong time, bool marked_repeat = false)
{
    return {QEvent::KeyPress, key, time, marked_repeat};
}

KeyStep release(int key, ulong time, int down = -1)
{
    return {QEvent::KeyRelease, key, time, false, down};
}

using Sign = KeyHoldRecord::RepeatSign;

// A dialog with a text field, as the file and log range dialogs are.
class FormDialog : public QDialog
{
public:
    FormDialog()
    {
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(field);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }
    QLineEdit *field = new QLineEdit;
};

} // namespace

Q_DECLARE_METATYPE(QList<KeyStep>)
Q_DECLARE_METATYPE(Sign)

class TestHeldKeyFilter : public QObject
{
    Q_OBJECT

    // What the window system says of the key at the release being delivered.
    int keyDown = -1;

    void deliver(QWidget *dialog, const QList<KeyStep> &steps)
    {
        for (const KeyStep &step : steps) {
            keyDown = step.down;
            const QString text = step.key >= Qt::Key_A && step.key <= Qt::Key_Z
                                     ? QString(QChar(step.key)).toLower()
                                     : step.key == Qt::Key_Return || step.key == Qt::Key_Enter ? QStringLiteral("\r") : QString();
            QKeyEvent event(step.type, step.key, Qt::NoModifier, text, step.markedRepeat);
            event.setTimestamp(step.time);
            QCoreApplication::sendEvent(dialog->windowHandle(), &event);
        }
    }

    // Whether the dialog was answered, or a button is on its way to being clicked.
    static bool answered(const QDialog *dialog, const QSignalSpy &finished)
    {
        const QList<QAbstractButton *> buttons = dialog->findChildren<QAbstractButton *>();
        return !finished.isEmpty() || !dialog->isVisible()
            || std::any_of(buttons.cbegin(), buttons.cend(), [](const QAbstractButton *b) { return b->isDown(); });
    }

private Q_SLOTS:
    void keysThatAnswer_data()
    {
        QTest::addColumn<Sign>("sign");
        QTest::addColumn<bool>("form");
        QTest::addColumn<QList<KeyStep>>("steps");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<QString>("typed");
        const Sign marked = Sign::Marked;
        const Sign x = Sign::ReleasedAtTheSameTime;
        using Steps = QList<KeyStep>;
        QTest::newRow("Return pressed") << marked << false << Steps{press(Qt::Key_Return, 100)} << true << "";
        QTest::newRow("Return repeat, marked") << marked << false << Steps{press(Qt::Key_Return, 100, true)} << false << "";
        QTest::newRow("Return repeat, unmarked")
            << marked << false << Steps{release(Qt::Key_Return, 100), press(Qt::Key_Return, 100)} << false << "";
        QTest::newRow("Return pressed again after its release")
            << marked << false << Steps{release(Qt::Key_Return, 100), press(Qt::Key_Return, 140)} << true << "";
        QTest::newRow("Return sent twice without a time")
            << marked << false << Steps{release(Qt::Key_Return, 0), press(Qt::Key_Return, 0)} << true << "";
        QTest::newRow("Return pressed as Escape is let go")
            << marked << false << Steps{release(Qt::Key_Escape, 100), press(Qt::Key_Return, 100)} << true << "";
        QTest::newRow("Escape repeat")
            << marked << false << Steps{release(Qt::Key_Escape, 100), press(Qt::Key_Escape, 100)} << false << "";
        QTest::newRow("Escape pressed") << marked << false << Steps{press(Qt::Key_Escape, 100)} << true << "";
        QTest::newRow("a button's letter repeated")
            << marked << false << Steps{release(Qt::Key_Y, 100), press(Qt::Key_Y, 100)} << false << "";
        QTest::newRow("a button's letter pressed") << marked << false << Steps{press(Qt::Key_Y, 100)} << true << "";
        QTest::newRow("X, Return repeat, marked")
            << x << false << Steps{release(Qt::Key_Return, 100), press(Qt::Key_Return, 100, true)} << false << "";
        QTest::newRow("X, Return repeat, unmarked")
            << x << false << Steps{release(Qt::Key_Return, 100), press(Qt::Key_Return, 100)} << false << "";
        // Qt's mark left over from a repeat whose last release it never handled.
        QTest::newRow("X, Return pressed, marked") << x << false << Steps{press(Qt::Key_Return, 100, true)} << true << "";
        // A press of a key the X server holds down comes as a repeat; the key comes up after.
        QTest::newRow("X, Return held by the server, pressed once")
            << x << false << Steps{release(Qt::Key_Return, 100, 1), press(Qt::Key_Return, 100), release(Qt::Key_Return, 101, 0)}
            << true << "";
        QTest::newRow("X, Return held by the server, repeating")
            << x << false
            << Steps{release(Qt::Key_Return, 100, 1), press(Qt::Key_Return, 100), release(Qt::Key_Return, 140, 1),
                     press(Qt::Key_Return, 140)}
            << false << "";
        QTest::newRow("X, Return pressed once, up before its press is handled")
            << x << false << Steps{release(Qt::Key_Return, 100, 0), press(Qt::Key_Return, 100), release(Qt::Key_Return, 101, 0)}
            << true << "";
        QTest::newRow("X, form, Escape held by the server, pressed once")
            << x << true << Steps{release(Qt::Key_Escape, 100, 1), press(Qt::Key_Escape, 100), release(Qt::Key_Escape, 101, 0)}
            << true << "";
        QTest::newRow("X, form, a letter held by the server types")
            << x << true << Steps{release(Qt::Key_A, 100, 1), press(Qt::Key_A, 100), release(Qt::Key_A, 101, 0)}
            << false << "a";
        QTest::newRow("form, a letter held types on")
            << marked << true << Steps{press(Qt::Key_A, 100), release(Qt::Key_A, 700), press(Qt::Key_A, 700, true)}
            << false << "aa";
        QTest::newRow("form, Return repeat")
            << marked << true << Steps{release(Qt::Key_Return, 100), press(Qt::Key_Return, 100)} << false << "";
        QTest::newRow("form, keypad Enter repeat")
            << marked << true << Steps{release(Qt::Key_Enter, 100), press(Qt::Key_Enter, 100)} << false << "";
        QTest::newRow("form, Escape repeat, marked")
            << marked << true << Steps{press(Qt::Key_Escape, 100, true)} << false << "";
        QTest::newRow("form, Return pressed") << marked << true << Steps{press(Qt::Key_Return, 100)} << true << "";
    }

    void keysThatAnswer()
    {
        QFETCH(Sign, sign);
        QFETCH(bool, form);
        QFETCH(QList<KeyStep>, steps);
        QFETCH(bool, answers);
        HeldKeyFilter filter(nullptr, sign, [this](quint32) {
            return keyDown < 0 ? std::nullopt : std::optional<bool>(keyDown == 1);
        });
        std::unique_ptr<QDialog> dialog;
        if (form) {
            dialog = std::make_unique<FormDialog>();
        } else {
            auto box = std::make_unique<QMessageBox>();
            box->setText(QStringLiteral("Quit"));
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box->setDefaultButton(QMessageBox::No);
            dialog = std::move(box);
        }
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        dialog->open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        if (form)
            static_cast<FormDialog *>(dialog.get())->field->setFocus();
        deliver(dialog.get(), steps);
        // The wait for a repeat's press after the last release is over.
        filter.settle();
        QCOMPARE(answered(dialog.get(), finished), answers);
        if (form)
            QTEST(static_cast<FormDialog *>(dialog.get())->field->text(), "typed");
    }

    // A shortcut of the Qt Quick window (a form's Escape) sees no press held back: the
    // repeats of an Escape held down before the window saw it leave the form open; the last
    // press acts once as the key comes up, and a fresh press acts.
    void shortcutsSeeNoHeldBackPress()
    {
        HeldKeyFilter filter(nullptr, Sign::Marked, [](quint32) { return std::optional<bool>(); });
        QQmlApplicationEngine engine;
        engine.loadData(R"(
import QtQuick
Window {
    id: window
    property int cancels: 0
    width: 200; height: 200; visible: true
    Shortcut { sequences: [StandardKey.Cancel]; onActivated: window.cancels++ }
})");
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        for (int repeat = 0; repeat < 3; ++repeat)
            QTest::simulateEvent(window, true, Qt::Key_Escape, Qt::NoModifier, QString(), true);
        QCOMPARE(window->property("cancels").toInt(), 0);
        QTest::simulateEvent(window, false, Qt::Key_Escape, Qt::NoModifier, QString(), false);
        filter.settle();
        QCOMPARE(window->property("cancels").toInt(), 1);
        // A press some milliseconds after the release (at its very moment it would be the
        // press a repeat's release comes with): the events' times are the milliseconds.
        QTest::qWait(10);
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(window->property("cancels").toInt(), 2);
    }
};

QTEST_MAIN(TestHeldKeyFilter)
#include "tst_held_key_filter.moc"
