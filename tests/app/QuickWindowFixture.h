// The program's Qt Quick window loaded from its resources with a real view model, the
// connection list model and the log query service, as the entry point gives them, with
// scripted prompts, and helpers to find, click and type into its items, size the window and
// save screenshots. Every QML warning is recorded while the recorder is installed; a clean
// window produces none.
// QF_UI_WINDOW_SIZE ("1280x800", or "min" for the window's minimum) asks for a window size,
// QF_UI_SCREENSHOT_DIR receives the screenshots; both are for a person looking at the window.
// Thread: the test's main thread. A test class derives from it (after QObject) and calls
// loadWindow() in init() and unloadWindow() in cleanup().
#pragma once

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include "FakeUserPrompts.h"
#include "LogManager.h"
#include "LogQueryService.h"
#include "ProtocolModel.h"
#include "ViewModel.h"

class QuickWindowFixture
{
public:
    static QStringList &qmlProblems()
    {
        static QStringList problems;
        return problems;
    }

    // For initTestCase: data under data_home, the program's style, the QML problem recorder.
    static void beginQuickTests(const QTemporaryDir &data_home)
    {
        QVERIFY(data_home.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_home.path()));
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        previousHandler() = qInstallMessageHandler(recordQmlProblem);
    }

    // The application font the entry point sets, for tests that look at text as the
    // program shows it.
    static void useProgramFont() { QGuiApplication::setFont(QFont(QStringLiteral("Segoe UI"))); }

    // For cleanupTestCase.
    static void endQuickTests()
    {
        qInstallMessageHandler(previousHandler());
        LogManager::instance().flushAndStop();
    }

    static QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &name)
    {
        QList<QQuickItem *> found;
        const QList<QQuickItem *> children = root->childItems();
        for (QQuickItem *child : children) {
            if (child->objectName() == name)
                found.append(child);
            found += itemsNamed(child, name);
        }
        return found;
    }

    // Visible items of that name below root (popups live in the window's overlay).
    static QList<QQuickItem *> visibleItems(QQuickItem *root, const QString &name)
    {
        QList<QQuickItem *> shown;
        if (!root)
            return shown;
        const QList<QQuickItem *> found = itemsNamed(root, name);
        for (QQuickItem *candidate : found) {
            if (candidate->isVisible())
                shown.append(candidate);
        }
        return shown;
    }

    static void click(QQuickItem *target)
    {
        QVERIFY(target);
        QTRY_VERIFY2(target->isVisible() && target->isEnabled() && target->width() > 0,
                     qPrintable(target->objectName()));
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(target->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // The log viewer, a window of its own.
    static QQuickWindow *logsWindow()
    {
        const QList<QWindow *> windows = QGuiApplication::topLevelWindows();
        for (QWindow *window : windows) {
            if (window->objectName() == QLatin1String("logsWindow"))
                return qobject_cast<QQuickWindow *>(window);
        }
        return nullptr;
    }

    // The one item of that name, or null.
    QQuickItem *item(const QString &name) const
    {
        const QList<QQuickItem *> items = itemsNamed(window->contentItem(), name);
        return items.size() == 1 ? items.first() : nullptr;
    }

    // The one visible item of that name, or null.
    QQuickItem *visibleItem(const QString &name) const
    {
        const QList<QQuickItem *> items = visibleItems(window->contentItem(), name);
        return items.size() == 1 ? items.first() : nullptr;
    }

    void typeInto(QQuickItem *input, const QString &characters)
    {
        QVERIFY(input);
        input->forceActiveFocus();
        QTRY_VERIFY(input->hasActiveFocus());
        for (const QChar character : characters)
            QTest::keyClick(window, character.toLatin1());
    }

    // The window starts maximised; back to normal it shrinks to its minimum, again when a
    // window manager confirms the state, so the size is asked until it has held.
    void resizeWindow(const QSize &size)
    {
        window->showNormal();
        int held = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (window->size() == size)
                    return ++held >= 5;
                window->resize(size);
                held = 0;
                return false;
            }(),
            10000);
    }

    // The size QF_UI_WINDOW_SIZE asks for, else an invalid size.
    QSize requestedWindowSize() const
    {
        const QString asked = qEnvironmentVariable("QF_UI_WINDOW_SIZE");
        if (asked == QLatin1String("min"))
            return window->minimumSize();
        const QStringList parts = asked.split(u'x');
        return parts.size() == 2 ? QSize(parts.at(0).toInt(), parts.at(1).toInt()) : QSize();
    }

    // Resizes the window when QF_UI_WINDOW_SIZE asks for a size.
    void applyRequestedWindowSize()
    {
        const QSize size = requestedWindowSize();
        if (size.isValid())
            resizeWindow(size);
    }

    // With QF_UI_SCREENSHOT_DIR set, saves <name>_<width>x<height>.png there after a fresh
    // frame: on an X server the whole screen, so the window manager's frame shows too.
    void shoot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("QF_UI_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        const bool onScreen = QGuiApplication::platformName() == QLatin1String("xcb");
        // The X server shows a frame a little after it is swapped.
        if (onScreen)
            QTest::qWait(400);
        waitForFrame(2000);
        if (onScreen)
            QTest::qWait(100);
        const QImage shot = onScreen ? window->screen()->grabWindow(0).toImage() : window->grabWindow();
        const QString file = QStringLiteral("%1_%2x%3.png").arg(name).arg(window->width()).arg(window->height());
        QVERIFY(shot.save(QDir(folder).filePath(file)));
    }

    QQuickItem *page() const { return item(QStringLiteral("mainPage")); }

    // ---- geometry and text checks ---------------------------------------------------------

    // Lets pending layouts run: one frame is drawn.
    void settle() { waitForFrame(2000); }

    // Asks for a frame and waits until it is swapped. On an X server the render thread sends
    // frameSwapped: a queued connection to an object of this thread takes it, so that nothing
    // runs on the render thread against a waiter that has gone (a QSignalSpy's direct
    // connection does, when the next frame is swapped while the spy is being destroyed).
    bool waitForFrame(int timeout = 30000)
    {
        QObject receiver;
        bool swapped = false;
        QObject::connect(window, &QQuickWindow::frameSwapped, &receiver, [&swapped] { swapped = true; },
                         Qt::QueuedConnection);
        window->update();
        return QTest::qWaitFor([&swapped] { return swapped; }, timeout);
    }

    static QRectF sceneRect(const QQuickItem *target)
    {
        return target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
    }

    // Whether a text item shows its whole text: not elided, not wider or taller than itself.
    static bool textWhole(const QQuickItem *text)
    {
        if (text->property("truncated").toBool())
            return false;
        return text->property("contentWidth").toReal() <= text->width() + 0.5
            && text->property("contentHeight").toReal() <= text->height() + 0.5;
    }

    // The item shows, lies inside its window and, for a text item, shows its whole text.
    static void verifyShownWhole(const QQuickItem *target, const QString &what)
    {
        QVERIFY2(target, qPrintable(what + ": missing"));
        QVERIFY2(target->isVisible(), qPrintable(what + ": hidden"));
        const QRectF placed = sceneRect(target);
        const QRectF inside(QPointF(0, 0), QSizeF(target->window()->size()));
        QVERIFY2(inside.adjusted(-0.5, -0.5, 0.5, 0.5).contains(placed),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 outside %6x%7")
                                .arg(what).arg(placed.x()).arg(placed.y()).arg(placed.width())
                                .arg(placed.height()).arg(inside.width()).arg(inside.height())));
        if (target->metaObject()->indexOfProperty("contentWidth") >= 0
            && target->metaObject()->indexOfProperty("truncated") >= 0)
            QVERIFY2(textWhole(target), qPrintable(what + ": text cut: " + target->property("text").toString()));
    }

    // Neither item lies over the other (touching edges allowed).
    static void verifyApart(const QQuickItem *first, const QQuickItem *second, const QString &what)
    {
        const QRectF overlap = sceneRect(first).intersected(sceneRect(second));
        QVERIFY2(overlap.width() < 0.5 || overlap.height() < 0.5, qPrintable(what + ": overlapping"));
    }

    // The main page's connection wizard (created on first use).
    QObject *wizard() const
    {
        QVariant dialog;
        QMetaObject::invokeMethod(page(), "wizard", Q_RETURN_ARG(QVariant, dialog));
        return dialog.value<QObject *>();
    }

    // The main page's links dialog (created on first use).
    QObject *linksDialog() const
    {
        QVariant dialog;
        QMetaObject::invokeMethod(page(), "linksDialog", Q_RETURN_ARG(QVariant, dialog));
        return dialog.value<QObject *>();
    }

    // fake: the prompts to give the view model (a test's own kind of FakeUserPrompts).
    void loadWindow(std::unique_ptr<FakeUserPrompts> fake = std::make_unique<FakeUserPrompts>())
    {
        qmlProblems().clear();
        model = std::make_unique<ProtocolModel>();
        logQuery = std::make_unique<LogQueryService>();
        fake->trayAvailable = true;
        prompts = fake.get();
        viewModel = std::make_unique<ViewModel>(model.get(), nullptr, QString(), std::move(fake));
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->rootContext()->setContextProperty(QStringLiteral("manager"), viewModel.get());
        engine->rootContext()->setContextProperty(QStringLiteral("protocolModel"), model.get());
        engine->rootContext()->setContextProperty(QStringLiteral("logQueryService"), logQuery.get());
        engine->rootContext()->setContextProperty(QStringLiteral("logManager"), &LogManager::instance());
        engine->load(QUrl(QStringLiteral("qrc:/user_interface/qml_files/main.qml")));
        QCOMPARE(engine->rootObjects().size(), 1);
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(window->property("isRendered").toBool());
    }

    // Qt 6.4's software scene graph frees an Image's texture only on a later frame: the
    // page goes first and one more frame is drawn, else the textures outlive the window.
    void releaseTextures()
    {
        window->show();
        delete page();
        // A popup's item goes by deferred deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(waitForFrame());
    }

    void unloadWindow()
    {
        if (window)
            releaseTextures();
        engine.reset();
        viewModel.reset();
        logQuery.reset();
        model.reset();
        window = nullptr;
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join(u'\n')));
    }

    std::unique_ptr<ProtocolModel> model;
    std::unique_ptr<LogQueryService> logQuery;
    std::unique_ptr<ViewModel> viewModel;
    std::unique_ptr<QQmlApplicationEngine> engine;
    FakeUserPrompts *prompts = nullptr;
    QQuickWindow *window = nullptr;

private:
    static QtMessageHandler &previousHandler()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }

    static void recordQmlProblem(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type != QtDebugMsg && type != QtInfoMsg
            && (message.contains(QLatin1String("qrc:")) || QByteArray(context.file).startsWith("qrc:")))
            qmlProblems().append(message);
        previousHandler()(type, context, message);
    }
};
