// The AI report dialogs in the real window with the real view model and an SQL connection to
// a private PostgreSQL server: opened from the links dialog's "Configure report", a report
// added, edited, stored, a second one stored, switched and deleted, each checked in the
// connection's settings; the popup's own refusals as shown.
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QtTest>

#include "../app/FakeUserPrompts.h"
#include "DriverTestKit.h"
#include "LogManager.h"
#include "LogQueryService.h"
#include "PostgresServer.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "TestSupport.h"
#include "ViewModel.h"

namespace {
const QString kConnection = QStringLiteral("Historian");
QStringList qmlProblems;
QtMessageHandler previousHandler = nullptr;

void recordQmlProblems(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg
        && (message.contains(QLatin1String("qrc:")) || QByteArray(context.file).startsWith("qrc:")))
        qmlProblems.append(message);
    previousHandler(type, context, message);
}

void collectItems(QQuickItem *root, const QString &name, QList<QQuickItem *> &found)
{
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children) {
        if (child->objectName() == name && child->isVisible())
            found.append(child);
        collectItems(child, name, found);
    }
}
} // namespace

class TestReportDialogs : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    std::unique_ptr<PostgresServer> server;
    std::unique_ptr<ProtocolModel> model;
    std::unique_ptr<LogQueryService> logQuery;
    std::unique_ptr<ViewModel> viewModel;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;

    QQuickItem *item(const QString &name) const
    {
        QList<QQuickItem *> found;
        collectItems(window->contentItem(), name, found);
        return found.size() == 1 ? found.first() : nullptr;
    }

    QQuickItem *page() const
    {
        QList<QQuickItem *> found;
        collectItems(window->contentItem(), "mainPage", found);
        return found.value(0);
    }

    // The main page's links dialog, created on first use as the page does.
    QObject *linksDialog() const
    {
        QVariant dialog;
        QMetaObject::invokeMethod(page(), "linksDialog", Q_RETURN_ARG(QVariant, dialog));
        return dialog.value<QObject *>();
    }
    QObject *reportDialog() const { return linksDialog()->property("reportDialog").value<QObject *>(); }

    void click(QQuickItem *target)
    {
        QVERIFY(target);
        QVERIFY2(target->isVisible() && target->isEnabled(), qPrintable(target->objectName()));
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    void typeInto(QQuickItem *input, const QString &text)
    {
        QVERIFY(input);
        input->forceActiveFocus();
        QTRY_VERIFY(input->hasActiveFocus());
        for (const QChar character : text)
            QTest::keyClick(window, character.toLatin1());
    }

    QVariantMap settings() const
    {
        return TestSupport::await(viewModel->protocolManager()->Protocol(kConnection)->GetProperties()).customData;
    }

    QString property(const char *name) const { return reportDialog()->property(name).toString(); }

    void shoot(const QString &name)
    {
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        swapped.wait(2000);
        const QString folder = qEnvironmentVariable("QF_UI_SCREENSHOT_DIR");
        if (!folder.isEmpty())
            window->grabWindow().save(QDir(folder).filePath(name + ".png"));
    }

    void openReportDialog()
    {
        QMetaObject::invokeMethod(linksDialog(), "openForProtocol", Q_ARG(QVariant, kConnection));
        QTRY_VERIFY(linksDialog()->property("visible").toBool());
        QVERIFY(linksDialog()->property("aiReportEnabled").toBool());
        QTRY_VERIFY(item("configureReportButton"));
        click(item("configureReportButton"));
        QTRY_VERIFY(reportDialog()->property("visible").toBool());
        QTRY_VERIFY(item("aiReportTitle"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        if (!QSqlDatabase::isDriverAvailable("QPSQL"))
            QSKIP("the Qt PostgreSQL driver (libqt6sql6-psql) is not installed");
        server = std::make_unique<PostgresServer>();
        const QString error = server->start();
        if (!error.isEmpty())
            QSKIP(qPrintable("PostgreSQL server could not be started: " + error));
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        previousHandler = qInstallMessageHandler(recordQmlProblems);
    }

    void cleanupTestCase()
    {
        if (previousHandler)
            qInstallMessageHandler(previousHandler);
        LogManager::instance().flushAndStop();
        server.reset();
    }

    void init()
    {
        qmlProblems.clear();
        model = std::make_unique<ProtocolModel>();
        logQuery = std::make_unique<LogQueryService>();
        viewModel = std::make_unique<ViewModel>(model.get(), nullptr, QString(), std::make_unique<FakeUserPrompts>());
        viewModel->addNewProtocol("SQL_DATABASE",
                                  {{"name", kConnection}, {"DbType", "PostgreSQL"}, {"Ip", "127.0.0.1"},
                                   {"Port", int(server->port())}, {"Database", PostgresServer::kDatabase},
                                   {"User", PostgresServer::kUser}, {"Pass", PostgresServer::kPassword},
                                   {"Timeout", 5000}, {"AiReportsEnabled", true}, {"AiApiKey", "k"},
                                   {"AiApiUrl", "http://127.0.0.1:9/v1"}});
        QTRY_VERIFY(viewModel->protocolManager()->ProtocolExists(kConnection));
        auto protocol = viewModel->protocolManager()->Protocol(kConnection);
        ProtocolData data = TestSupport::await(protocol->GetProperties());
        for (const char *tag_name : {"flow", "level", "pressure"}) {
            TagData tag;
            tag.name = tag_name;
            data.SetTag(tag);
        }
        data.modified = true;
        TestSupport::await(protocol->SetProtocolData(data));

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

    void cleanup()
    {
        window->show();
        delete page();
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        swapped.wait(2000);
        engine.reset();
        viewModel.reset();
        logQuery.reset();
        model.reset();
        window = nullptr;
        QVERIFY2(qmlProblems.isEmpty(), qPrintable(qmlProblems.join(u'\n')));
    }

    void createEditSwitchAndDeleteReports()
    {
        openReportDialog();
        shoot("report_list_empty");
        QVERIFY(!item("configureSelectedButton")->isEnabled());
        QVERIFY(!item("deleteSelectedButton")->isEnabled());
        QVERIFY(!item("aiReportSaveButton")->isEnabled());
        QVERIFY(!item("senderEmailField")->isEnabled());

        click(item("addReportButton"));
        QTRY_COMPARE(property("saveError"), "Enter a name for the new report.");

        // A new report opens in the detail form with a row per tag of the connection.
        typeInto(item("newReportNameField"), "Shift");
        click(item("addReportButton"));
        QTRY_VERIFY(item("aiReportDetailForm"));
        QCOMPARE(reportDialog()->property("tagRows").toList().size(), 3);
        QList<QQuickItem *> checks;
        collectItems(item("aiReportDetailForm"), "tagEnabledCheck", checks);
        QCOMPARE(checks.size(), 3);
        click(checks.at(1)); // level
        QTRY_VERIFY(reportDialog()->property("tagRows").toList().at(1).toMap().value("enabled").toBool());
        typeInto(item("recipientsArea"), "ops@plant.test");
        shoot("report_detail");
        click(item("aiReportStageButton"));
        QTRY_VERIFY(item("senderEmailField"));
        typeInto(item("senderEmailField"), "me@plant.test");
        typeInto(item("smtpHostField"), "smtp.plant.test");
        shoot("report_list");
        click(item("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());

        QVariantMap stored = settings();
        QCOMPARE(stored.value("AiReportActiveName").toString(), "Shift");
        QCOMPARE(stored.value("AiReportTags").toList(), QVariantList{"level"});
        QCOMPARE(stored.value("AiReportRecipientEmails").toString(), "ops@plant.test");
        QCOMPARE(stored.value("AiReportEmailSmtp").toString(), "smtp.plant.test:587");

        // A second report, then the first made active again, then the active one deleted.
        openReportDialog();
        QCOMPARE(property("selectedReportName"), "Shift");
        QCOMPARE(property("draftSenderEmail"), "me@plant.test");
        typeInto(item("newReportNameField"), "Week");
        click(item("addReportButton"));
        QTRY_VERIFY(item("aiReportStageButton"));
        click(item("aiReportStageButton"));
        QTRY_VERIFY(item("aiReportSaveButton"));
        click(item("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
        QCOMPARE(settings().value("AiReportActiveName").toString(), "Week");

        openReportDialog();
        QMetaObject::invokeMethod(reportDialog(), "chooseReport", Q_ARG(QVariant, "Shift"));
        click(item("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
        QCOMPARE(settings().value("AiReportActiveName").toString(), "Shift");
        QCOMPARE(settings().value("AiReportTags").toList(), QVariantList{"level"});

        openReportDialog();
        click(item("deleteSelectedButton"));
        QTRY_COMPARE(property("selectedReportName"), "Week");
        stored = settings();
        QCOMPARE(stored.value("AiReportActiveName").toString(), "Week");
        QCOMPARE(stored.value("AiReportTags").toList(), QVariantList());
        QCOMPARE(stored.value("AiReportConfigs").toList().size(), 1);

        // A report added in the popup but never stored cannot be deleted.
        typeInto(item("newReportNameField"), "Draft");
        click(item("addReportButton"));
        QTRY_VERIFY(item("aiReportBackButton"));
        click(item("aiReportBackButton"));
        QTRY_VERIFY(item("deleteSelectedButton"));
        click(item("deleteSelectedButton"));
        QTRY_COMPARE(property("saveError"), "Report configuration was not found.");
        QCOMPARE(reportDialog()->property("reportConfigs").toList().size(), 2);
        shoot("report_error");
        click(item("aiReportCancelButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
    }

    void refusesABadPort()
    {
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, {{"reportName", "A"}}).value("ok").toBool());
        openReportDialog();
        QTRY_VERIFY(item("smtpPortField"));
        QMetaObject::invokeMethod(reportDialog(), "chooseReport", Q_ARG(QVariant, "A"));
        reportDialog()->setProperty("draftSmtpPort", "0");
        reportDialog()->setProperty("preFormDirty", true);
        click(item("aiReportSaveButton"));
        QTRY_COMPARE(property("saveError"), "SMTP port must be between 1 and 65535.");
        QVERIFY(reportDialog()->property("visible").toBool());
        click(item("aiReportCancelButton"));
    }
};

QTEST_MAIN(TestReportDialogs)
#include "tst_report_dialogs.moc"
