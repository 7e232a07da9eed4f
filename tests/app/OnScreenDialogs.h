// The program's real widget dialogs on a virtual X display, driven as a person would:
// OnScreenPrompts shows them and records what was shown as FakeUserPrompts does,
// ModalAnswerer answers each modal dialog once it has been on screen for a few frames, and
// OnScreenWindowFixture loads the window with both and records the messages a test names.
// Thread: the test's main thread.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <signal.h>

#include "FakeUserPrompts.h"
#include "QuickWindowFixture.h"
#include "WidgetUserPrompts.h"
#include "WindowPlacement.h"
#include "X11Desktop.h"

// With QF_UI_SCREENSHOT_DIR set, the whole screen as <name>.png.
inline void shootScreen(const QString &name)
{
    const QString folder = qEnvironmentVariable("QF_UI_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(folder).filePath(name + ".png")));
}

// The whole screen as a failure shows it, for a person to look at later: as
// failed_<name>_<process id>.png in QF_UI_SCREENSHOT_DIR, or without it in the folder the test
// runs in (CTest runs it in its build folder, tests/app); the warning output says where.
inline void shootScreenOnFailure(const QString &name)
{
    QString folder = qEnvironmentVariable("QF_UI_SCREENSHOT_DIR");
    if (folder.isEmpty())
        folder = QDir::currentPath();
    const QString file = QDir(folder).filePath(
        QStringLiteral("failed_%1_%2.png").arg(QString(name).replace(u' ', u'_')).arg(QCoreApplication::applicationPid()));
    if (QGuiApplication::primaryScreen()->grabWindow(0).save(file))
        qWarning().noquote() << "The screen at the failure:" << file;
}

// Waits until the dialog's (a widget's or a window's) geometry has stayed the same over
// `polls` looks in a row; false when it still moved after timeout ms.
template <typename Shown>
bool waitUntilStill(const Shown *dialog, int polls, int timeout)
{
    QRect last;
    int held = 0;
    return QTest::qWaitFor([&] {
        held = dialog->geometry() == last ? held + 1 : 0;
        last = dialog->geometry();
        return held >= polls;
    }, timeout);
}

// How far a shown dialog's frame lies from the place centred on host by their frames (moved
// inside the host's screen where it would stick out): the frames the window manager told
// where it tells them (WindowPlacement::outerGeometry).
inline QPoint offCentre(const QWidget *dialog, const QWindow *host)
{
    const QRect outer = WindowPlacement::outerGeometry(dialog->windowHandle());
    return outer.topLeft()
           - WindowPlacement::centredOn(outer.size(), WindowPlacement::outerGeometry(host),
                                        host->screen()->availableGeometry());
}

// Whether the dialog lies centred on host, give or take the pixel of an odd difference, by
// the frame the window manager told for it where it tells frames.
inline bool centredOn(const QWidget *dialog, const QWindow *host)
{
    if (X11Desktop::windowManagerTellsFrames() && !X11Desktop::toldFrame(dialog->windowHandle()))
        return false;
    const QPoint off = offCentre(dialog, host);
    return qAbs(off.x()) <= 1 && qAbs(off.y()) <= 1;
}

// Counts the events of the program that match, from its construction on.
class EventCounter : public QObject
{
public:
    using Match = std::function<bool(const QObject *receiver, const QEvent *event)>;
    explicit EventCounter(Match match) : match(std::move(match)) { qApp->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (match(watched, event))
            ++count;
        return false;
    }

private:
    Match match;
};

// The window manager held from construction until resume() or destruction (SIGSTOP and
// SIGCONT to the one tests/support/x-display.sh started): a window manager busy elsewhere,
// which maps a new window, fits its frame and tells it only once it is resumed.
class WindowManagerHold
{
public:
    WindowManagerHold() : pid(qEnvironmentVariableIntValue("QF_WINDOW_MANAGER_PID"))
    {
        if (pid > 0)
            ::kill(pid, SIGSTOP);
    }
    ~WindowManagerHold() { resume(); }
    WindowManagerHold(const WindowManagerHold &) = delete;
    WindowManagerHold &operator=(const WindowManagerHold &) = delete;

    // False when no window manager of the test's own is known.
    bool holding() const { return pid > 0; }
    void resume()
    {
        if (pid > 0)
            ::kill(pid, SIGCONT);
        pid = 0;
    }

    // Resumes the window manager once a modal box has been on show for 300 ms: shown, sized
    // and placed, its layout requests gone through, all waiting for the window manager.
    void resumeOnceABoxHasShown()
    {
        QObject::connect(&resumer, &QTimer::timeout, &resumer, [this] {
            const QWidget *box = QApplication::activeModalWidget();
            if (box && box->isVisible() && !shownFor.isValid()) {
                shownFor.start();
                shownSize = box->size();
            }
            if (shownFor.isValid() && shownFor.elapsed() >= 300) {
                resumer.stop();
                resume();
            }
        });
        resumer.start(10);
    }
    // The size that box had when it was shown; empty before.
    QSize boxShownSize() const { return shownSize; }

private:
    pid_t pid;
    QTimer resumer;
    QElapsedTimer shownFor;
    QSize shownSize;
};

// The real prompts, recorded as the fake ones record them.
class OnScreenPrompts : public FakeUserPrompts
{
public:
    QString saveFileName(const QString &caption, const QString &dir, const QString &filter,
                         const QString &default_suffix) override
    {
        FakeUserPrompts::saveFileName(caption, dir, filter, default_suffix);
        return real.saveFileName(caption, dir, filter, default_suffix);
    }
    QString openFileName(const QString &caption, const QString &dir, const QString &filter) override
    {
        FakeUserPrompts::openFileName(caption, dir, filter);
        return real.openFileName(caption, dir, filter);
    }
    bool messageBoxShowing() const override { return real.messageBoxShowing(); }
    int runMessageBox(const QString &text, const QString &informative_text, QMessageBox::StandardButtons buttons,
                      QMessageBox::StandardButton default_button) override
    {
        boxes.append({text, informative_text, buttons, default_button});
        return real.runMessageBox(text, informative_text, buttons, default_button);
    }
    void closeMessageBox() override { real.closeMessageBox(); }
    bool runLogIntervalDialog(QDateTime &start, QDateTime &end, bool &real_time) override
    {
        ++intervalDialogs;
        return real.runLogIntervalDialog(start, end, real_time);
    }

private:
    WidgetUserPrompts real;
};

// Answers each modal widget dialog once it has been on screen for a few frames with the
// next planned answer, and records what it saw; one that comes unplanned is rejected and
// recorded apart, so that no test waits for a person.
class ModalAnswerer : public QObject
{
public:
    using Answer = std::function<void(QWidget *)>;

    ModalAnswerer()
    {
        timer.setInterval(50);
        connect(&timer, &QTimer::timeout, this, &ModalAnswerer::poll);
        timer.start();
    }

    static Answer button(QMessageBox::StandardButton which)
    {
        return [which](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            QVERIFY(box && box->button(which));
            box->button(which)->click();
        };
    }
    static Answer reject()
    {
        return [](QWidget *dialog) { qobject_cast<QDialog *>(dialog)->reject(); };
    }

    QList<Answer> plan;
    // "<class>: <title or message text>" of each dialog answered as planned, and of the others.
    QStringList seen;
    QStringList unplanned;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || !modal->windowHandle() || !modal->windowHandle()->isExposed()) {
            current = nullptr;
            return;
        }
        if (modal != current) {
            current = modal;
            frames = 0;
            return;
        }
        if (++frames < 4 || answering)
            return;
        current = nullptr;
        const auto *box = qobject_cast<QMessageBox *>(modal);
        const QString what = QStringLiteral("%1: %2").arg(QString::fromLatin1(modal->metaObject()->className()),
                                                          box ? box->text() : modal->windowTitle());
        if (plan.isEmpty()) {
            unplanned.append(box ? what + u' ' + box->informativeText() : what);
            reject()(modal);
            return;
        }
        seen.append(what);
        shootScreen(QStringLiteral("dialog_%1_%2").arg(seen.size()).arg(modal->metaObject()->className()));
        // An answer may wait for the dialog (its events run meanwhile, this timer's too).
        answering = true;
        plan.takeFirst()(modal);
        answering = false;
    }

    QTimer timer;
    QPointer<QWidget> current;
    int frames = 0;
    bool answering = false;
};


// The window on the xcb platform with the real prompts and a ModalAnswerer. A test class
// derives from it (after QObject), calls beginOnScreenTests() in initTestCase(),
// endOnScreenTests() in cleanupTestCase(), openWindow() in init() and closeWindow() in
// cleanup(); a dialog nobody planned for, or a recorded message, fails the test.
class OnScreenWindowFixture : public QuickWindowFixture
{
public:
    // Whether a message of Qt's output is one the test must not see.
    using Sign = bool (*)(QtMsgType type, const QString &message);

    static void beginOnScreenTests(const QTemporaryDir &data_home, Sign sign)
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        beginQuickTests(data_home);
        recordedSign() = sign;
        chainedHandler() = qInstallMessageHandler(recordSigned);
    }

    static void endOnScreenTests()
    {
        qInstallMessageHandler(chainedHandler());
        endQuickTests();
    }

    // The window sizes the tests look at, the usual one and the smallest, as "1280x800".
    static QList<QSize> windowSizes() { return {QSize(1280, 800), QSize(600, 600)}; }
    static QByteArray sizeName(const QSize &size)
    {
        return QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height());
    }
    // A "size" column with a row for each of windowSizes.
    static void addWindowSizeRows()
    {
        QTest::addColumn<QSize>("size");
        for (const QSize &size : windowSizes())
            QTest::newRow(sizeName(size)) << size;
    }

    void openWindow()
    {
        openWindowAsAtStart();
        resizeWindow(QSize(1280, 800));
    }

    // The window as the program shows it at start: maximised.
    void openWindowAsAtStart()
    {
        recorded().clear();
        answerer = std::make_unique<ModalAnswerer>();
        loadWindow(std::make_unique<OnScreenPrompts>());
    }

    void closeWindow()
    {
        unloadWindow();
        const QStringList unplanned = std::exchange(answerer, nullptr)->unplanned;
        QVERIFY2(unplanned.isEmpty(), qPrintable(unplanned.join(u'\n')));
        QVERIFY2(recorded().isEmpty(), qPrintable(recorded().join(u'\n')));
    }

    static QStringList &recorded()
    {
        static QStringList found;
        return found;
    }

    std::unique_ptr<ModalAnswerer> answerer;

private:
    static Sign &recordedSign()
    {
        static Sign sign = nullptr;
        return sign;
    }

    static QtMessageHandler &chainedHandler()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }

    static void recordSigned(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (recordedSign() && recordedSign()(type, message))
            recorded().append(message);
        chainedHandler()(type, context, message);
    }
};
