// Every dialog and popup of the window, opened as a user opens them, on a virtual X display
// with a window manager (the xcb platform): the file dialogs of import, export and the
// script "Browse", every kind of message box, the log range dialog, the combo box lists,
// the tag, script, report and discovery popups. A QML module or type the machine lacks
// shows as a warning or a crash when its dialog opens; either fails the test. The widget
// dialogs are the program's real ones, answered as they come up. The page's buttons and the
// tray's entries for the window are clicked too: where the window comes back from the tray.
// QF_UI_SCREENSHOT_DIR receives a picture of the screen with each dialog open.
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include "OnScreenDialogs.h"
#include "ProgramMessageBox.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "StatusClickGate.h"
#include "QuickWindowFixture.h"
#include "TestSupport.h"
#include "WindowPlacement.h"
#include "X11Desktop.h"
#include "XServerClient.h"

namespace {

const QString kOneLogLine = QStringLiteral("[2026-01-02 10:00:00.000] [protocol name A] [type=APP] [LEVEL=INFO] started");

// The warnings of a QML module or type the machine lacks, or of a plugin that cannot load.
bool isMissingPiece(QtMsgType type, const QString &message)
{
    static const QStringList signs{QStringLiteral("is not installed"), QStringLiteral("is not a type"),
                                   QStringLiteral("unavailable"), QStringLiteral("Cannot load library"),
                                   QStringLiteral("plugin cannot be loaded"), QStringLiteral("module \"")};
    return type != QtDebugMsg
        && std::any_of(signs.cbegin(), signs.cend(), [&](const QString &sign) { return message.contains(sign); });
}

} // namespace

class TestWindowDialogs : public QObject, public OnScreenWindowFixture
{
    Q_OBJECT
    QTemporaryDir dataHome;

    void addModbusServer(const QString &name, const QString &tag)
    {
        viewModel->addNewProtocol("MODBUS_TCP_SERVER", {{"name", name}, {"Ip", "127.0.0.1"},
                                                        {"Port", TestSupport::freeTcpPort()}, {"id", 1},
                                                        {"Holdings", 100}, {"Coils", 10}, {"Discretes", 10},
                                                        {"Inputs", 10}});
        QTRY_VERIFY(model->indexOf(name) >= 0);
        QVERIFY(viewModel->addProtocolTag(name, tag));
        QTRY_COMPARE(viewModel->getProtocolTags(name), QStringList{tag});
    }

    // Opens a combo box's list from the keyboard and closes it again with Escape.
    void openComboList(QQuickItem *combo, const QString &shot)
    {
        QVERIFY(combo);
        auto *list = combo->property("popup").value<QObject *>();
        QVERIFY(list);
        combo->forceActiveFocus();
        QTRY_VERIFY(combo->hasActiveFocus());
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(list->property("opened").toBool());
        shoot(shot);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!list->property("visible").toBool());
    }

    // "Browse" of the script form shows Qt Quick's own file dialog in the window.
    void browseForScript(const QString &shot)
    {
        auto *files = linksDialog()->property("scriptFileDialog").value<QObject *>();
        QVERIFY(files);
        click(visibleItem("scriptBrowseButton"));
        QTRY_VERIFY(files->property("visible").toBool());
        QTest::qWait(300);
        shoot(shot);
        QVERIFY2(recorded().isEmpty(), qPrintable(recorded().join(u'\n')));
        QMetaObject::invokeMethod(files, "reject");
        QTRY_VERIFY(!files->property("visible").toBool());
    }

    static QQuickItem *deleteAllLogsButton(QQuickWindow *logs)
    {
        for (QQuickItem *button : itemsNamed(logs->contentItem(), QString())) {
            if (button->property("text").toString() == QLatin1String("Delete all logs") && button->inherits("QQuickButton"))
                return button;
        }
        return nullptr;
    }

    // The tray menu's entry of that text.
    QAction *trayAction(const QString &text) const
    {
        const QList<QAction *> actions = viewModel->findChild<QSystemTrayIcon *>()->contextMenu()->actions();
        for (QAction *action : actions) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }

    // The window manager's frame around the window on the screen (the X server's word) when
    // the window's inside lies in it where the frame the window manager told puts it; else
    // what is wrong, in problem.
    static QRect framedAsTold(XServerClient &x, const QWindow *shown, QString &problem)
    {
        const QRect frame = x.frameOf(shown->winId());
        const std::optional<QMargins> told = X11Desktop::toldFrame(shown);
        const QRect inside = shown->geometry();
        if (frame.isEmpty() || !told)
            problem = QStringLiteral("not framed yet");
        else if (inside.marginsAdded(*told) != frame)
            problem = QStringLiteral("inside %1,%2 %3x%4 not in its frame %5,%6 %7x%8")
                          .arg(inside.x()).arg(inside.y()).arg(inside.width()).arg(inside.height())
                          .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
        else
            return frame;
        return QRect();
    }

    // Empty when the dialog stands centred on the window as the X server shows them: its frame
    // (framedAsTold) centred on the window's, moved inside the screen where it would stick out,
    // give or take the pixel of an odd difference; else what is wrong.
    QString offCentreOnScreen(XServerClient &x, const QWidget *dialog) const
    {
        QString problem;
        const QRect frame = framedAsTold(x, dialog->windowHandle(), problem);
        const QRect host = framedAsTold(x, window, problem);
        if (!problem.isEmpty())
            return problem;
        const QPoint off =
            frame.topLeft() - WindowPlacement::centredOn(frame.size(), host, window->screen()->availableGeometry());
        if (qAbs(off.x()) > 1 || qAbs(off.y()) > 1)
            return QStringLiteral("frame off by %1,%2").arg(off.x()).arg(off.y());
        return QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        beginOnScreenTests(dataHome, isMissingPiece);
        useProgramFont();
    }
    void cleanupTestCase() { endOnScreenTests(); }
    void init()
    {
        openWindow();
        applyRequestedWindowSize();
    }
    void cleanup() { closeWindow(); }

    // Import, export, the logs question and range, the removal question and the quit
    // questions (tray and close without a tray): the real widget dialogs, each answered.
    void fileDialogsAndMessageBoxes()
    {
        addModbusServer("Left", "L");
        using A = ModalAnswerer;

        answerer->plan = {A::reject()};
        click(item("importButton"));
        answerer->plan = {A::reject()};
        click(visibleItem("exportButton"));
        answerer->plan = {A::button(QMessageBox::No), A::reject()};
        click(visibleItem("logsButton"));
        answerer->plan = {A::button(QMessageBox::No)};
        click(visibleItem("removeButton"));
        click(itemsNamed(item("connectionGrid"), "iconCircle").value(0));
        QSignalSpy quit(engine.get(), &QQmlEngine::quit);
        answerer->plan = {A::button(QMessageBox::Save), A::reject()};
        trayAction("Quit")->trigger();
        prompts->trayAvailable = false;
        answerer->plan = {A::button(QMessageBox::Yes), A::button(QMessageBox::Cancel)};
        window->close();
        QVERIFY(answerer->plan.isEmpty());

        const QString saveQuestion = QStringLiteral("ProgramMessageBox: Do you want to save your changes?");
        QCOMPARE(answerer->seen,
                 (QStringList{"ProgramFileDialog: Open File", "ProgramFileDialog: Save File",
                              "ProgramMessageBox: Do you desire to open the logs folder in the file system?",
                              "LogIntervalDialog: Consult logs during interval", "ProgramMessageBox: Warning",
                              saveQuestion, "ProgramFileDialog: Save File", "ProgramMessageBox: Quit", saveQuestion}));
        QTest::qWait(100);
        QCOMPARE(quit.size(), 0);
        QVERIFY(window->isVisible());
        QVERIFY(viewModel->protocolManager()->ProtocolExists("Left"));
    }

    // An export named without a suffix ("plantcfg") is written as plantcfg.json, and the
    // import's "All Files (*.*)" lists it and a file named without a dot; the file chosen
    // there brings the connection back.
    void exportedBareNameListedByTheImport_data() { addWindowSizeRows(); }

    void exportedBareNameListedByTheImport()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        const QString suffix = u'_' + QString(sizeName(size));
        // The dialogs open in the home folder.
        QTemporaryDir home;
        const QByteArray realHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        const auto restoreHome = qScopeGuard([&] { qputenv("HOME", realHome); });
        QFile notes(home.filePath("notes"));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.close();
        addModbusServer("Left", "L");

        const auto typeName = [](QWidget *dialog, const QString &name) {
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            edit->setFocus();
            edit->clear();
            QTest::keyClicks(edit, name);
            QTest::keyClick(edit, Qt::Key_Return);
        };
        answerer->plan = {[&](QWidget *dialog) {
            shootScreen("export_dialog" + suffix);
            typeName(dialog, "plantcfg");
        }};
        QVERIFY(viewModel->exportConfig());
        QVERIFY(answerer->plan.isEmpty());
        QVERIFY(QFile::exists(home.filePath("plantcfg.json")));
        QVERIFY(!QFile::exists(home.filePath("plantcfg")));

        QStringList listed;
        answerer->plan = {[&](QWidget *dialog) {
                              auto *view = dialog->findChild<QListView *>(QStringLiteral("listView"));
                              QVERIFY(view);
                              const auto names = [view] {
                                  QStringList found;
                                  const QModelIndex root = view->rootIndex();
                                  for (int row = 0; row < view->model()->rowCount(root); ++row)
                                      found << view->model()->index(row, 0, root).data().toString();
                                  return found;
                              };
                              // The folder is read in the background; what it lists is
                              // compared below.
                              if (!QTest::qWaitFor([&] { return names().size() >= 2; }, 5000))
                                  qWarning() << "the import dialog lists only" << names();
                              listed = names();
                              shootScreen("import_dialog" + suffix);
                              typeName(dialog, "plantcfg.json");
                          },
                          ModalAnswerer::button(QMessageBox::Discard)};
        viewModel->importConfig();
        QVERIFY(answerer->plan.isEmpty());
        listed.sort();
        QCOMPARE(listed, (QStringList{"notes", "plantcfg.json"}));
        QTRY_VERIFY(model->indexOf("Left") >= 0);
        QCOMPARE(viewModel->getProtocolTags("Left"), QStringList{"L"});
    }

    // Without a tray, closing the window asks whether to quit or only minimise it: Escape
    // and Return on the question leave the window shown as it was, and nothing quits.
    void quitQuestionLeftByKeyKeepsTheWindow_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QSize>("size");
        for (const QSize &size : windowSizes()) {
            QTest::newRow("Escape, " + sizeName(size)) << int(Qt::Key_Escape) << size;
            QTest::newRow("Return, " + sizeName(size)) << int(Qt::Key_Return) << size;
        }
    }

    void quitQuestionLeftByKeyKeepsTheWindow()
    {
        QFETCH(int, key);
        QFETCH(QSize, size);
        resizeWindow(size);
        addModbusServer("Left", "L");
        prompts->trayAvailable = false;
        QSignalSpy quit(engine.get(), &QQmlEngine::quit);
        const Qt::WindowStates before = window->windowStates();
        answerer->plan = {[&](QWidget *dialog) {
            shootScreen("quit_question_" + sizeName(size));
            QTest::keyClick(dialog, Qt::Key(key));
        }};
        window->close();
        QVERIFY(answerer->plan.isEmpty());
        QCOMPARE(answerer->seen, QStringList{"ProgramMessageBox: Quit"});
        QCOMPARE(quit.size(), 0);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowStates(), before);
        QVERIFY(viewModel->protocolManager()->ProtocolExists("Left"));
        shoot("after_quit_question");
    }

    // The links dialog with its combo lists, the tag form, the tag's and a link's script
    // form, each with the file dialog of "Browse".
    void linksDialogPopups()
    {
        addModbusServer("Left", "L");
        addModbusServer("Right", "R");
        click(visibleItem("linksButton"));
        QTRY_VERIFY(linksDialog() && linksDialog()->property("opened").toBool());
        QCOMPARE(linksDialog()->property("senderTag").toString(), "L");
        openComboList(visibleItem("senderProtocolCombo"), "links_combo_list");

        click(visibleItem("addTagButton"));
        QTRY_VERIFY(visibleItem("tagFormTitle"));
        openComboList(visibleItems(window->contentItem(), "comboBox").value(0), "tag_form_combo_list");
        click(visibleItem("tagFormScriptButton"));
        QTRY_VERIFY(visibleItem("scriptFormTitle"));
        openComboList(visibleItem("scriptReturnTypeCombo"), "script_form_combo_list");
        browseForScript("tag_script_file_dialog");
        click(visibleItem("scriptFormCancelButton"));
        QTRY_VERIFY(!visibleItem("scriptFormTitle"));
        click(visibleItem("tagFormCancelButton"));
        QTRY_VERIFY(!visibleItem("tagFormTitle"));

        QMetaObject::invokeMethod(linksDialog(), "applyControllerState",
                                  Q_ARG(QVariant, viewModel->tagsLinkSelectDestinationProtocol("Right")));
        QTRY_VERIFY(visibleItem("destinationRow_R"));
        click(visibleItems(visibleItem("destinationRow_R"), "linkCheck").value(0));
        QTRY_VERIFY(visibleItems(visibleItem("destinationRow_R"), "scriptButton").value(0)->isEnabled());
        click(visibleItems(visibleItem("destinationRow_R"), "scriptButton").value(0));
        QTRY_VERIFY(visibleItem("scriptFormTitle"));
        browseForScript("link_script_file_dialog");
        click(visibleItem("scriptFormCancelButton"));
        click(visibleItem("linksCancelButton"));
        QTRY_VERIFY(!linksDialog()->property("visible").toBool());
    }

    // The links dialog of an SQL connection, and over it the report dialog with a report
    // "Shift" made and not stored, its detail form open.
    void openReportDialogWithANewReport()
    {
        viewModel->addNewProtocol("SQL_DATABASE", {{"name", "Historian"}, {"DbType", "PostgreSQL"},
                                                   {"Ip", "127.0.0.1"}, {"Port", 9}, {"Database", "plant"},
                                                   {"AiReportsEnabled", true}, {"AiApiKey", "k"},
                                                   {"AiApiUrl", "http://127.0.0.1:9/v1"}});
        QTRY_VERIFY(viewModel->protocolManager()->ProtocolExists("Historian"));
        QVERIFY(viewModel->addProtocolTag("Historian", "flow"));
        QMetaObject::invokeMethod(linksDialog(), "openForProtocol", Q_ARG(QVariant, "Historian"));
        QTRY_VERIFY(visibleItem("configureReportButton"));
        click(visibleItem("configureReportButton"));
        QTRY_VERIFY(visibleItem("aiReportTitle"));
        typeInto(visibleItem("newReportNameField"), "Shift");
        click(visibleItem("addReportButton"));
        QTRY_VERIFY(visibleItem("aiReportDetailForm"));
    }

    // The report dialog of an SQL connection, its list and its detail form's lists.
    void reportDialogPopups()
    {
        openReportDialogWithANewReport();
        openComboList(visibleItem("reportLanguageCombo"), "report_language_list");
        openComboList(visibleItem("frequencyCombo"), "report_frequency_list");
        // The report made is not stored: closing asks first, of the one report.
        QString question;
        answerer->plan = {[&](QWidget *dialog) {
            question = qobject_cast<QMessageBox *>(dialog)->informativeText();
            shootScreen(QStringLiteral("reports_not_saved_question_%1x%2").arg(window->width()).arg(window->height()));
            ModalAnswerer::button(QMessageBox::Yes)(dialog);
        }};
        click(visibleItem("aiReportCancelButton"));
        QTRY_VERIFY(!visibleItem("aiReportTitle"));
        QCOMPARE(answerer->seen.value(0), "ProgramMessageBox: Report not saved");
        QCOMPARE(question, "The report \"Shift\" is not saved. Close and discard it?");
    }

    // Once a box or question over a dialog of the window has closed, the dialog has the focus
    // again, where it had it: Escape pressed on the keyboard closes it. The question of a
    // report not saved, answered Yes, closes the report dialog over the links dialog: the
    // links dialog is the one then. A message over the report dialog, over the links dialog
    // or over the connection wizard leaves the focus in the field that had it (and Escape in
    // the report dialog asks that question).
    void escapeClosesTheDialogUnderAClosedBox_data()
    {
        QTest::addColumn<QString>("under");
        QTest::addColumn<QSize>("size");
        for (const QSize &size : windowSizes()) {
            QTest::newRow("report discarded, " + sizeName(size)) << "report discarded" << size;
            QTest::newRow("message over the report dialog, " + sizeName(size)) << "report" << size;
            QTest::newRow("message over the links dialog, " + sizeName(size)) << "links" << size;
            QTest::newRow("message over the wizard, " + sizeName(size)) << "wizard" << size;
        }
    }

    void escapeClosesTheDialogUnderAClosedBox()
    {
        QFETCH(QString, under);
        QFETCH(QSize, size);
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        resizeWindow(size);
        const QString shot = "box_closed_over_" + QString(under).replace(u' ', u'_');
        // A key goes where the window system's focus is: to the window, once it is back.
        const auto pressKey = [&](xcb_keysym_t key) {
            QTRY_COMPARE(QGuiApplication::focusWindow(), window);
            QTRY_COMPARE(x.focus(), xcb_window_t(window->winId()));
            QVERIFY(x.press(key));
            QVERIFY(x.release(key));
        };
        // A message over the dialog, after which a letter typed goes to the field that had
        // the focus.
        const auto showMessageTypingInto = [&](QQuickItem *field) {
            QVERIFY(field);
            field->forceActiveFocus();
            QTRY_VERIFY(field->hasActiveFocus());
            answerer->plan = {ModalAnswerer::button(QMessageBox::Ok)};
            viewModel->showMessage("Discovery", "Created 1 protocol(s). Skipped 0.");
            QVERIFY(answerer->plan.isEmpty());
            pressKey('q');
            QTRY_VERIFY(field->property("text").toString().contains(u'q'));
        };
        QObject *dialog = nullptr;
        if (under.startsWith(QLatin1String("report"))) {
            openReportDialogWithANewReport();
            dialog = linksDialog();
            answerer->plan = {ModalAnswerer::button(QMessageBox::Yes)};
            if (under == QLatin1String("report")) {
                // The report dialog has the focus again; Escape there asks.
                showMessageTypingInto(visibleItem("reportNameField"));
                answerer->plan = {ModalAnswerer::button(QMessageBox::Yes)};
                pressKey(XServerClient::kEscape);
            } else {
                click(visibleItem("aiReportCancelButton"));
            }
            QTRY_VERIFY(!visibleItem("aiReportTitle"));
            QCOMPARE(answerer->seen.last(), "ProgramMessageBox: Report not saved");
        } else if (under == QLatin1String("links")) {
            addModbusServer("Left", "L");
            click(visibleItem("linksButton"));
            dialog = linksDialog();
            QTRY_VERIFY(dialog->property("opened").toBool());
            showMessageTypingInto(visibleItem("destinationSearch"));
        } else {
            click(item("addButton"));
            dialog = wizard();
            QTRY_VERIFY(dialog && dialog->property("opened").toBool());
            const QVariantMap values{{"name", "Line"}, {"Port", "/dev/ttyS0"}};
            QMetaObject::invokeMethod(dialog, "openForEdit", Q_ARG(QVariant, "Line"), Q_ARG(QVariant, "SERIAL"),
                                      Q_ARG(QVariant, values));
            QTRY_VERIFY(visibleItems(item("field_name"), "textInput").value(0));
            showMessageTypingInto(visibleItems(item("field_name"), "textInput").value(0));
        }
        QVERIFY(answerer->plan.isEmpty());
        QVERIFY(dialog->property("opened").toBool());
        shoot(shot);
        pressKey(XServerClient::kEscape);
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    // Message boxes, the log range dialog and the file dialogs open centred on the main
    // window at its largest and smallest size (inside the screen), as the X server shows them,
    // at their final size, and stay there; a short message on one line in a box wide enough
    // for its title; the same box twice at the same place; the log viewer opens over the main
    // window too. A misplaced dialog leaves a picture of the screen (shootScreenOnFailure).
    void boxesOpenOverTheWindow_data() { addWindowSizeRows(); }

    void boxesOpenOverTheWindow()
    {
        QFETCH(QSize, size);
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        resizeWindow(size);
        // Away from the screen's centre, so that centring on the screen would show.
        window->setFramePosition(QPoint(20, 20));
        QTRY_COMPARE(window->framePosition(), QPoint(20, 20));
        const QString suffix = QStringLiteral("_%1x%2").arg(size.width()).arg(size.height());
        QStringList misplaced;
        // A busy window manager frames and places a new window a while after it shows: the
        // dialog is waited for until it stands centred, and must then stay there.
        const auto placedOverWindow = [&](QWidget *dialog) {
            QString problem;
            const auto centred = [&] {
                problem = offCentreOnScreen(x, dialog);
                // A box stands at its final size: as tall as its contents need at its width.
                const QLayout *contents = qobject_cast<QMessageBox *>(dialog) ? dialog->layout() : nullptr;
                if (problem.isEmpty() && contents && contents->hasHeightForWidth()
                    && dialog->height() != contents->totalHeightForWidth(dialog->width()))
                    problem = QStringLiteral("%1 tall where its contents need %2")
                                  .arg(dialog->height()).arg(contents->totalHeightForWidth(dialog->width()));
                return problem.isEmpty();
            };
            if (QTest::qWaitFor(centred, 30000) && waitUntilStill(dialog, 10, 10000) && centred())
                return;
            misplaced.append(QStringLiteral("%1 (%2 x %3): %4")
                                 .arg(dialog->windowTitle()).arg(dialog->width()).arg(dialog->height()).arg(problem));
            shootScreenOnFailure(QStringLiteral("boxesOpenOverTheWindow_%1_%2").arg(sizeName(size)).arg(misplaced.size()));
        };
        using A = ModalAnswerer;
        int lines = 0;
        int width = 0;
        answerer->plan = {[&](QWidget *dialog) {
            placedOverWindow(dialog);
            const auto *label = dialog->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
            QVERIFY(label);
            // The whole text fits the label's width: one line.
            lines = label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width() ? 1 : 2;
            width = dialog->width();
            // Laid out anew while it shows, the box keeps its size: it is not made narrow and
            // wide again, each a request to the window manager.
            EventCounter resizes([dialog](const QObject *receiver, const QEvent *event) {
                return receiver == dialog && event->type() == QEvent::Resize;
            });
            QEvent layoutRequest(QEvent::LayoutRequest);
            QCoreApplication::sendEvent(dialog, &layoutRequest);
            QCOMPARE(resizes.count, 0);
            QCOMPARE(dialog->width(), width);
            shootScreen("message_box" + QString(suffix));
            A::button(QMessageBox::Ok)(dialog);
        }};
        viewModel->showMessage("Discovery", "Created 1 protocol(s). Skipped 0.");
        QCOMPARE(lines, 1);
        QVERIFY2(width >= 360, qPrintable(QString::number(width)));

        // A long message widens the box further; the short one after it is as narrow again.
        int longWidth = 0;
        answerer->plan = {[&](QWidget *dialog) {
            placedOverWindow(dialog);
            longWidth = dialog->width();
            A::button(QMessageBox::Ok)(dialog);
        }};
        viewModel->showMessage("Discovery", "Created 12 protocol(s) from the devices found on the network. Skipped 3.");
        QVERIFY2(longWidth > width, qPrintable(QStringLiteral("%1 after %2").arg(longWidth).arg(width)));

        // The same box again opens at the same place, once the window manager has placed it.
        QList<QRect> shown;
        const auto recordPlace = [&](QWidget *dialog) {
            placedOverWindow(dialog);
            QCOMPARE(dialog->width(), width);
            shown.append(dialog->geometry());
            A::button(QMessageBox::Ok)(dialog);
        };
        answerer->plan = {recordPlace};
        viewModel->showMessage("Discovery", "Created 2 protocol(s). Skipped 0.");
        answerer->plan = {recordPlace};
        viewModel->showMessage("Discovery", "Created 2 protocol(s). Skipped 0.");
        QCOMPARE(shown.size(), 2);
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced.join(u'\n')));
        QVERIFY2(shown.at(0) == shown.at(1),
                 qPrintable(QStringLiteral("%1,%2 %3x%4 then %5,%6 %7x%8")
                                .arg(shown.at(0).x()).arg(shown.at(0).y()).arg(shown.at(0).width())
                                .arg(shown.at(0).height()).arg(shown.at(1).x()).arg(shown.at(1).y())
                                .arg(shown.at(1).width()).arg(shown.at(1).height())));

        answerer->plan = {[&](QWidget *dialog) {
                              placedOverWindow(dialog);
                              A::button(QMessageBox::No)(dialog);
                          },
                          [&](QWidget *dialog) {
                              placedOverWindow(dialog);
                              shootScreen("log_range_dialog" + QString(suffix));
                              A::reject()(dialog);
                          }};
        QCOMPARE(viewModel->consultLogs(), "__CANCELED__");
        QVERIFY(answerer->plan.isEmpty());

        // The file dialogs (export, import, the save before quitting) lie over the window,
        // no larger than it.
        QRect fileDialog;
        answerer->plan = {[&](QWidget *dialog) {
            placedOverWindow(dialog);
            fileDialog = dialog->geometry();
            shootScreen("file_dialog" + QString(suffix));
            A::reject()(dialog);
        }};
        QVERIFY(!viewModel->exportConfig());
        QVERIFY(answerer->plan.isEmpty());
        // The window manager's frame may add its border around the dialog's inside.
        QVERIFY2(window->frameGeometry().adjusted(-12, -30, 12, 12).contains(fileDialog),
                 qPrintable(QStringLiteral("%1,%2 %3x%4").arg(fileDialog.x()).arg(fileDialog.y())
                                .arg(fileDialog.width()).arg(fileDialog.height())));
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced.join(u'\n')));

        QQuickWindow *logs = logsWindow();
        QVERIFY(logs);
        QMetaObject::invokeMethod(logs, "setLogs", Q_ARG(QVariant, kOneLogLine));
        QTRY_VERIFY(logs->isExposed());
        const QRect available = logs->screen()->availableGeometry();
        const QPoint expected = WindowPlacement::centredOn(logs->size(), window->geometry(), available);
        QTRY_VERIFY2((logs->position() - expected).manhattanLength() <= 30,
                     qPrintable(QStringLiteral("%1,%2 not %3,%4").arg(logs->x()).arg(logs->y())
                                    .arg(expected.x()).arg(expected.y())));
        QTest::qWait(300);
        shootScreen("log_viewer_over_window" + QString(suffix));
        logs->close();
    }

    // The log viewer at its smallest (480x360) over either window size: a click on the
    // table's header (as on any of its text) leaves every character between the list's
    // edges, and the "Delete all logs" question opens centred on the viewer, no wider than it.
    void logViewerAtItsSmallest_data() { addWindowSizeRows(); }

    void logViewerAtItsSmallest()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        QQuickWindow *logs = logsWindow();
        QVERIFY(logs);
        QStringList lines;
        for (int i = 0; i < 6; ++i)
            lines << QStringLiteral("[2026-01-02 22:55:5%1.335] [protocol name Line_%1] [type=MODBUS_RTU_CLIENT] "
                                    "[LEVEL=ERROR] Modbus reply timeout while polling holding registers")
                         .arg(i);
        QMetaObject::invokeMethod(logs, "setLogs", Q_ARG(QVariant, lines.join(u'\n')));
        QTRY_VERIFY(logs->isExposed());
        // In use, as a person's first click into it makes it.
        logs->requestActivate();
        QTRY_COMPARE(QGuiApplication::focusWindow(), logs);
        QQuickItem *area = itemsNamed(logs->contentItem(), "logText").value(0);
        QVERIFY(area);
        auto *list = qobject_cast<QQuickItem *>(area->parent()->parent());
        QVERIFY(list && list->inherits("QQuickFlickable"));
        // The table is laid out anew for the new width.
        QSignalSpy relaid(area, SIGNAL(textChanged()));
        logs->resize(logs->minimumSize());
        QTRY_COMPARE(logs->size(), QSize(480, 360));
        QTRY_VERIFY(!relaid.isEmpty());
        QVERIFY(waitForFrame());
        const QString rendered = [area] {
            QString text;
            QMetaObject::invokeMethod(area, "getText", Q_RETURN_ARG(QString, text), Q_ARG(int, 0),
                                      Q_ARG(int, area->property("length").toInt()));
            return text;
        }();
        const auto rectOf = [area](int position) {
            QRectF rect;
            QMetaObject::invokeMethod(area, "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
            return rect;
        };
        // The characters drawn (not the table's frame marks or spaces) that lie partly or
        // wholly past the list's left or right edge as the list shows them now, in the text's
        // own coordinates. (A position's rectangle is the cursor's there: a character ends
        // where the next position begins on its line.)
        const QFontMetricsF lastWidth(area->property("font").value<QFont>());
        const auto pastTheEdges = [&] {
            const qreal left = list->property("contentX").toReal();
            // The text area draws nothing over its right padding.
            const qreal right = left + list->width() - area->property("rightPadding").toReal();
            QStringList past{QStringLiteral("shown from %1 to %2:").arg(left).arg(right)};
            for (int position = 0; position < rendered.size(); ++position) {
                if (rendered.at(position).isSpace() || rendered.at(position).isNonCharacter())
                    continue;
                const QRectF start = rectOf(position);
                const QRectF next = rectOf(position + 1);
                // A line's last character ends by its own width.
                const qreal end = qFuzzyCompare(next.top(), start.top())
                                      ? next.left()
                                      : start.left() + lastWidth.horizontalAdvance(rendered.at(position));
                if (start.left() < left - 0.5 || end > right + 0.5)
                    past << QStringLiteral("\"%1\" from %2 to %3").arg(rendered.at(position)).arg(start.left()).arg(end);
            }
            return past.size() == 1 ? QStringList() : past;
        };
        QVERIFY2(pastTheEdges().isEmpty(), qPrintable(pastTheEdges().join(u' ')));
        // Each header clicked at its first and at its last letter.
        for (const char *header : {"PROTOCOL", "TIMESTAMP", "LEVEL", "PROTOCOL TYPE", "MESSAGE"}) {
            const int at = int(rendered.indexOf(QLatin1String(header)));
            QVERIFY2(at >= 0, header);
            for (const int letter : {at, at + int(qstrlen(header)) - 1}) {
                const QRectF cursor = rectOf(letter);
                const QPointF inArea(cursor.left() + 2, cursor.center().y());
                QTest::mouseClick(logs, Qt::LeftButton, Qt::NoModifier,
                                  area->mapToItem(logs->contentItem(), inArea).toPoint());
                QVERIFY(waitForFrame());
                QVERIFY2(pastTheEdges().isEmpty(), qPrintable(QString(header) + ": " + pastTheEdges().join(u' ')));
            }
        }
        QTest::qWait(300);
        shootScreen("log_viewer_smallest_after_header_click_" + sizeName(size));

        int boxWidth = 0;
        bool overTheViewer = false;
        answerer->plan = {[&](QWidget *dialog) {
            overTheViewer = QTest::qWaitFor([&] { return centredOn(dialog, logs); }, 5000);
            boxWidth = dialog->frameGeometry().width();
            shootScreen("delete_all_logs_question_" + sizeName(size));
            ModalAnswerer::button(QMessageBox::No)(dialog);
        }};
        click(deleteAllLogsButton(logs));
        QTRY_VERIFY(answerer->plan.isEmpty());
        QCOMPARE(answerer->seen.value(0), "ProgramMessageBox: Delete all logs");
        QVERIFY(overTheViewer);
        QVERIFY2(boxWidth <= logs->frameGeometry().width(),
                 qPrintable(QStringLiteral("%1 wide over %2").arg(boxWidth).arg(logs->frameGeometry().width())));
        logs->close();
    }

    // A box shown while the window manager is held (busy elsewhere: it maps the box, fits its
    // frame and carries out the box's moves and resizes only once it is resumed, all at once)
    // ends centred at its final width on the window it speaks for; reported later at a place
    // it was not put (as a busy window manager answers an old request of the box late, at the
    // place of a box opened at its narrow natural width: a tool's move stands for that
    // answer), it is placed again and stays there. A message over the window, and the "Delete
    // all logs" question over the log viewer at its smallest; the window manager is resumed
    // once the box has been shown, widened and placed, and has gone through its layout
    // requests.
    void boxPlacedWhileTheWindowManagerIsHeld_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("overLogViewer");
        for (const QSize &size : windowSizes()) {
            QTest::newRow("message over the window, " + sizeName(size)) << size << false;
            QTest::newRow("question over the log viewer, " + sizeName(size)) << size << true;
        }
    }

    void boxPlacedWhileTheWindowManagerIsHeld()
    {
        QFETCH(QSize, size);
        QFETCH(bool, overLogViewer);
        if (!WindowManagerHold().holding())
            QF_SKIP_PEER("no window manager of the test's own (run through tests/support/x-display.sh)");
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        resizeWindow(size);
        QWindow *host = window;
        QQuickWindow *logs = logsWindow();
        QVERIFY(logs);
        if (overLogViewer) {
            QMetaObject::invokeMethod(logs, "setLogs", Q_ARG(QVariant, kOneLogLine));
            QTRY_VERIFY(logs->isExposed());
            logs->resize(logs->minimumSize());
            QTRY_COMPARE(logs->size(), QSize(480, 360));
            logs->requestActivate();
            QTRY_COMPARE(QGuiApplication::focusWindow(), logs);
            host = logs;
        }

        WindowManagerHold hold;
        hold.resumeOnceABoxHasShown();
        QStringList misplaced;
        int finalWidth = 0;
        answerer->plan = {[&](QWidget *dialog) {
            const auto verifyPlaced = [&](const QString &when) {
                const bool placed = QTest::qWaitFor([&] { return centredOn(dialog, host); }, 10000);
                QVERIFY2(waitUntilStill(dialog, 10, 10000), "the box kept moving");
                if (!placed || !centredOn(dialog, host))
                    misplaced << QStringLiteral("%1: off by %2,%3").arg(when).arg(offCentre(dialog, host).x())
                                     .arg(offCentre(dialog, host).y());
            };
            verifyPlaced("shown");
            QSignalSpy moved(dialog->windowHandle(), &QWindow::xChanged);
            QVERIFY(x.moveWindow(dialog->winId(), dialog->geometry().topLeft() + QPoint(112, 0)));
            QVERIFY(moved.wait(10000));
            verifyPlaced("reported elsewhere");
            finalWidth = dialog->width();
            shootScreen(QStringLiteral("box_window_manager_held_%1_%2")
                            .arg(overLogViewer ? "log_viewer" : "window", sizeName(size)));
            auto *box = qobject_cast<QMessageBox *>(dialog);
            ModalAnswerer::button(box->button(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok)(dialog);
        }};
        if (overLogViewer)
            click(deleteAllLogsButton(logs));
        else
            viewModel->showMessage("Discovery", "Created 1 protocol(s). Skipped 0.");
        QTRY_VERIFY_WITH_TIMEOUT(answerer->plan.isEmpty(), 30000);
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced.join(u'\n')));
        QVERIFY(hold.boxShownSize().width() >= ProgramMessageBox::kMinWidth);
        QCOMPARE(finalWidth, hold.boxShownSize().width());
        if (overLogViewer)
            logs->close();
    }

    // A file dialog (a window of any size) reported at another place with another size, as a
    // late answer to an old request brings them, is placed back centred at the size it was
    // placed at.
    void fileDialogReportedElsewhereAtAnOldSize()
    {
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        resizeWindow(QSize(600, 600));
        QSize placed;
        QSize after;
        answerer->plan = {[&](QWidget *dialog) {
            QTRY_VERIFY_WITH_TIMEOUT(centredOn(dialog, window), 10000);
            QVERIFY(waitUntilStill(dialog, 10, 10000));
            placed = dialog->size();
            QSignalSpy moved(dialog->windowHandle(), &QWindow::xChanged);
            QVERIFY(x.moveAndResizeWindow(dialog->winId(), QRect(dialog->geometry().topLeft() + QPoint(112, 0),
                                                                 placed + QSize(44, 0))));
            QVERIFY(moved.wait(10000));
            QTRY_VERIFY_WITH_TIMEOUT(centredOn(dialog, window), 10000);
            QVERIFY(waitUntilStill(dialog, 10, 10000));
            after = dialog->size();
            ModalAnswerer::reject()(dialog);
        }};
        click(item("importButton"));
        QVERIFY(answerer->plan.isEmpty());
        QCOMPARE(after, placed);
    }

    // A box the user has moved stays where it was put: moved (by the window manager, as when
    // the user drags it by its frame) while a pointer button is held down.
    void boxMovedByTheUserStaysThere()
    {
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        const QPoint dragged(-80, 64);
        QPoint placed;
        QPoint dropped;
        answerer->plan = {[&](QWidget *dialog) {
            QTRY_VERIFY_WITH_TIMEOUT(centredOn(dialog, window), 10000);
            QVERIFY(waitUntilStill(dialog, 10, 10000));
            placed = dialog->geometry().topLeft();
            const QRect frame = x.frameOf(dialog->winId());
            QVERIFY(!frame.isEmpty());
            // Held over the box's text, where a press does nothing.
            const auto *text = dialog->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(text);
            QVERIFY(x.movePointer(text->mapToGlobal(text->rect().center())));
            QVERIFY(x.pressButton(1));
            QVERIFY(x.moveWindow(dialog->winId(), placed + dragged));
            QTRY_COMPARE(x.frameOf(dialog->winId()).topLeft(), frame.topLeft() + dragged);
            QTRY_COMPARE(dialog->geometry().topLeft(), placed + dragged);
            QVERIFY(x.releaseButton(1));
            QVERIFY(waitUntilStill(dialog, 20, 10000));
            dropped = dialog->geometry().topLeft();
            shootScreen("box_moved_by_the_user");
            ModalAnswerer::button(QMessageBox::Ok)(dialog);
        }};
        viewModel->showMessage("Discovery", "Created 1 protocol(s). Skipped 0.");
        QVERIFY(answerer->plan.isEmpty());
        QCOMPARE(dropped, placed + dragged);
    }

    // The tray's "Hide" and then "Restore" bring the window back, windowed, at the size the
    // person gave it (hidden while maximised too: "Restore" leaves the maximised state for
    // that size); the window manager's word on the hidden window and on the way back leave the
    // size alone. A window minimised by the window manager (as when there is no tray) comes
    // back at its size too.
    void hideAndRestoreKeepTheWindowsSize_data()
    {
        QTest::addColumn<bool>("maximised");
        QTest::addColumn<bool>("minimised");
        QTest::newRow("hidden at 900x700") << false << false;
        QTest::newRow("hidden maximised") << true << false;
        QTest::newRow("minimised at 900x700") << false << true;
    }

    void hideAndRestoreKeepTheWindowsSize()
    {
        QFETCH(bool, maximised);
        QFETCH(bool, minimised);
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        resizeWindow(QSize(900, 700));
        if (maximised) {
            window->showMaximized();
            QTRY_COMPARE(window->visibility(), QWindow::Maximized);
        }
        QVERIFY(waitUntilStill(window, 10, 10000));

        if (minimised) {
            QVERIFY(x.minimiseByWindowManager(window->winId()));
            QTRY_COMPARE(window->visibility(), QWindow::Minimized);
        } else {
            Q_EMIT viewModel->minimizeWindow();
            QTRY_VERIFY(!window->isVisible());
            QTRY_VERIFY(x.frameOf(window->winId()).isEmpty());
        }
        Q_EMIT viewModel->restoreWindow();
        QTRY_VERIFY(window->isExposed());
        QTRY_VERIFY(!x.frameOf(window->winId()).isEmpty());
        QTRY_COMPARE(window->visibility(), QWindow::Windowed);
        QVERIFY(waitUntilStill(window, 10, 10000));
        shoot(QStringLiteral("restored_%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_')));
        QCOMPARE(window->size(), QSize(900, 700));
    }

    // The window as the program shows it at start (maximised), closed to the tray or hidden
    // by the tray's "Hide", comes back by the tray's "Restore" windowed and inside the screen
    // with its frame: the window manager's frame lies within the screen's free area, the
    // window's inside in it where the frame the window manager told puts it, and the add
    // button at the bottom right corner within the screen. (Hidden while maximised, it comes
    // back at the size it had before it was maximised: at start the whole free area.)
    void restoredInsideTheScreen_data()
    {
        QTest::addColumn<QString>("hiddenBy");
        QTest::newRow("closed") << "closed";
        QTest::newRow("tray Hide") << "Hide";
    }

    void restoredInsideTheScreen()
    {
        QFETCH(QString, hiddenBy);
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        closeWindow();
        openWindowAsAtStart();
        QTRY_COMPARE(window->visibility(), QWindow::Maximized);
        QTRY_VERIFY(!x.frameOf(window->winId()).isEmpty());
        QVERIFY(waitUntilStill(window, 10, 10000));

        if (hiddenBy == QLatin1String("closed"))
            window->close();
        else
            trayAction(hiddenBy)->trigger();
        QTRY_VERIFY(!window->isVisible());
        QTRY_VERIFY(x.frameOf(window->winId()).isEmpty());
        trayAction("Restore")->trigger();
        QTRY_COMPARE(window->visibility(), QWindow::Windowed);

        const QRect available = window->screen()->availableGeometry();
        QString problem;
        const auto standsInside = [&] {
            problem.clear();
            const QRect frame = framedAsTold(x, window, problem);
            if (problem.isEmpty() && !available.contains(frame))
                problem = QStringLiteral("frame %1,%2 %3x%4 outside %5x%6")
                              .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
                              .arg(available.width()).arg(available.height());
            return problem.isEmpty();
        };
        const bool inside = QTest::qWaitFor(standsInside, 30000) && waitUntilStill(window, 10, 10000) && standsInside();
        if (!inside)
            shootScreenOnFailure("restoredInsideTheScreen_" + hiddenBy);
        QVERIFY2(inside, qPrintable(problem));
        const QRect add = sceneRect(item("addButton")).translated(window->position()).toAlignedRect();
        QVERIFY2(available.contains(add), qPrintable(QStringLiteral("add button at %1,%2").arg(add.x()).arg(add.y())));
        shoot("restored_from_start_" + hiddenBy);

        // The tray's "Maximize" from there.
        trayAction("Maximize")->trigger();
        QTRY_COMPARE(window->visibility(), QWindow::Maximized);
        QVERIFY2(QTest::qWaitFor(standsInside, 30000), qPrintable(problem));
    }

    // The page's start and stop buttons and a click on a connection's name, on screen: the
    // connection (a Modbus TCP server on loopback) listens and stops, its dot green and red.
    void startAndStopClicked()
    {
        addModbusServer("Left", "L");
        // A click on the name just after its status changed would be taken as aimed at the
        // status before (StatusClickGate): time passes only when this test says so.
        qint64 now = 0;
        viewModel->statusClickGate().setClock([&now] { return now; });
        const auto status = [this] {
            return model->data(model->index(model->indexOf("Left")), ProtocolModel::ProtocolStatusRole).toString();
        };
        QQuickItem *dot = itemsNamed(item("connectionGrid"), "statusDot").value(0);
        QVERIFY(dot);
        click(visibleItem("startButton"));
        QTRY_COMPARE_WITH_TIMEOUT(status(), "Connected", 10000);
        QTRY_COMPARE(dot->property("color").value<QColor>(), QColor("green"));
        shoot("started_from_the_page");
        click(visibleItem("stopButton"));
        QTRY_VERIFY_WITH_TIMEOUT(status() != QLatin1String("Connected"), 10000);
        QTRY_COMPARE(dot->property("color").value<QColor>(), QColor("red"));
        now += StatusClickGate::kUnseenMs;
        click(itemsNamed(item("connectionGrid"), "nameText").value(0));
        QTRY_COMPARE_WITH_TIMEOUT(status(), "Connected", 10000);
        click(visibleItem("stopButton"));
        QTRY_VERIFY_WITH_TIMEOUT(status() != QLatin1String("Connected"), 10000);
    }

    // The connection wizard, its discovery results popup and a form's combo list.
    void wizardPopups()
    {
        click(item("addButton"));
        QTRY_VERIFY(wizard() && wizard()->property("opened").toBool());
        Q_EMIT viewModel->protocolDiscoveryResultsReady({});
        QTRY_VERIFY(visibleItem("discoveryNoResults"));
        shoot("discovery_results");
        click(visibleItem("discoveryCloseButton"));
        QTRY_VERIFY(!visibleItem("discoveryNoResults"));
        const QVariantMap values{{"name", "Line"}, {"Port", "/dev/ttyS0"}};
        QMetaObject::invokeMethod(wizard(), "openForEdit", Q_ARG(QVariant, "Line"), Q_ARG(QVariant, "SERIAL"),
                                  Q_ARG(QVariant, values));
        QTRY_VERIFY(itemsNamed(item("field_BaudRate"), "comboBox").value(0));
        openComboList(itemsNamed(item("field_BaudRate"), "comboBox").value(0), "form_combo_list");
        QMetaObject::invokeMethod(wizard(), "close");
    }
};

QTEST_MAIN(TestWindowDialogs)
#include "tst_window_dialogs.moc"
