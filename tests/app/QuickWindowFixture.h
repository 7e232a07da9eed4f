// The program's Qt Quick window loaded from its resources with a real view model, the
// connection list model and the log query service, as the entry point gives them, with
// scripted prompts, and helpers to find and click its items. Every QML warning is recorded
// while the recorder is installed; a clean window produces none.
// Thread: the test's main thread. A test class derives from it (after QObject) and calls
// loadWindow() in init() and unloadWindow() in cleanup().
#pragma once

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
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

    static void click(QQuickItem *target)
    {
        QVERIFY(target);
        QTRY_VERIFY(target->isVisible() && target->width() > 0);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(target->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // The one item of that name, or null.
    QQuickItem *item(const QString &name) const
    {
        const QList<QQuickItem *> items = itemsNamed(window->contentItem(), name);
        return items.size() == 1 ? items.first() : nullptr;
    }

    QQuickItem *page() const { return item(QStringLiteral("mainPage")); }

    // The main page's connection wizard (created on first use).
    QObject *wizard() const
    {
        QVariant dialog;
        QMetaObject::invokeMethod(page(), "wizard", Q_RETURN_ARG(QVariant, dialog));
        return dialog.value<QObject *>();
    }

    void loadWindow()
    {
        qmlProblems().clear();
        model = std::make_unique<ProtocolModel>();
        logQuery = std::make_unique<LogQueryService>();
        auto fake = std::make_unique<FakeUserPrompts>();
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
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        QVERIFY(swapped.wait());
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
