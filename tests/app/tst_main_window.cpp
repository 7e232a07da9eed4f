// The Qt Quick window loaded from the program's resources with a real view model, the
// connection list model and the log query service, as the entry point gives them.
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>
#include <QtQuickTest/quicktest.h>

#include "LogManager.h"
#include "LogQueryService.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "QuickWindowFixture.h"
#include "TestSupport.h"
#include "ViewModel.h"
#include "WidgetUserPrompts.h"
#include "WindowPlacement.h"

namespace {

// The block of every form field ("field_" + key) under root, in item order.
QList<QQuickItem *> fieldBlocks(QQuickItem *root)
{
    QList<QQuickItem *> found;
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children) {
        if (child->objectName().startsWith(QLatin1String("field_")))
            found.append(child);
        else
            found += fieldBlocks(child);
    }
    return found;
}

// A line as the log writer puts it in the daily file.
QString logLine(const QDateTime &at, const QString &rest)
{
    return QStringLiteral("[%1] %2").arg(at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), rest);
}

} // namespace

class TestMainWindow : public QObject, public QuickWindowFixture
{
    Q_OBJECT
    QTemporaryDir dataHome;

    static QString plainText(QQuickItem *text_area)
    {
        QString text;
        const int length = text_area->property("length").toInt();
        QMetaObject::invokeMethod(text_area, "getText", Q_RETURN_ARG(QString, text), Q_ARG(int, 0),
                                  Q_ARG(int, length));
        return text;
    }

    QQuickItem *fieldItem(const QString &key, const QString &control) const
    {
        return itemsNamed(item("field_" + key), control).value(0);
    }

    void typeIntoField(const QString &key, const QString &text) { typeInto(fieldItem(key, "textInput"), text); }

    // Only for a person to look at: the switches' handles are given time to finish sliding.
    void saveScreenshot(const QString &type, const QSize &size, const QString &end)
    {
        QTest::qWait(400);
        QVERIFY(waitForFrame());
        const QImage shot = QGuiApplication::platformName() == QLatin1String("xcb")
                                ? window->screen()->grabWindow(0).toImage()
                                : window->grabWindow();
        const QString name = QStringLiteral("%1_%2x%3_%4.png").arg(type.toLower()).arg(size.width()).arg(size.height()).arg(end);
        QVERIFY(shot.save(QDir(qEnvironmentVariable("QF_UI_SCREENSHOT_DIR")).filePath(name)));
    }

    void addConnections()
    {
        model->addProtocol(QStringLiteral("Line 1 PLC"), QStringLiteral("MODBUS_TCP_CLIENT"),
                           QStringLiteral("qrc:/images/images/logo.png"), QStringLiteral("Connected"), {});
        model->addProtocol(QStringLiteral("Broker with a rather long connection name"), QStringLiteral("MQTT"),
                           QStringLiteral("qrc:/images/images/logo.png"), QStringLiteral("Error"), {});
    }

    // Gives the connection the tag "hr2" with those options.
    void addRegisterTag(const QString &name, const QVariantMap &options)
    {
        auto protocol = viewModel->protocolManager()->Protocol(name);
        ProtocolData data = TestSupport::await(protocol->GetProperties());
        TagData tag;
        tag.name = QStringLiteral("hr2");
        tag.customData = options;
        data.SetTag(tag);
        data.modified = true;
        TestSupport::await(protocol->SetProtocolData(data));
    }

    void writeDailyLog(const QStringList &lines)
    {
        const QString dir = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                .filePath(QStringLiteral("logs/daily"));
        QVERIFY(QDir().mkpath(dir));
        QFile file(QDir(dir).filePath(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + ".log"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines.join(u'\n').toUtf8() + '\n');
    }

private Q_SLOTS:
    void initTestCase()
    {
        beginQuickTests(dataHome);
    }

    void cleanupTestCase()
    {
        endQuickTests();
    }

    void init()
    {
        loadWindow();
        QVERIFY(logsWindow());
    }

    void cleanup()
    {
        unloadWindow();
    }

    // Without connections only the hint and the add and import buttons show; rows make the
    // grid and every other button appear.
    void gridFollowsTheModel()
    {
        const QStringList allButtons{"addButton", "removeButton", "importButton", "exportButton",
                                     "linksButton", "startButton", "stopButton", "logsButton"};
        QVERIFY(item("emptyHint")->isVisible());
        for (const QString &name : allButtons)
            QCOMPARE(item(name)->isVisible(), name == "addButton" || name == "importButton");
        QCOMPARE(item("importButton")->y() + 50, item("addButton")->y());

        addConnections();
        QTRY_COMPARE(itemsNamed(item("connectionGrid"), "nameText").size(), 2);
        QStringList names;
        for (QQuickItem *text : itemsNamed(item("connectionGrid"), "nameText"))
            names.append(text->property("text").toString());
        names.sort();
        QCOMPARE(names, (QStringList{"Broker with a rather long connection name", "Line 1 PLC"}));
        QVERIFY(!item("emptyHint")->isVisible());
        for (const QString &name : allButtons)
            QVERIFY2(item(name)->isVisible(), qPrintable(name));
        QCOMPARE(item("importButton")->y() + 50, item("removeButton")->y());

        const QImage shot = window->grabWindow();
        QVERIFY(!shot.isNull());
        if (qEnvironmentVariableIsSet("QF_UI_SCREENSHOT"))
            shot.save(qEnvironmentVariable("QF_UI_SCREENSHOT"));
    }

    void statusDotColour_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("connected") << "Connected" << QColor("green");
        QTest::newRow("error") << "Error" << QColor("#f5a623");
        QTest::newRow("disconnected") << "Disconnected" << QColor("red");
        QTest::newRow("empty") << "" << QColor("red");
    }

    void statusDotColour()
    {
        QFETCH(QString, status);
        QFETCH(QColor, colour);
        model->addProtocol("A", "MQTT", "qrc:/images/images/logo.png", "Connected", {});
        QTRY_COMPARE(itemsNamed(item("connectionGrid"), "statusDot").size(), 1);
        QVERIFY(model->setStatus("A", status));
        QCOMPARE(itemsNamed(item("connectionGrid"), "statusDot").first()->property("color").value<QColor>(), colour);
    }

    // With a tray, closing only hides the window without asking (messages then go to the
    // tray); the tray's entries bring it back, hide it again and quit.
    void closeHidesAndTrayDrivesTheWindow()
    {
        // The view model learns of a change from the QML window's own announcement, which
        // Qt Quick delivers after QWindow's.
        QSignalSpy visibility(window, SIGNAL(visibilityChanged(QWindow::Visibility)));
        const auto announced = [&visibility](QWindow::Visibility expected) {
            return !visibility.isEmpty() && visibility.last().first().value<QWindow::Visibility>() == expected;
        };
        window->close();
        QTRY_VERIFY(announced(QWindow::Hidden));
        QVERIFY(!window->isVisible());
        viewModel->showMessage("Title", "Message");
        QCOMPARE(prompts->trayMessages.size(), 1);
        QVERIFY(prompts->boxes.isEmpty());

        Q_EMIT viewModel->restoreWindow();
        QTRY_VERIFY(announced(QWindow::Windowed));
        viewModel->showMessage("Title", "Message");
        QCOMPARE(prompts->boxes.size(), 1);

        Q_EMIT viewModel->maximizeWindow();
        QTRY_VERIFY(announced(QWindow::Maximized));
        Q_EMIT viewModel->minimizeWindow();
        QTRY_VERIFY(announced(QWindow::Hidden));
        QVERIFY(!window->isVisible());

        QSignalSpy quit(engine.get(), &QQmlEngine::quit);
        Q_EMIT viewModel->quitApp();
        QTRY_COMPARE(quit.size(), 1);
    }

    // Without a tray a hidden window could not be brought back: closing asks, and quits,
    // only minimises the window, or leaves it as it was for any other end of the question.
    void closeWithoutTrayQuitsOrMinimises_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("quit") << int(QMessageBox::Yes) << "quit";
        QTest::newRow("minimise") << int(QMessageBox::No) << "minimise";
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << "stay";
        QTest::newRow("no answer") << 0 << "stay";
    }

    void closeWithoutTrayQuitsOrMinimises()
    {
        QFETCH(int, answer);
        QFETCH(QString, outcome);
        prompts->trayAvailable = false;
        QVERIFY(!viewModel->canHideToTray());
        prompts->answers = {answer};
        QSignalSpy quit(engine.get(), &QQmlEngine::quit);
        QSignalSpy visibility(window, SIGNAL(visibilityChanged(QWindow::Visibility)));
        const QWindow::Visibility before = window->visibility();
        window->close();
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, "Quit");
        QCOMPARE(prompts->boxes.first().buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        QCOMPARE(prompts->boxes.first().defaultButton, QMessageBox::Cancel);
        if (outcome == "quit") {
            QTRY_COMPARE(quit.size(), 1);
            return;
        }
        QCOMPARE(quit.size(), 0);
        QVERIFY(window->isVisible());
        if (outcome == "minimise")
            QTRY_VERIFY(!visibility.isEmpty()
                        && visibility.last().first().value<QWindow::Visibility>() == QWindow::Minimized);
        else
            QCOMPARE(window->visibility(), before);
    }

    // With a connection, "Quit" is followed by the save question: Cancel keeps the window
    // as it was, Discard quits, Save quits once the file is written; a file that cannot be
    // written is told in a third box, and the program stays.
    void closeWithoutTrayAsksToSave_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("savePath");
        QTest::addColumn<bool>("quits");
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << QString() << false;
        QTest::newRow("discard") << int(QMessageBox::Discard) << QString() << true;
        QTest::newRow("save") << int(QMessageBox::Save) << "saved.json" << true;
        QTest::newRow("save fails") << int(QMessageBox::Save) << "missing/folder/saved.json" << false;
    }

    void closeWithoutTrayAsksToSave()
    {
        QFETCH(int, answer);
        QFETCH(QString, savePath);
        QFETCH(bool, quits);
        viewModel->addNewProtocol("MODBUS_TCP_CLIENT", {{"name", "PLC"}, {"Ip", "127.0.0.1"}, {"Port", 1502},
                                                        {"id", 1}, {"PollingTime", 1000}});
        QTRY_COMPARE(model->rowCount(), 1);
        QTemporaryDir files;
        prompts->savePath = savePath.isEmpty() ? QString() : files.filePath(savePath);
        prompts->trayAvailable = false;
        prompts->answers = {int(QMessageBox::Yes), answer};
        QSignalSpy quit(engine.get(), &QQmlEngine::quit);
        const QWindow::Visibility before = window->visibility();
        window->close();
        QCOMPARE(prompts->boxes.size(), savePath.isEmpty() || quits ? 2 : 3);
        QCOMPARE(prompts->boxes.at(1).text, "Do you want to save your changes?");
        if (!savePath.isEmpty())
            QCOMPARE(QFile::exists(prompts->savePath), quits);
        if (prompts->boxes.size() == 3) {
            QCOMPARE(prompts->boxes.at(2).text, "Configuration not saved");
            QVERIFY2(prompts->boxes.at(2).informativeText.startsWith(
                         QStringLiteral("The configuration could not be written to %1: ").arg(prompts->savePath)),
                     qPrintable(prompts->boxes.at(2).informativeText));
        }
        if (quits) {
            QTRY_COMPARE(quit.size(), 1);
            return;
        }
        QTest::qWait(100);
        QCOMPARE(quit.size(), 0);
        QCOMPARE(window->visibility(), before);
        QVERIFY(viewModel->protocolManager()->ProtocolExists("PLC"));
    }

    // The demo is a file the program itself could have written: each connection opens in
    // its form, saves unchanged without a refusal, and exports to the very same file.
    void demoConnectionsSaveUnchanged()
    {
        QFile file(QStringLiteral(QF_DEMO_CONFIG));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject demo = QJsonDocument::fromJson(file.readAll()).object();
        QVERIFY(!demo.isEmpty());
        QCOMPARE(viewModel->loadConfigFile(file.fileName()).keys(), demo.keys());

        QSignalSpy ready(viewModel.get(), &ViewModel::protocolFormDataReady);
        for (const QString &name : demo.keys()) {
            viewModel->requestProtocolFormData(name);
            QVERIFY(ready.wait());
            QTRY_VERIFY(item("protocolConfigForm"));
            QTRY_COMPARE(item("protocolConfigForm")->property("existingProtocolName").toString(), name);
            QVERIFY2(item("saveButton")->isEnabled(), qPrintable(name));
            click(item("saveButton"));
            QTRY_VERIFY(!wizard()->property("visible").toBool());
            // The edit is checked once the connection's data has come back; a request made
            // after it is answered after it.
            viewModel->requestProtocolFormData(name);
            QVERIFY(ready.wait());
            QVERIFY2(prompts->boxes.isEmpty(), qPrintable(name + ": " + prompts->boxes.value(0).informativeText));
        }
        QMetaObject::invokeMethod(wizard(), "close");

        const QJsonObject exported = viewModel->protocolManager()->ExportConfig();
        QVERIFY2(exported == demo, QJsonDocument(exported).toJson().constData());
    }

    // At the largest and the smallest window the forms show every field whole: each one,
    // reached with the keyboard, lies inside the visible body, nothing covers its caption,
    // and the scroll bar shows exactly while the body scrolls. With QF_UI_SCREENSHOT_DIR set
    // the window (under a window manager, the whole screen) is saved at both scroll ends.
    void formFieldsStayInsideTheBody_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QSize>("size");
        // Every form schema; the SQL type itself is not linked into this test.
        const QStringList types{"MODBUS_TCP_SERVER", "MODBUS_TCP_CLIENT", "MODBUS_RTU_CLIENT", "MODBUS_RTU_SERVER",
                                "MQTT", "SOCKET_TCP_IP", "SERIAL", "OPC_UA_CLIENT", "REST_API_CLIENT",
                                "SQL_DATABASE", "OPC_UA_SERVER"};
        // The smallest window is the hard case for every form; the large one is looked at
        // with the forms the screenshots show.
        const QStringList large{"MQTT", "MODBUS_TCP_CLIENT", "SQL_DATABASE"};
        for (const QSize &size : {QSize(1280, 800), QSize(600, 600)}) {
            for (const QString &type : size.width() == 600 ? types : large) {
                const QString row = QStringLiteral("%1 %2x%3").arg(type).arg(size.width()).arg(size.height());
                QTest::newRow(qPrintable(row)) << type << size;
            }
        }
    }

    void formFieldsStayInsideTheBody()
    {
        QFETCH(QString, type);
        QFETCH(QSize, size);
        resizeWindow(size);
        window->requestActivate();
        QTRY_VERIFY(window->isActive());
        QMetaObject::invokeMethod(wizard(), "openForEdit", Q_ARG(QVariant, "Form"), Q_ARG(QVariant, type),
                                  Q_ARG(QVariant, QVariantMap()));
        QTRY_VERIFY(item("protocolConfigForm"));
        QQuickItem *form = item("protocolConfigForm");
        QQuickItem *body = item("formBody");
        QTRY_VERIFY(form->property("formFields").toList().size() > 0);

        // Every switch on, each revealing the fields it governs.
        for (;;) {
            QQuickItem *off = nullptr;
            for (QQuickItem *toggle : itemsNamed(form, "switch")) {
                if (toggle->isVisible() && !toggle->property("checked").toBool()) {
                    off = toggle;
                    break;
                }
            }
            if (!off)
                break;
            off->forceActiveFocus();
            QTRY_VERIFY(off->hasActiveFocus());
            QTest::keyClick(window, Qt::Key_Space);
            QTRY_VERIFY(off->property("checked").toBool());
        }

        // Fields shown or hidden by the switches take their places on the window's next
        // polish, which the checks below would otherwise outrun.
        QVERIFY(QQuickTest::qWaitForPolish(window));
        QQuickItem *footer = item("formFooter");
        QQuickItem *scrollBar = item("formScrollBar");
        const QRectF bodyInScene = body->mapRectToScene(QRectF(0, 0, body->width(), body->height()));
        QVERIFY(bodyInScene.height() > 100);
        QVERIFY(bodyInScene.bottom() <= footer->mapToScene(QPointF(0, 0)).y());
        QVERIFY(QRectF(QPointF(0, 0), QSizeF(window->size())).contains(bodyInScene));
        const bool scrolls = body->property("contentHeight").toReal() > body->height();
        QCOMPARE(scrollBar->isVisible(), scrolls);
        const qreal fieldsEnd = scrolls ? scrollBar->mapToItem(body, QPointF(0, 0)).x() : body->width();

        const QStringList controls{"textInput", "spinBox", "comboBox", "switch"};
        int shown = 0;
        for (QQuickItem *block : fieldBlocks(body)) {
            if (!block->isVisible())
                continue;
            ++shown;
            QQuickItem *control = nullptr;
            for (const QString &name : controls) {
                QQuickItem *candidate = itemsNamed(block, name).value(0);
                if (candidate && candidate->isVisible())
                    control = candidate;
            }
            QVERIFY2(control, qPrintable(block->objectName()));
            control->forceActiveFocus();
            QTRY_VERIFY(control->hasActiveFocus());
            QVERIFY(QQuickTest::qWaitForPolish(window));
            // Both read afresh on every try: the body scrolls, and may still be laid out anew.
            const auto visibleBody = [&] { return QRectF(0, 0, fieldsEnd, body->height()); };
            const auto placed = [&] { return block->mapRectToItem(body, block->boundingRect()); };
            QTRY_VERIFY2(visibleBody().contains(placed()),
                         qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 in a body of %6x%7")
                                        .arg(block->objectName())
                                        .arg(placed().x()).arg(placed().y()).arg(placed().width())
                                        .arg(placed().height()).arg(visibleBody().width()).arg(visibleBody().height())));
            for (QQuickItem *part : block->childItems()) {
                if (part->isVisible())
                    QVERIFY2(block->boundingRect().contains(part->mapRectToItem(block, part->boundingRect())),
                             qPrintable(block->objectName()));
            }
            if (control->objectName() == "switch") {
                QQuickItem *caption = itemsNamed(block, "switchCaption").value(0);
                QVERIFY(caption);
                QVERIFY(caption->mapToItem(block, QPointF(caption->width(), 0)).x()
                        <= control->mapToItem(block, QPointF(0, 0)).x());
                QVERIFY(caption->property("lineCount").toInt() >= 1);
                QVERIFY(caption->property("contentWidth").toReal() <= caption->width() + 0.5);
            }
            if (qEnvironmentVariableIsSet("QF_UI_SCREENSHOT_DIR") && shown == 1)
                saveScreenshot(type, size, "top");
        }
        QVERIFY(shown > 0);
        if (qEnvironmentVariableIsSet("QF_UI_SCREENSHOT_DIR"))
            saveScreenshot(type, size, "end");
        QMetaObject::invokeMethod(wizard(), "close");
    }

    // In removal mode the icon asks; answering No keeps the connection and ends the mode.
    void removalQuestionAnsweredNo()
    {
        addConnections();
        QTRY_COMPARE(itemsNamed(item("connectionGrid"), "iconCircle").size(), 2);
        click(item("removeButton"));
        QVERIFY(page()->property("remove_animation_running").toBool());
        prompts->answers = {QMessageBox::No};
        click(itemsNamed(item("connectionGrid"), "iconCircle").first());
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, "Warning");
        QCOMPARE(prompts->boxes.first().informativeText, "Are you sure you want to delete this protocol?");
        QCOMPARE(model->rowCount(), 2);
        QVERIFY(!page()->property("remove_animation_running").toBool());
        QCOMPARE(page()->property("remove_protocol_name").toString(), QString());
    }

    // New connection: family, type, then the form; Save creates it and closes the wizard.
    void wizardCreatesConnection()
    {
        click(item("addButton"));
        QObject *dialog = wizard();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(item("wizardTitle")->property("text").toString(), "Select Connection Type");
        click(item("family_Industrial"));
        QTRY_VERIFY(item("protocol_MODBUS_TCP_CLIENT"));
        QCOMPARE(item("wizardTitle")->property("text").toString(), "Select Protocol");
        click(item("protocol_MODBUS_TCP_CLIENT"));
        QTRY_VERIFY(item("protocolConfigForm"));
        QCOMPARE(item("wizardTitle")->property("text").toString(), "Protocol Configuration: MODBUS_TCP_CLIENT");
        QVERIFY(item("formBackButton")->isVisible());
        QVERIFY(!item("formLinksButton")->isVisible());
        QVERIFY(!item("saveButton")->isEnabled());
        QVERIFY(itemsNamed(item("field_name"), "requiredMessage").value(0)->isVisible());

        typeIntoField("name", "PLC");
        QTRY_VERIFY(item("saveButton")->isEnabled());
        click(item("saveButton"));
        QTRY_COMPARE(model->rowCount(), 1);
        QCOMPARE(model->data(model->index(0), ProtocolModel::NameRole).toString(), "PLC");
        QCOMPARE(model->data(model->index(0), ProtocolModel::TypeRole).toString(), "MODBUS_TCP_CLIENT");
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    // A click on a connection's icon opens its form in edit mode; Save renames it.
    void wizardEditsConnection()
    {
        viewModel->addNewProtocol("MODBUS_TCP_CLIENT", {{"name", "PLC"}, {"Ip", "127.0.0.1"}, {"Port", 1502},
                                                        {"id", 1}, {"PollingTime", 1000}});
        QTRY_COMPARE(itemsNamed(item("connectionGrid"), "iconCircle").size(), 1);
        click(itemsNamed(item("connectionGrid"), "iconCircle").first());
        QTRY_VERIFY(item("protocolConfigForm"));
        QCOMPARE(item("wizardTitle")->property("text").toString(), "Edit Protocol Configuration: MODBUS_TCP_CLIENT");
        QVERIFY(item("formLinksButton")->isVisible());
        QVERIFY(!item("formBackButton")->isVisible());
        QCOMPARE(fieldItem("name", "textInput")->property("text").toString(), "PLC");
        QVERIFY(item("saveButton")->isEnabled());

        typeIntoField("name", "2");
        click(item("saveButton"));
        QTRY_COMPARE(model->data(model->index(0), ProtocolModel::NameRole).toString(), "PLC2");
        QCOMPARE(model->rowCount(), 1);
    }

    // Edit values are converted by the field's type: numbers are clamped, or fall back to
    // the field's minimum.
    void formSeedsNumbersWithinBounds_data()
    {
        QTest::addColumn<QVariant>("port");
        QTest::addColumn<int>("shown");
        QTest::newRow("in range") << QVariant(502) << 502;
        QTest::newRow("above max") << QVariant(70000) << 65535;
        QTest::newRow("text number") << QVariant("8080") << 8080;
        QTest::newRow("not a number") << QVariant("port") << 1;
    }

    void formSeedsNumbersWithinBounds()
    {
        QFETCH(QVariant, port);
        QFETCH(int, shown);
        QObject *dialog = wizard();
        QVERIFY(dialog);
        const QVariantMap values{{"name", "PLC"}, {"Port", port}};
        QMetaObject::invokeMethod(dialog, "openForEdit", Q_ARG(QVariant, "PLC"), Q_ARG(QVariant, "MODBUS_TCP_CLIENT"),
                                  Q_ARG(QVariant, values));
        QTRY_VERIFY(fieldItem("Port", "spinBox"));
        QCOMPARE(fieldItem("Port", "spinBox")->property("value").toInt(), shown);
        QCOMPARE(fieldItem("Ip", "textInput")->property("text").toString(), "127.0.0.1");
    }

    // A stored value that is the text of a numeric option shows that option, not the
    // first one; a value matching no option shows the first.
    void formComboMatchesStoredText_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("number") << QVariant(19200) << "19200";
        QTest::newRow("text of a number") << QVariant("9600") << "9600";
        QTest::newRow("no such option") << QVariant("9601") << "1200";
    }

    void formComboMatchesStoredText()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, shown);
        QObject *dialog = wizard();
        QVERIFY(dialog);
        const QVariantMap values{{"name", "Line"}, {"BaudRate", stored}, {"Port", "/dev/ttyS0"}};
        QMetaObject::invokeMethod(dialog, "openForEdit", Q_ARG(QVariant, "Line"), Q_ARG(QVariant, "SERIAL"),
                                  Q_ARG(QVariant, values));
        QTRY_VERIFY(fieldItem("BaudRate", "comboBox"));
        QCOMPARE(fieldItem("BaudRate", "comboBox")->property("currentText").toString(), shown);
    }

    // The logs button runs the view model's question and range dialog and hands the
    // result to the logs window.
    void logsButtonFillsLogsWindow_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("realTime");
        QTest::addColumn<int>("rangeStartDaysAgo");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("text");
        QTest::newRow("range") << int(QMessageBox::No) << true << false << 1 << true << "status=Connected";
        QTest::newRow("empty range") << int(QMessageBox::No) << true << false << 9000 << true
                                     << "Nenhum log encontrado no período.";
        QTest::newRow("real time") << int(QMessageBox::No) << true << true << 0 << true << "status=Connected";
        QTest::newRow("range dialog cancelled") << int(QMessageBox::No) << false << false << 0 << false << "";
        QTest::newRow("question cancelled") << int(QMessageBox::Cancel) << false << false << 0 << false << "";
    }

    void logsButtonFillsLogsWindow()
    {
        QFETCH(int, answer);
        QFETCH(bool, accepted);
        QFETCH(bool, realTime);
        QFETCH(int, rangeStartDaysAgo);
        QFETCH(bool, shown);
        QFETCH(QString, text);
        const QDateTime now = QDateTime::currentDateTime();
        writeDailyLog({logLine(now.addSecs(-5), "[protocol name PLC] [type=MODBUS_TCP_CLIENT] [LEVEL=INFO] status=Connected")});
        addConnections();
        prompts->answers = {answer};
        prompts->intervalAccepted = accepted;
        prompts->intervalRealTime = realTime;
        prompts->intervalStart = now.addDays(-rangeStartDaysAgo);
        prompts->intervalEnd = rangeStartDaysAgo > 1 ? now.addDays(1 - rangeStartDaysAgo) : now;
        click(item("logsButton"));
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(logsWindow()->isVisible(), shown);
        QCOMPARE(logsWindow()->property("realtimeEnabled").toBool(), realTime);
        if (!shown)
            return;
        const QString rendered = plainText(itemsNamed(logsWindow()->contentItem(), "logText").value(0));
        QVERIFY2(rendered.contains(text), qPrintable(rendered));
        if (text.startsWith("status")) {
            QVERIFY(rendered.contains("PROTOCOL TYPE"));
            QVERIFY(rendered.contains("MODBUS_TCP_CLIENT"));
        }
        logsWindow()->close();
        QTRY_VERIFY(!logsWindow()->property("realtimeEnabled").toBool());
    }

    // Lines become rows; unknown types join the legend; the search filters the raw lines.
    void logsWindowRendersAndSearches()
    {
        QObject *logs = logsWindow();
        const QString text = QStringLiteral("[2026-01-02 03:04:05.678] [protocol name Dash] [type=MQTT_DASHBOARD] "
                                            "[LEVEL=WARN] built <ok>\n\n"
                                            "plain line without segments\r\n");
        QMetaObject::invokeMethod(logs, "setLogs", Q_ARG(QVariant, text));
        QQuickItem *area = itemsNamed(logsWindow()->contentItem(), "logText").value(0);
        // Time stamps are kept on one line with non-breaking spaces.
        QString rendered = plainText(area).replace(QChar(0xa0), u' ');
        for (const char *part : {"Dash", "2026-01-02 03:04:05.678", "WARNING", "MQTT_DASHBOARD", "built <ok>",
                                 "plain line without segments"})
            QVERIFY2(rendered.contains(QLatin1String(part)), part);
        QVERIFY(!rendered.contains("[LEVEL"));

        bool listed = false;
        for (const QVariant &entry : logs->property("protocolTypeLegendEntries").toList()) {
            const QVariantMap map = entry.toMap();
            if (map.value("name") == "MQTT_DASHBOARD") {
                listed = map.value("meaning") == "Entries from protocol type: MQTT_DASHBOARD"
                      && map.value("color") == "#616161";
            }
        }
        QVERIFY(listed);

        QQuickItem *field = itemsNamed(logsWindow()->contentItem(), "searchField").value(0);
        field->setProperty("text", "PLAIN LINE");
        QMetaObject::invokeMethod(logs, "applyLogSearch");
        rendered = plainText(area);
        QVERIFY(rendered.contains("plain line without segments"));
        QVERIFY(!rendered.contains("Dash"));
        field->setProperty("text", "nothing like this");
        QMetaObject::invokeMethod(logs, "applyLogSearch");
        QCOMPARE(plainText(area).trimmed(), QStringLiteral("No matches found."));
    }

    // ---- what a new user meets ------------------------------------------------------------

    // At every width the grid stops before the button columns: no icon lies under a button,
    // and each button names its action in a tool tip.
    void mainPageButtonsAndGrid_data()
    {
        QTest::addColumn<QSize>("size");
        for (const QSize &size : {QSize(1280, 800), QSize(600, 600), QSize(640, 600), QSize(1240, 800)})
            QTest::newRow(qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()))) << size;
    }

    void mainPageButtonsAndGrid()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        for (int i = 0; i < 40; ++i)
            model->addProtocol(QStringLiteral("Conn_%1").arg(i), "MQTT", "qrc:/images/images/logo.png", "Connected", {});
        const QMap<QString, QString> tips{{"addButton", "Add connection"},
                                          {"removeButton", "Remove connections"},
                                          {"importButton", "Import configuration from a file"},
                                          {"exportButton", "Export configuration to a file"},
                                          {"linksButton", "Manage tag links"},
                                          {"startButton", "Start all connections"},
                                          {"stopButton", "Stop all connections"},
                                          {"logsButton", "Consult logs"}};
        QTRY_VERIFY(itemsNamed(item("connectionGrid"), "iconCircle").size() >= 5);
        for (auto it = tips.cbegin(); it != tips.cend(); ++it) {
            QQuickItem *button = item(it.key());
            verifyShownWhole(button, it.key());
            QCOMPARE(button->property("tip").toString(), it.value());
            for (QQuickItem *circle : visibleItems(item("connectionGrid"), "iconCircle")) {
                // Only the part of a cell inside the grid's clip can be seen or clicked.
                const QRectF shown = sceneRect(circle).intersected(sceneRect(item("connectionGrid")));
                QVERIFY2(shown.intersected(sceneRect(button)).isEmpty(), qPrintable(it.key()));
            }
        }
        // Resting on a button shows its name.
        QQuickItem *import = item("importButton");
        QTest::mouseMove(window, sceneRect(import).center().toPoint());
        if (!qEnvironmentVariableIsEmpty("QF_UI_SCREENSHOT_DIR"))
            QTest::qWait(800); // the tool tip appears after its delay
        shoot("main_page_buttons");
    }

    // A configuration file without "Icon" members (written by hand, or by an older version)
    // shows each connection with its type's picture, loaded, never a blank circle.
    void importWithoutIconShowsTheTypesPicture_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280x800") << QSize(1280, 800);
        QTest::newRow("600x600") << QSize(600, 600);
    }

    void importWithoutIconShowsTheTypesPicture()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        const auto connection = [](const char *type) {
            return QJsonObject{{"Type", type}, {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}}}};
        };
        const QJsonObject config{{"Broker", connection("MQTT")},
                                 {"Meter", connection("MODBUS_TCP_CLIENT")},
                                 {"Panel", connection("OPC_UA_SERVER")},
                                 {"Socket", connection("SOCKET_TCP_IP")}};
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile file(folder.filePath("no-icons.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        file.close();
        prompts->openPath = file.fileName();
        click(item("importButton"));
        QTRY_COMPARE(model->rowCount(), 4);
        QTRY_COMPARE(visibleItems(item("connectionGrid"), "iconCircle").size(), 4);
        const auto pictures = [this] {
            QStringList shown;
            for (QQuickItem *circle : visibleItems(item("connectionGrid"), "iconCircle")) {
                for (QQuickItem *child : circle->childItems()) {
                    // Only a picture that loaded counts (Image.Ready).
                    if (child->property("status").toInt() == 1)
                        shown << child->property("source").toUrl().toString();
                }
            }
            shown.sort();
            return shown;
        };
        QTRY_COMPARE(pictures(), (QStringList{"qrc:/images/images/modbus.png", "qrc:/images/images/mqtt.png",
                                             "qrc:/images/images/opc_ua.png", "qrc:/images/images/tcp_ip.png"}));
        // The pointer rests on the grid, so no button's tool tip covers the page.
        QTest::mouseMove(window, sceneRect(item("connectionGrid")).center().toPoint());
        shoot(QStringLiteral("import_without_icons"));
    }

    // A long name takes two lines under its icon, both inside its cell: neither is covered
    // by the icon of the next row.
    void longNamesClearOfTheNextRow()
    {
        resizeWindow(QSize(600, 600));
        for (int i = 0; i < 12; ++i)
            model->addProtocol(QStringLiteral("Boiler_house_north_wing_%1").arg(i), "MQTT",
                               "qrc:/images/images/logo.png", "Connected", {});
        QTRY_VERIFY(visibleItems(item("connectionGrid"), "nameText").size() >= 8);
        settle();
        const QList<QQuickItem *> names = visibleItems(item("connectionGrid"), "nameText");
        const QList<QQuickItem *> circles = visibleItems(item("connectionGrid"), "iconCircle");
        QVERIFY(sceneRect(circles.last()).top() > sceneRect(circles.first()).bottom());
        for (QQuickItem *name : names) {
            QCOMPARE(name->property("lineCount").toInt(), 2);
            QVERIFY(name->height() >= name->property("contentHeight").toReal());
            QVERIFY2(sceneRect(name).bottom() <= sceneRect(name->parentItem()).bottom() + 0.5,
                     qPrintable(name->property("text").toString()));
            for (QQuickItem *circle : circles)
                verifyApart(name, circle, name->property("text").toString());
        }
        shoot("long_names");
    }

    // A refused save keeps the wizard open with what was typed, and the message names the
    // field at fault; the form's title names the type.
    void refusedSaveKeepsTheWizard_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("edit");
        QTest::addColumn<QSize>("size");
        for (const QSize &size : {QSize(1280, 800), QSize(600, 600)}) {
            const QString suffix = QStringLiteral(" %1x%2").arg(size.width()).arg(size.height());
            QTest::newRow(qPrintable("MQTT new" + suffix)) << "MQTT" << false << size;
            QTest::newRow(qPrintable("MODBUS_TCP_CLIENT new" + suffix)) << "MODBUS_TCP_CLIENT" << false << size;
            QTest::newRow(qPrintable("MQTT edit" + suffix)) << "MQTT" << true << size;
        }
    }

    void refusedSaveKeepsTheWizard()
    {
        QFETCH(QString, type);
        QFETCH(bool, edit);
        QFETCH(QSize, size);
        resizeWindow(size);
        viewModel->addNewProtocol(type, {{"name", "Taken"}, {"Ip", "127.0.0.1"}});
        viewModel->addNewProtocol(type, {{"name", "Mine"}, {"Ip", "127.0.0.1"}});
        QTRY_COMPARE(model->rowCount(), 2);
        QObject *dialog = wizard();
        if (edit) {
            viewModel->requestProtocolFormData("Mine");
        } else {
            QMetaObject::invokeMethod(dialog, "open");
            dialog->setProperty("selected_protocol_type", type);
            dialog->setProperty("step", "form");
        }
        QTRY_VERIFY(item("protocolConfigForm"));
        QTRY_VERIFY(fieldItem("name", "textInput"));
        const QString title = (edit ? "Edit Protocol Configuration: " : "Protocol Configuration: ") + type;
        QCOMPARE(item("wizardTitle")->property("text").toString(), title);
        verifyShownWhole(item("wizardTitle"), "wizardTitle");
        // The host is required like the other required fields.
        if (!edit) {
            QQuickItem *host = fieldItem("Ip", "textInput");
            host->setProperty("text", QString());
            typeIntoField("Ip", "b");
            QTest::keyClick(window, Qt::Key_Backspace);
            QTRY_VERIFY(itemsNamed(item("field_Ip"), "requiredMessage").value(0)->isVisible());
            QVERIFY(!item("saveButton")->isEnabled());
            typeIntoField("Ip", "broker.local");
            typeIntoField("name", "Taken");
        } else {
            QQuickItem *name = fieldItem("name", "textInput");
            name->setProperty("text", QString());
            typeIntoField("name", "Taken");
        }
        QTRY_VERIFY(item("saveButton")->isEnabled());
        prompts->boxes.clear();
        click(item("saveButton"));
        QTRY_COMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().informativeText, "Please use a name that is not empty or used by other protocol.");
        QTest::qWait(50);
        QVERIFY(dialog->property("visible").toBool());
        QCOMPARE(fieldItem("name", "textInput")->property("text").toString(), "Taken");
        if (!edit)
            QCOMPARE(fieldItem("Ip", "textInput")->property("text").toString(), "broker.local");
        shoot("wizard_refused_" + type.toLower() + (edit ? "_edit" : "_new"));

        // Corrected, the same form saves and the wizard closes.
        typeIntoField("name", "2");
        click(item("saveButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTRY_VERIFY(model->indexOf("Taken2") >= 0);
    }

    // Connection data refused for a missing setting name the field by its label.
    void refusalNamesTheField_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("message");
        QTest::newRow("MQTT without host") << "MQTT" << QVariantMap{{"name", "B"}} << "The field \"Host\" is required.";
        QTest::newRow("serial without port") << "SERIAL" << QVariantMap{{"name", "S"}, {"BaudRate", 9600}, {"DataBits", 8},
                                                                        {"Parity", "None"}, {"StopBits", 1}}
                                             << "The field \"Serial port\" is required.";
        QTest::newRow("no name") << "MQTT" << QVariantMap{{"Ip", "h"}}
                                 << "Please use a name that is not empty or used by other protocol.";
    }

    void refusalNamesTheField()
    {
        QFETCH(QString, type);
        QFETCH(QVariantMap, values);
        QFETCH(QString, message);
        QSignalSpy finished(viewModel.get(), &ViewModel::protocolSaveFinished);
        viewModel->addNewProtocol(type, values);
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, "Invalid protocol configuration");
        QCOMPARE(prompts->boxes.first().informativeText, message);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(1).toBool(), false);
        QCOMPARE(viewModel->protocolManager()->ProtocolCount(), 0);
    }

    // The type cards show each whole type name (the same text, broken only at its
    // underscores), and a form opens at its top whatever the previous one showed.
    void typeCardsAndFormTop_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280x800") << QSize(1280, 800);
        QTest::newRow("600x600") << QSize(600, 600);
    }

    void typeCardsAndFormTop()
    {
        const auto sqlValues = [](const QString &name) {
            return QVariant(QVariantMap{{"name", name}, {"AiReportsEnabled", true}});
        };
        QFETCH(QSize, size);
        resizeWindow(size);
        click(item("addButton"));
        QTRY_VERIFY(wizard()->property("opened").toBool());
        click(item("family_Industrial"));
        QTRY_VERIFY(item("protocol_MODBUS_TCP_SERVER"));
        const QStringList types = viewModel->getProtocolsForConnectionType("Industrial");
        for (const QString &type : types) {
            QTRY_VERIFY2(item("protocol_" + type), qPrintable(type));
            QQuickItem *label = itemsNamed(item("protocol_" + type), "protocolLabel").value(0);
            QVERIFY(label);
            QCOMPARE(label->property("text").toString().remove(QChar(0x200b)), type);
            verifyShownWhole(label, type);
        }
        QTest::mouseMove(window, QPoint(2, window->height() - 2)); // no tool tip over the cards
        shoot("wizard_type_cards");

        QMetaObject::invokeMethod(wizard(), "openForEdit", Q_ARG(QVariant, "Db"), Q_ARG(QVariant, "SQL_DATABASE"),
                                  Q_ARG(QVariant, sqlValues("Db")));
        QTRY_VERIFY(item("formBody"));
        QQuickItem *body = item("formBody");
        QTRY_VERIFY(body->property("contentHeight").toReal() > body->height());
        body->setProperty("contentY", body->property("contentHeight").toReal() - body->height());
        QMetaObject::invokeMethod(wizard(), "close");
        QMetaObject::invokeMethod(wizard(), "openForEdit", Q_ARG(QVariant, "Db2"), Q_ARG(QVariant, "SQL_DATABASE"),
                                  Q_ARG(QVariant, sqlValues("Db2")));
        QTRY_COMPARE(fieldItem("name", "textInput")->property("text").toString(), "Db2");
        QCOMPARE(item("formBody")->property("contentY").toReal(), 0.0);
        QQuickItem *first = fieldBlocks(item("formBody")).value(0);
        QVERIFY(first);
        QVERIFY(sceneRect(item("formBody")).contains(sceneRect(first)));
        shoot("wizard_form_top");
    }

    // A click on a connection's status dot acts on the status the user saw. A Modbus TCP
    // client loses the program's server and comes back by its retry once the server is up
    // again: a click reaching it half a second after the list turned green leaves it
    // connected (it goes on polling the server), a click a second after stops it.
    void clickJustAfterAReconnection_data()
    {
        QTest::addColumn<qint64>("afterMs");
        QTest::addColumn<bool>("stops");
        QTest::newRow("half a second after") << qint64(500) << false;
        QTest::newRow("a second after") << qint64(1000) << true;
    }

    void clickJustAfterAReconnection()
    {
        QFETCH(qint64, afterMs);
        QFETCH(bool, stops);
        qint64 now = 0;
        viewModel->statusClickGate().setClock([&now] { return now; });
        const auto status = [this](const QString &name) {
            return model->data(model->index(model->indexOf(name)), ProtocolModel::ProtocolStatusRole).toString();
        };
        const auto protocol = [this](const QString &name) { return viewModel->protocolManager()->Protocol(name); };
        const quint16 port = TestSupport::freeTcpPort();
        viewModel->addNewProtocol("MODBUS_TCP_SERVER", {{"name", "Srv"}, {"Ip", "127.0.0.1"}, {"Port", port},
                                                        {"id", 1}, {"Holdings", 10}});
        viewModel->addNewProtocol("MODBUS_TCP_CLIENT", {{"name", "Cli"}, {"Ip", "127.0.0.1"}, {"Port", port},
                                                        {"PollingTime", 100}, {"Timeout", 500}, {"Retries", 0}});
        QTRY_VERIFY(model->indexOf("Srv") >= 0 && model->indexOf("Cli") >= 0);
        addRegisterTag("Srv", {{"RegisterType", 4}, {"Address", 2}});
        addRegisterTag("Cli", {{"RegisterType", 4}, {"Address", 2}, {"Id", 1}});
        viewModel->changeProtocolStatus("Srv");
        QTRY_COMPARE_WITH_TIMEOUT(status("Srv"), "Connected", 10000);
        viewModel->changeProtocolStatus("Cli");
        QTRY_COMPARE_WITH_TIMEOUT(status("Cli"), "Connected", 10000);
        viewModel->changeProtocolStatus("Srv");
        QTRY_COMPARE_WITH_TIMEOUT(status("Cli"), "Disconnected", 10000);
        viewModel->changeProtocolStatus("Srv");
        QTRY_COMPARE_WITH_TIMEOUT(status("Cli"), "Connected", 15000);

        now += afterMs;
        QQuickItem *dot = nullptr;
        for (QQuickItem *name : itemsNamed(item("connectionGrid"), "nameText")) {
            if (name->property("text").toString() == QLatin1String("Cli"))
                dot = itemsNamed(name->parentItem(), "statusDot").value(0);
        }
        click(dot);
        if (stops) {
            QTRY_COMPARE_WITH_TIMEOUT(status("Cli"), "Disconnected", 10000);
            return;
        }
        // The click's stop, had there been one, ran on the client's thread before this answer,
        // and no reading would come after it.
        TestSupport::await(protocol("Cli")->GetProperties());
        QVERIFY(TestSupport::await(protocol("Srv")->Publish("hr2", "4242", QString())));
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::await(protocol("Cli")->GetProperties()).tags.value("hr2").value,
                                  QStringLiteral("4242"), 10000);
        QCOMPARE(status("Cli"), "Connected");
    }

    // A Modbus TCP server whose port is taken: the lost-connection message carries the cause.
    void portInUseShowsTheCause()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost));
        viewModel->addNewProtocol("MODBUS_TCP_SERVER", {{"name", "Demo_server"}, {"Ip", "127.0.0.1"},
                                                        {"Port", holder.serverPort()}, {"id", 1}});
        QTRY_VERIFY(model->indexOf("Demo_server") >= 0);
        viewModel->changeProtocolStatus("Demo_server");
        QTRY_VERIFY_WITH_TIMEOUT(!prompts->boxes.isEmpty(), 10000);
        QCOMPARE(prompts->boxes.first().text, "Protocol Demo_server lost connection");
        QVERIFY2(prompts->boxes.first().informativeText.contains("already in use", Qt::CaseInsensitive),
                 qPrintable(prompts->boxes.first().informativeText));
    }

    // A Modbus RTU client pointed at the port shown in its server's form finds the server
    // again after the configuration is exported and imported, twice (the second standing for
    // a restart of the program); when the server is gone, the lost-connection message of the
    // client names the logged cause.
    void rtuClientFindsItsServerAfterExportImport()
    {
        QTemporaryDir runtime;
        QTemporaryDir files;
        const QByteArray previous_runtime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", previous_runtime); });
        const auto status = [this](const QString &name) {
            return model->data(model->index(model->indexOf(name)), Qt::UserRole + 4).toString();
        };
        const QVariantMap serial{{"BaudRate", 115200}, {"DataBits", 8}, {"Parity", 0}, {"StopBits", 1}};

        QVariantMap server = serial;
        server.insert({{"name", "RtuSrv"}, {"Holdings", 10}, {"Coils", 0}, {"Discretes", 0}, {"Inputs", 0}});
        viewModel->addNewProtocol("MODBUS_RTU_SERVER", server);
        QTRY_VERIFY(model->indexOf("RtuSrv") >= 0);
        addRegisterTag("RtuSrv", {{"RegisterType", 4}, {"Address", 2}});

        // The form shows the path the program made, which cannot be edited, and says so.
        viewModel->requestProtocolFormData("RtuSrv");
        QTRY_VERIFY(item("protocolConfigForm"));
        QTRY_VERIFY(fieldItem("Port", "textInput"));
        QQuickItem *port_input = fieldItem("Port", "textInput");
        const QString path = port_input->property("text").toString();
        QCOMPARE(path, runtime.filePath("quenderfall/ports/RtuSrv"));
        QVERIFY(port_input->property("readOnly").toBool());
        QVERIFY(QFileInfo(path).isSymLink() && QFileInfo::exists(path));
        shoot("rtu_server_form");
        QMetaObject::invokeMethod(wizard(), "close");

        QVariantMap client = serial;
        client.insert({{"name", "RtuCli"}, {"Port", path}, {"PollingTime", 100}, {"Timeout", 500}, {"Retries", 0}});
        viewModel->addNewProtocol("MODBUS_RTU_CLIENT", client);
        QTRY_VERIFY(model->indexOf("RtuCli") >= 0);
        addRegisterTag("RtuCli", {{"RegisterType", 4}, {"Address", 2}, {"Id", 1}});

        prompts->savePath = files.filePath("plant.json");
        QVERIFY(viewModel->exportConfig());
        for (int round = 0; round < 2; ++round) {
            prompts->openPath = prompts->savePath;
            prompts->answers = {QMessageBox::Discard};
            viewModel->importConfig();
            QTRY_COMPARE(model->rowCount(), 2);
            viewModel->changeProtocolStatus("RtuSrv");
            QTRY_COMPARE(status("RtuSrv"), "Connected");
            viewModel->changeProtocolStatus("RtuCli");
            QTRY_COMPARE(status("RtuCli"), "Connected");
            const QString value = QString::number(4242 + round);
            QVERIFY(TestSupport::await(
                viewModel->protocolManager()->Protocol("RtuSrv")->Publish("hr2", value, QString())));
            QTRY_COMPARE(TestSupport::await(viewModel->protocolManager()->Protocol("RtuCli")->GetProperties())
                             .tags.value("hr2").value,
                         value);
        }

        viewModel->changeProtocolStatus("RtuCli");
        QTRY_COMPARE(status("RtuCli"), "Disconnected");
        viewModel->removeProtocolConnection("RtuSrv");
        QTRY_COMPARE(model->rowCount(), 1);
        const int before = int(prompts->boxes.size());
        viewModel->changeProtocolStatus("RtuCli");
        QTRY_VERIFY_WITH_TIMEOUT(prompts->boxes.size() > before, 10000);
        QCOMPARE(prompts->boxes.at(before).text, "Protocol RtuCli lost connection");
        QVERIFY2(prompts->boxes.at(before).informativeText.startsWith("Modbus RTU client error: "),
                 qPrintable(prompts->boxes.at(before).informativeText));
    }

    // Saving a server connection on the port another server connection listens on is
    // warned about, and saved all the same; another port passes without a word, and so does
    // the edit that moves it away.
    void serverOnUsedPortIsWarnedAbout()
    {
        const auto server = [](const QString &name, const QString &ip, int port) {
            return QVariantMap{{"name", name}, {"Ip", ip}, {"Port", port}, {"id", 1}, {"Holdings", 10}};
        };
        viewModel->addNewProtocol("MODBUS_TCP_SERVER", server("ServerA", "127.0.0.1", 1502));
        viewModel->addNewProtocol("MODBUS_TCP_SERVER", server("ServerB", "127.0.0.1", 1503));
        QTRY_COMPARE(model->rowCount(), 2);
        QVERIFY(prompts->boxes.isEmpty());

        viewModel->addNewProtocol("MODBUS_TCP_SERVER", server("ServerC", "0.0.0.0", 1502));
        QTRY_COMPARE(model->rowCount(), 3);
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, "Port already used");
        QCOMPARE(prompts->boxes.first().informativeText,
                 "The server connection \"ServerA\" already listens on port 1502 of 127.0.0.1. Only the one "
                 "started first can run: give one of them another port or address.");

        QSignalSpy finished(viewModel.get(), &ViewModel::protocolSaveFinished);
        viewModel->updateProtocol("ServerB", "MODBUS_TCP_SERVER", server("ServerB", "127.0.0.1", 1502));
        QVERIFY(finished.wait());
        QCOMPARE(prompts->boxes.size(), 2);
        QVERIFY(prompts->boxes.last().informativeText.startsWith("The server connection \"ServerA\""));
        viewModel->updateProtocol("ServerC", "MODBUS_TCP_SERVER", server("ServerC", "0.0.0.0", 1504));
        QVERIFY(finished.wait());
        QCOMPARE(prompts->boxes.size(), 2);
    }

    // Message boxes open centred on the window, moved inside the screen where needed.
    void messageBoxCentredOnWindow_data()
    {
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QRect>("host");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("corner");
        const QRect screen(0, 0, 1280, 1024);
        QTest::newRow("centred") << QSize(300, 100) << QRect(100, 100, 600, 600) << screen << QPoint(250, 350);
        QTest::newRow("kept inside on the left") << QSize(500, 100) << QRect(0, 0, 300, 300) << screen
                                                 << QPoint(0, 100);
        QTest::newRow("kept inside at the bottom right") << QSize(400, 300) << QRect(1000, 900, 200, 100) << screen
                                                         << QPoint(880, 724);
        QTest::newRow("wider than the screen") << QSize(1400, 100) << QRect(0, 0, 600, 600) << screen
                                               << QPoint(0, 250);
    }

    void messageBoxCentredOnWindow()
    {
        QFETCH(QSize, box);
        QFETCH(QRect, host);
        QFETCH(QRect, available);
        QFETCH(QPoint, corner);
        QCOMPARE(WindowPlacement::centredOn(box, host, available), corner);
    }

    // A window shown again is moved, and made smaller where it must, so that its frame lies
    // in the screen's free area; one whose frame lies there keeps its place and size.
    void windowFittedInsideTheScreen_data()
    {
        QTest::addColumn<QRect>("inside");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("fitted");
        const QRect screen(0, 0, 1400, 900);
        // A frame of 1 px at the sides and the bottom's 5 px handle, a title bar of 20.
        QTest::newRow("fits: kept") << QRect(250, 107, 900, 700) << screen << QRect(250, 107, 900, 700);
        QTest::newRow("fits exactly: kept") << QRect(1, 20, 1398, 875) << screen << QRect(1, 20, 1398, 875);
        QTest::newRow("the whole free area without its frame") << QRect(1, 20, 1400, 900) << screen
                                                                << QRect(1, 20, 1398, 875);
        QTest::newRow("below a panel at the top") << QRect(0, 0, 1400, 870) << QRect(0, 30, 1400, 870)
                                                  << QRect(1, 50, 1398, 845);
        QTest::newRow("past the right edge: moved") << QRect(900, 100, 600, 600) << screen << QRect(799, 100, 600, 600);
        QTest::newRow("title bar above the screen: moved") << QRect(100, 5, 600, 600) << screen
                                                           << QRect(100, 20, 600, 600);
        QTest::newRow("on a second screen") << QRect(1500, 20, 1400, 900) << QRect(1400, 0, 1400, 900)
                                            << QRect(1401, 20, 1398, 875);
        QTest::newRow("free area below the minimum: at its top left") << QRect(50, 50, 800, 700)
                                                                       << QRect(0, 0, 640, 480)
                                                                       << QRect(1, 20, 638, 600);
    }

    void windowFittedInsideTheScreen()
    {
        QFETCH(QRect, inside);
        QFETCH(QRect, available);
        QFETCH(QRect, fitted);
        QCOMPARE(WindowPlacement::fittedInside(inside, QMargins(1, 20, 1, 5), available, QSize(600, 600)), fitted);
    }

    // The log viewer at either main window size, and at its own smallest size: on screen, a
    // window of its own, time stamps on one line, words whole, a legend that leaves the rows
    // their room, most of the width for the messages.
    void logViewerLayout_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("smallest");
        QTest::newRow("1280x800") << QSize(1280, 800) << false;
        QTest::newRow("600x600") << QSize(600, 600) << false;
        QTest::newRow("600x600, viewer at its smallest") << QSize(600, 600) << true;
    }

    void logViewerLayout()
    {
        QFETCH(QSize, size);
        QFETCH(bool, smallest);
        resizeWindow(size);
        QQuickWindow *logs = logsWindow();
        if (smallest)
            logs->resize(logs->minimumSize());
        const QSize logsSize = logs->size();
        QStringList lines;
        for (int i = 0; i < 12; ++i) {
            lines << QStringLiteral("[2026-01-02 22:55:54.%1] [protocol name Line_%2] [type=MODBUS_RTU_CLIENT] "
                                    "[LEVEL=ERROR] Modbus reply timeout while polling holding registers of the "
                                    "second station on the serial line")
                         .arg(335 + i)
                         .arg(i);
        }
        // A connection named at length.
        lines << QStringLiteral("[2026-01-02 22:55:56.000] [protocol name %1] [type=MODBUS_RTU_CLIENT] "
                                "[LEVEL=ERROR] Modbus reply timeout while polling holding registers")
                     .arg(QStringLiteral("Boiler_house_north_wing_feed_pump_station_line_00001"));
        // One raw database error, as long as servers give them.
        const QString sqlError = QStringLiteral("ERROR: relation does not exist ") + QString(3000, u'x');
        lines << QStringLiteral("[2026-01-02 22:55:55.000] [protocol name Historian] [type=SQL_DATABASE] "
                                "[LEVEL=ERROR] [ERROR] SQL write failed (details=%1)")
                     .arg(sqlError);
        QMetaObject::invokeMethod(logs, "setLogs", Q_ARG(QVariant, lines.join(u'\n')));
        QTRY_VERIFY(logs->isVisible());
        QVERIFY(!logs->transientParent());
        const QRect screen = logs->screen()->availableGeometry();
        QTRY_VERIFY2(screen.contains(logs->geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                  .arg(logs->x()).arg(logs->y())
                                                                  .arg(logs->width()).arg(logs->height())));

        if (!qEnvironmentVariableIsEmpty("QF_UI_SCREENSHOT_DIR")) {
            QTest::qWait(400);
            QVERIFY(logs->screen()->grabWindow(0).toImage().save(
                QDir(qEnvironmentVariable("QF_UI_SCREENSHOT_DIR"))
                    .filePath(QStringLiteral("log_viewer_%1x%2_%3x%4.png").arg(size.width()).arg(size.height())
                                  .arg(logsSize.width()).arg(logsSize.height()))));
        }

        QQuickItem *legend = itemsNamed(logs->contentItem(), "logLegend").value(0);
        QVERIFY(legend);
        QTRY_VERIFY2(legend->height() < logs->height() / 4.0, qPrintable(QString::number(legend->height())));
        // Every badge lies within the legend's width; in a low window the legend scrolls.
        for (const char *name : {"levelLegendChip", "typeLegendChip"}) {
            for (QQuickItem *chip : itemsNamed(logs->contentItem(), name)) {
                QQuickItem *text = itemsNamed(chip, "legendChipText").value(0);
                QVERIFY(textWhole(text));
                QVERIFY2(text->property("contentWidth").toReal() <= chip->width(), qPrintable(text->property("text").toString()));
                QVERIFY(sceneRect(chip).left() >= sceneRect(legend).left() && sceneRect(chip).right() <= sceneRect(legend).right());
            }
        }

        QQuickItem *area = itemsNamed(logs->contentItem(), "logText").value(0);
        QQuickItem *list = area->parentItem()->parentItem();
        // Laid out once the window shows.
        QTRY_VERIFY(list->height() > 100 && area->width() > 100);
        // A time stamp kept on one line holds non-breaking spaces; positions stay the same.
        const QString rendered = plainText(area).replace(QChar(0xa0), u' ');
        const auto lineOf = [area](int position) {
            QRectF rect;
            QMetaObject::invokeMethod(area, "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
            return rect.y();
        };
        // Where the badges leave no room for it, a time stamp shows its date above its time.
        const int stamp = int(rendered.indexOf(QRegularExpression("2026-01-02[\\s\\x{2028}]22:55:54.335")));
        QVERIFY(stamp >= 0);
        if (smallest)
            QCOMPARE(lineOf(stamp), lineOf(stamp + 9));
        else
            QCOMPARE(lineOf(stamp), lineOf(stamp + 22));
        for (const char *word : {"timeout", "registers", "station"}) {
            const int at = int(rendered.indexOf(QLatin1String(word)));
            QVERIFY(at >= 0);
            QVERIFY2(lineOf(at) == lineOf(at + int(qstrlen(word)) - 1), word);
        }

        // The message lies clear of the type badge (beside it or under it) and keeps at least
        // 60 % of the width, also in the row of a long connection name.
        const auto rectOf = [area](int position) {
            QRectF rect;
            QMetaObject::invokeMethod(area, "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
            return rect;
        };
        for (const QString &from : {QStringLiteral("22:55:54.335"), QStringLiteral("22:55:56")}) {
            const int row = int(rendered.indexOf(from));
            QVERIFY2(row >= 0, qPrintable(from));
            const int type = int(rendered.indexOf("MODBUS_RTU_CLIENT", row));
            const int message = int(rendered.indexOf("Modbus reply timeout", row));
            QVERIFY(type > 0 && message > type);
            const QRectF typeEnd = rectOf(type + 16);
            const QRectF messageStart = rectOf(message);
            QVERIFY2(typeEnd.right() < messageStart.left() || typeEnd.bottom() <= messageStart.top(),
                     qPrintable(QStringLiteral("type ends at %1,%2, message starts at %3,%4")
                                    .arg(typeEnd.right()).arg(typeEnd.bottom())
                                    .arg(messageStart.left()).arg(messageStart.top())));
            QVERIFY2(area->width() - messageStart.left() >= 0.6 * area->width(),
                     qPrintable(QStringLiteral("message from %1 of %2").arg(messageStart.left()).arg(area->width())));
        }
        // No character lies past the text area's right edge, also in the rows of a long name
        // and of the long error; the third entry begins within the list.
        // (A position's rectangle is the cursor's there: the end of what stands before it.)
        const qreal right = area->width() - area->property("rightPadding").toReal();
        for (int position = 0; position <= rendered.size(); ++position)
            QVERIFY2(rectOf(position).left() <= right + 0.5,
                     qPrintable(QStringLiteral("\"%1\" ends at %2 of %3").arg(rendered.mid(position - 12, 12))
                                    .arg(rectOf(position).left()).arg(right)));
        const int third = int(rendered.indexOf("22:55:54.337"));
        QVERIFY(third > 0);
        QVERIFY2(rectOf(third).top() < list->height(),
                 qPrintable(QStringLiteral("third entry at %1 of %2").arg(rectOf(third).top()).arg(list->height())));
        // The long error shows its beginning and how much was left out, in a row that leaves
        // the list most of its height.
        QVERIFY(rendered.contains("ERROR: relation does not exist"));
        QVERIFY(!rendered.contains(sqlError));
        const int rest = int(rendered.indexOf(QRegularExpression("\\(\\d+ more characters\\)")));
        QVERIFY2(rest > 0, "no count of the rest");
        const qreal errorHeight = rectOf(rest).bottom() - rectOf(int(rendered.indexOf("ERROR: relation"))).top();
        // (The smallest viewer's list is only a few lines high.)
        QVERIFY2(errorHeight <= (smallest ? 0.65 : 0.3) * list->height(),
                 qPrintable(QStringLiteral("%1 of %2").arg(errorHeight).arg(list->height())));
        if (!qEnvironmentVariableIsEmpty("QF_UI_SCREENSHOT_DIR")) {
            list->setProperty("contentY", list->property("contentHeight").toReal() - list->height());
            QTest::qWait(400);
            QVERIFY(logs->screen()->grabWindow(0).toImage().save(
                QDir(qEnvironmentVariable("QF_UI_SCREENSHOT_DIR"))
                    .filePath(QStringLiteral("log_viewer_end_%1x%2_%3x%4.png").arg(size.width()).arg(size.height())
                                  .arg(logsSize.width()).arg(logsSize.height()))));
        }
        logs->close();
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
