/*
 * Drives a ViewModel built over a fresh ProtocolModel and, by default, a FakeUserPrompts that
 * records the boxes, save dialogs, tray messages and opened folders asked of it, so each test
 * checks what the user would have seen. Connections go both into the view model's protocol manager
 * and into the model, and status changes are injected by emitting the manager's
 * ProtocolStatusChanged signal directly. Tests cover the tray menu, the quit question, starting
 * and stopping every connection, the route a message takes (box, tray, warning line or dropped),
 * failures told once per outage, failure boxes closed by their connection's return, log
 * consultation and server address clashes. Each test function calls make first, and cleanup
 * deletes the view model before the model after it.
 */
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QtTest>

#include "ConfigFileIo.h"
#include "FakeUserPrompts.h"
#include "MessageCapture.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "ServerAddressClash.h"
#include "TestLogReader.h"
#include "TestProtocol.h"
#include "ViewModel.h"

namespace {
// Item data role that statusOf reads a connection's status text with.
constexpr int kStatusRole = Qt::UserRole + 4;
// Informative text of a failure box when the connection has no usable stored error: none at all,
// or only whitespace, as the statusHandling rows and statusOfUnknownConnection expect.
const QString kGeneric = QStringLiteral("Check the protocol connection settings/driver and try again.");
// Informative text of a loss box; the "lost" row stores an error and still expects this text, so a
// loss does not reuse the stored error.
const QString kLostCause = QStringLiteral("The connection to its peer ended or could not be made.");
} // namespace

class TestViewModel : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    // make creates the model and the view model with new each test; cleanup deletes both and
    // resets the pointers.
    ProtocolModel *model = nullptr;
    // Not owning: make hands the fake to the ViewModel inside a unique_ptr, so it lives exactly as
    // long as viewModel. It stays null when make is called with real_prompts, so such a test must
    // not touch it.
    FakeUserPrompts *prompts = nullptr;
    ViewModel *viewModel = nullptr;

    // mode goes straight to the ViewModel; "cli" gives the headless run, while "" and "gui" give a
    // window, and messagePaths shows "CLI" in capitals is not headless.
    void make(const QString &mode = QString(), bool real_prompts = false)
    {
        model = new ProtocolModel;
        // Left empty with real_prompts, so the ViewModel receives no prompts object and
        // realMessageBoxClosedByConnected sees a real QMessageBox instead.
        std::unique_ptr<UserPrompts> owned;
        if (!real_prompts) {
            auto fake = std::make_unique<FakeUserPrompts>();
            // Taken before the move, because fake is empty once its object has moved into owned.
            prompts = fake.get();
            owned = std::move(fake);
        }
        viewModel = new ViewModel(model, nullptr, mode, std::move(owned));
    }

    // The manager belongs to the view model; connections are created in it and their status
    // signals are emitted from it.
    ProtocolManager *manager() const { return viewModel->protocolManager(); }

    // Creates the connection in the manager and adds its row to the model as Disconnected; both
    // are needed because status checks read the model while settings carries values such as
    // LastConnectionError that the failure messages are expected to show.
    void addConnection(const QString &name, const QVariantMap &settings = {})
    {
        ProtocolData data;
        data.name = name;
        data.type = TestProtocol::kType;
        data.customData = settings;
        manager()->CreateProtocol(name, TestProtocol::kType, data);
        model->addProtocol(name, QString::fromLatin1(TestProtocol::kTypeName), QString(), "Disconnected", {});
    }

    void reportStatus(const QString &name, const QString &status, bool user_requested = false)
    {
        // Emits the manager's own signal as a connection would, so the ViewModel reacts without
        // any real connection attempt; user_requested marks a stop the user asked for.
        Q_EMIT manager()->ProtocolStatusChanged(name, status, user_requested);
    }

    QString statusOf(const QString &name) const
    {
        // Finds the row by the connection's name, then reads its status through kStatusRole.
        return model->data(model->index(model->indexOf(name)), kStatusRole).toString();
    }

    QMenu *trayMenu() const
    {
        // The tray icon is looked up as a child of the view model; with none, the menu pointer is
        // null.
        auto *tray = viewModel->findChild<QSystemTrayIcon *>();
        return tray ? tray->contextMenu() : nullptr;
    }

    // Matches the entry's exact text and returns null when no entry has it.
    QAction *trayAction(const QString &text) const
    {
        const QList<QAction *> actions = trayMenu()->actions();
        for (QAction *action : actions) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }

private Q_SLOTS:
    // XDG_DATA_HOME is set before any view model exists, so what the program stores under its data
    // location, including the log TestLogReader reads, goes to the temporary folder. The test
    // protocol type is registered once, before any connection of TestProtocol::kType is created.
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        TestProtocol::registerType();
    }

    // Runs after every test function and data row; the view model goes first because it was built
    // over the model, and the fake prompts die with it, so only their pointer is cleared.
    void cleanup()
    {
        delete viewModel;
        viewModel = nullptr;
        prompts = nullptr;
        delete model;
        model = nullptr;
    }

    // Separators are written as "-" so the whole menu layout compares as one list.
    void trayIconAndMenu()
    {
        make();
        auto *tray = viewModel->findChild<QSystemTrayIcon *>();
        QVERIFY(tray);
        QCOMPARE(tray->toolTip(), QStringLiteral("Protocol bridge"));
        QVERIFY(!tray->icon().isNull());
        // Visibility follows the platform: the icon is expected shown only where a system tray
        // exists.
        QCOMPARE(tray->isVisible(), QSystemTrayIcon::isSystemTrayAvailable());
        QStringList entries;
        for (const QAction *action : trayMenu()->actions())
            entries.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(entries, (QStringList{"Start", "Stop", "-", "Maximize", "Restore", "Hide", "-", "Quit"}));

        // A resource path that does not load gives a null image of size 0x0, which fails the size
        // check.
        const QImage logo(QStringLiteral(":/images/images/logo.png"));
        QCOMPARE(logo.size(), QSize(256, 256));
    }

    void trayWindowEntries_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QByteArray>("signal");
        QTest::newRow("Quit") << "Quit" << QByteArray(SIGNAL(quitApp()));
        QTest::newRow("Maximize") << "Maximize" << QByteArray(SIGNAL(maximizeWindow()));
        QTest::newRow("Restore") << "Restore" << QByteArray(SIGNAL(restoreWindow()));
        QTest::newRow("Hide") << "Hide" << QByteArray(SIGNAL(minimizeWindow()));
    }

    // Each window entry must emit its own signal and none of the others: the four catch-all spies
    // add up to exactly one.
    void trayWindowEntries()
    {
        QFETCH(QString, entry);
        QFETCH(QByteArray, signal);
        make();
        // The string-based SIGNAL form lets the data table name the signal to watch.
        QSignalSpy wanted(viewModel, signal.constData());
        QSignalSpy all_quit(viewModel, SIGNAL(quitApp()));
        QSignalSpy all_max(viewModel, SIGNAL(maximizeWindow()));
        QSignalSpy all_restore(viewModel, SIGNAL(restoreWindow()));
        QSignalSpy all_hide(viewModel, SIGNAL(minimizeWindow()));
        trayAction(entry)->trigger();
        QCOMPARE(wanted.count(), 1);
        QCOMPARE(all_quit.count() + all_max.count() + all_restore.count() + all_hide.count(), 1);
    }

    // Quitting while the protocol manager holds a connection asks first: Save quits once the
    // export is written, Discard quits, Cancel and a cancelled or failed export keep the
    // program running with every connection.
    void quitAsksToSave_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("quits");
        QTest::newRow("save") << int(QMessageBox::Save) << "file" << true;
        QTest::newRow("save, export cancelled") << int(QMessageBox::Save) << "" << false;
        QTest::newRow("save, export fails") << int(QMessageBox::Save) << "folder" << false;
        QTest::newRow("discard") << int(QMessageBox::Discard) << "" << true;
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << "file" << false;
    }

    void quitAsksToSave()
    {
        QFETCH(int, answer);
        QFETCH(QString, target);
        QFETCH(bool, quits);
        make();
        addConnection("A");
        QTemporaryDir folder;
        const QString file = folder.filePath("saved.txt");
        // Picks the save dialog's result: a file path that can be written, the folder itself so
        // writing fails, or an empty path as if the dialog were cancelled.
        prompts->savePath = target == "file" ? file : target == "folder" ? folder.path() : QString();
        // The fake answers the quit question with this button.
        prompts->answers = {answer};
        QSignalSpy quit(viewModel, &ViewModel::quitApp);
        trayAction("Quit")->trigger();

        // A failed export is told in a second box.
        QCOMPARE(prompts->boxes.size(), target == "folder" && answer == QMessageBox::Save ? 2 : 1);
        // Only a Save whose write fails produces this second box.
        if (prompts->boxes.size() == 2)
            QCOMPARE(prompts->boxes.at(1).text, "Configuration not saved");
        QCOMPARE(prompts->boxes.first().text, "Do you want to save your changes?");
        QCOMPARE(prompts->boxes.first().informativeText,
                 "This action will cause all changes to be lost if not saved now.");
        QCOMPARE(prompts->boxes.first().buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        QCOMPARE(prompts->boxes.first().defaultButton, QMessageBox::Save);
        // The save dialog opens only after a Save answer, whatever its result.
        QCOMPARE(prompts->saveDialogs.size(), answer == QMessageBox::Save ? 1 : 0);
        QCOMPARE(quit.count(), quits ? 1 : 0);
        // The export holds one top-level key per connection, here only A.
        QCOMPARE(QFile::exists(file), answer == QMessageBox::Save && target == "file");
        if (QFile::exists(file))
            QCOMPARE(ConfigFileIo::read(file).object.keys(), QStringList{"A"});
        // Whether the program quits or not, no path removes the connection from the manager or the
        // model.
        QVERIFY(manager()->ProtocolExists("A"));
        QCOMPARE(model->rowCount(), 1);
    }

    // Nothing to lose, or no window to ask in: the quit goes ahead at once.
    void quitWithoutQuestion_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("connection");
        QTest::newRow("no connection") << "" << false;
        QTest::newRow("headless") << "cli" << true;
    }

    void quitWithoutQuestion()
    {
        QFETCH(QString, mode);
        QFETCH(bool, connection);
        // An empty mode with no connection still has a window, yet nothing can be lost, so no
        // question is asked.
        make(mode);
        if (connection)
            addConnection("A");
        QSignalSpy quit(viewModel, &ViewModel::quitApp);
        trayAction("Quit")->trigger();
        QCOMPARE(quit.count(), 1);
        // Works for both rows because make always installs the fake here.
        QVERIFY(prompts->boxes.isEmpty());
    }

    // Works in the headless run too, where the window entries have nobody to act on them.
    void startAndStopEveryConnection_data()
    {
        QTest::addColumn<bool>("viaTray");
        QTest::newRow("tray entries") << true;
        QTest::newRow("view model operations") << false;
    }

    void startAndStopEveryConnection()
    {
        QFETCH(bool, viaTray);
        // Headless, so no box may show for either path.
        make(QStringLiteral("cli"));
        addConnection("A");
        addConnection("B");
        QSignalSpy statuses(manager(), &ProtocolManager::ProtocolStatusChanged);

        // Both operands are void, which the conditional operator allows, so each row picks one
        // path with the same expectations.
        viaTray ? trayAction("Start")->trigger() : viewModel->connectAllProtocols();
        // Polled because a status change may arrive after the call returns; one change is expected
        // per connection.
        QTRY_COMPARE(statuses.count(), 2);
        for (const QList<QVariant> &args : std::as_const(statuses))
            QCOMPARE(args.at(1).toString(), QStringLiteral("Connected"));
        QCOMPARE(statusOf("A"), QStringLiteral("Connected"));
        QCOMPARE(statusOf("B"), QStringLiteral("Connected"));

        statuses.clear();
        viaTray ? trayAction("Stop")->trigger() : viewModel->disconnectAllProtocols();
        QTRY_COMPARE(statuses.count(), 2);
        for (const QList<QVariant> &args : std::as_const(statuses)) {
            QCOMPARE(args.at(1).toString(), QStringLiteral("Disconnected"));
            // The third argument marks the stop as the user's own, which statusHandling shows
            // brings no message.
            QVERIFY(args.at(2).toBool());
        }
        QCOMPARE(statusOf("A"), QStringLiteral("Disconnected"));
        QVERIFY(prompts->boxes.isEmpty());
    }

    // The order of the tests matters: headless first, then a box already showing, then a
    // hidden window; only otherwise the box runs.
    void messagePaths_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("visibility");
        QTest::addColumn<bool>("boxShowing");
        QTest::addColumn<QString>("path");
        QTest::newRow("headless") << "cli" << int(QWindow::Windowed) << false << "warning";
        QTest::newRow("headless, hidden, box showing") << "cli" << int(QWindow::Hidden) << true << "warning";
        QTest::newRow("box showing") << "" << int(QWindow::Windowed) << true << "dropped";
        QTest::newRow("box showing, hidden") << "" << int(QWindow::Hidden) << true << "dropped";
        QTest::newRow("hidden") << "" << int(QWindow::Hidden) << false << "tray";
        QTest::newRow("minimised") << "" << int(QWindow::Minimized) << false << "box";
        QTest::newRow("maximised") << "gui" << int(QWindow::Maximized) << false << "box";
        QTest::newRow("mode in capitals") << "CLI" << int(QWindow::Windowed) << false << "box";
    }

    void messagePaths()
    {
        QFETCH(QString, mode);
        QFETCH(int, visibility);
        QFETCH(bool, boxShowing);
        QFETCH(QString, path);
        make(mode);
        // The window's visibility is handed to the view model directly, as the window would report
        // it.
        viewModel->visibilityChanged(QWindow::Visibility(visibility));
        // Sets the fake's flag as if another box were already open.
        prompts->showing = boxShowing;
        // A box would be answered Yes, so only the box path returns true; the warning, tray and
        // dropped paths all return false.
        prompts->answers = {QMessageBox::Yes};
        // ignoreMessage both silences the warning and fails the test if it is never written, so
        // the headless rows prove the line appears.
        if (path == QLatin1String("warning"))
            QTest::ignoreMessage(QtWarningMsg, "\"Logs: Could not open logs folder.\"");

        const bool confirmed = viewModel->askConfirmation("Logs", "Could not open logs folder.");

        QCOMPARE(confirmed, path == QLatin1String("box"));
        QCOMPARE(prompts->boxes.size(), path == QLatin1String("box") ? 1 : 0);
        QCOMPARE(prompts->trayMessages.size(), path == QLatin1String("tray") ? 1 : 0);
        // The question keeps No as its default button, so dismissing it does not confirm.
        if (path == QLatin1String("box")) {
            const FakeUserPrompts::Box box = prompts->boxes.first();
            QCOMPARE(box.text, QStringLiteral("Logs"));
            QCOMPARE(box.informativeText, QStringLiteral("Could not open logs folder."));
            QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
            QCOMPARE(box.defaultButton, QMessageBox::No);
        }
        if (path == QLatin1String("tray")) {
            const FakeUserPrompts::TrayMessage shown = prompts->trayMessages.first();
            QCOMPARE(shown.title, QStringLiteral("Logs"));
            QCOMPARE(shown.message, QStringLiteral("Could not open logs folder."));
            QCOMPARE(shown.icon, QSystemTrayIcon::Warning);
            QCOMPARE(shown.msecs, 3000);
        }
    }

    // The headless run writes a message as one warning line: its title, which names the
    // connection of a failure, and its text.
    void headlessLine_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("both") << "Logs" << "Could not open logs folder." << "Logs: Could not open logs folder.";
        QTest::newRow("title alone") << "Logs" << "" << "Logs";
        QTest::newRow("text alone") << "" << "Could not open logs folder." << "Could not open logs folder.";
    }
    void headlessLine()
    {
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, line);
        make("cli");
        // Warnings are printed quoted, so the expected line is wrapped in quotes; the rows show ":
        // " joins title and text only when both are non-empty.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("\"%1\"").arg(line)));
        viewModel->showMessage(title, text);
        QVERIFY(prompts->boxes.isEmpty());
    }

    void displayOperations()
    {
        make();
        // Answers are used in order: No for the confirmation, Save for the custom message.
        prompts->answers = {QMessageBox::No, QMessageBox::Save};
        QVERIFY(!viewModel->askConfirmation("Delete?", "All of it"));

        int answer = 0;
        // Reached by name through the meta-object system, so ShowCustomMessage must stay invokable
        // with exactly these argument types.
        QVERIFY(QMetaObject::invokeMethod(viewModel, "ShowCustomMessage", Q_RETURN_ARG(int, answer),
                                          Q_ARG(QString, "Save?"), Q_ARG(QString, ""),
                                          Q_ARG(QMessageBox::StandardButtons, QMessageBox::Save | QMessageBox::Discard),
                                          Q_ARG(QMessageBox::StandardButton, QMessageBox::Save)));
        QCOMPARE(answer, int(QMessageBox::Save));

        viewModel->showMessage("Logs", "Could not delete all logs.");
        // A message emitted by the manager reaches the user the same way as showMessage's.
        Q_EMIT manager()->ShowMessageToUser("Invalid tag link", "Tried to write to an unwriteable register, removing link");

        // Four boxes: the confirmation, the custom message, showMessage's box and the manager's
        // one, each answered by the fake at once.
        QCOMPARE(prompts->boxes.size(), 4);
        QCOMPARE(prompts->boxes.at(1).text, QStringLiteral("Save?"));
        QCOMPARE(prompts->boxes.at(1).informativeText, QString());
        QCOMPARE(prompts->boxes.at(1).buttons, QMessageBox::Save | QMessageBox::Discard);
        for (int i : {2, 3}) {
            QCOMPARE(prompts->boxes.at(i).buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(prompts->boxes.at(i).defaultButton, QMessageBox::Ok);
        }
        QCOMPARE(prompts->boxes.at(3).text, QStringLiteral("Invalid tag link"));
    }

    // A message that comes while the box shows waits and shows once the box is answered;
    // a question cannot wait and answers 0 at once.
    void messageWhileBoxShowingWaits()
    {
        make();
        int inner = -1;
        // whileShowing runs while the first box is open, so both calls arrive during it.
        prompts->whileShowing = [&] {
            viewModel->showMessage("second", "b");
            inner = viewModel->askConfirmation("third", "c");
        };
        viewModel->showMessage("first", "a");
        // The question was answered 0 while the first box showed and never appears as a box of its
        // own.
        QCOMPARE(inner, 0);
        // Polled because the waiting message shows only after the first box returns.
        QTRY_COMPARE(prompts->boxes.size(), 2);
        QCOMPARE(prompts->boxes.first().text, QStringLiteral("first"));
        QCOMPARE(prompts->boxes.last().text, QStringLiteral("second"));
        QCOMPARE(prompts->boxes.last().informativeText, QStringLiteral("b"));
    }

    void statusHandling_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("userRequested");
        QTest::addColumn<QVariant>("storedError");
        QTest::addColumn<QString>("boxTitle"); // "%1" is the connection name; empty: no message
        QTest::addColumn<QString>("boxText");
        QTest::addColumn<QString>("logged");
        const QString failed = QStringLiteral("Protocol %1 failed to connect");
        const QString lost = QStringLiteral("Protocol %1 lost connection");
        // The log service ranks only the bare status "Error" as an error; with its text
        // attached the line is an INFO line.
        QTest::newRow("error with stored text") << "" << "Error" << false << QVariant("  Access denied \n")
                                                << failed << "Access denied" << "[LEVEL=INFO] status=Error: Access denied";
        QTest::newRow("error without stored text") << "" << "Error" << false << QVariant() << failed << kGeneric
                                                   << "[LEVEL=ERROR] status=Error";
        QTest::newRow("error with blank stored text") << "" << "Error" << false << QVariant(" \t ") << failed
                                                      << kGeneric << "[LEVEL=ERROR] status=Error";
        // A loss whose connection logged no cause: the text says what failed all the same.
        QTest::newRow("lost") << "" << "Disconnected" << false << QVariant("Access denied") << lost << kLostCause
                              << "[LEVEL=INFO] status=Disconnected";
        QTest::newRow("stopped by the user") << "" << "Disconnected" << true << QVariant() << "" << ""
                                             << "[LEVEL=INFO] status=Disconnected";
        QTest::newRow("connected") << "" << "Connected" << false << QVariant("Access denied") << "" << ""
                                   << "[LEVEL=INFO] status=Connected";
        QTest::newRow("headless error") << "cli" << "Error" << false << QVariant("Access denied") << failed
                                        << "Access denied" << "[LEVEL=INFO] status=Error: Access denied";
        QTest::newRow("headless lost") << "cli" << "Disconnected" << false << QVariant() << lost << kLostCause
                                       << "[LEVEL=INFO] status=Disconnected";
    }

    void statusHandling()
    {
        QFETCH(QString, mode);
        QFETCH(QString, status);
        QFETCH(bool, userRequested);
        QFETCH(QVariant, storedError);
        QFETCH(QString, boxTitle);
        QFETCH(QString, boxText);
        QFETCH(QString, logged);
        make(mode);
        // The data tag makes each row's connection name unique, so the log line searched for can
        // only come from this row even though the day's log keeps every row's lines.
        const QString name = QStringLiteral("Conn %1").arg(QString::fromLatin1(QTest::currentDataTag()));
        QVariantMap settings;
        if (storedError.isValid())
            settings.insert("LastConnectionError", storedError);
        addConnection(name, settings);
        // A second connection must keep its status, proving the change reaches only the named row.
        addConnection("Other");
        const bool headless = mode == QLatin1String("cli");
        // One line that names the connection and says what failed.
        if (headless && !boxTitle.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("\"%1: %2\"").arg(boxTitle.arg(name), boxText)));

        reportStatus(name, status, userRequested);

        QCOMPARE(statusOf(name), status);
        QCOMPARE(statusOf("Other"), QStringLiteral("Disconnected"));
        // Headless rows and rows without a message both show no box; headless failures go to the
        // warning line instead.
        if (boxTitle.isEmpty() || headless) {
            QVERIFY(prompts->boxes.isEmpty());
        } else {
            QCOMPARE(prompts->boxes.size(), 1);
            QCOMPARE(prompts->boxes.first().text, boxTitle.arg(name));
            QCOMPARE(prompts->boxes.first().informativeText, boxText);
            QCOMPARE(prompts->boxes.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        }
        // Expected log format: connection name and type, then the level and the status, with the
        // stored error appended for errors that have one.
        const QString line = QStringLiteral("[protocol name %1] [type=TEST_PROTOCOL] %2\n").arg(name, logged);
        // Polled for up to 10000 ms, since the line may reach the file after reportStatus returns.
        QTRY_VERIFY_WITH_TIMEOUT(TestLogReader::todaysLog().contains(line), 10000);
    }

    // A connection that keeps failing (its attempts go on after the series) tells the user
    // once per outage, in a box or a warning line; its next failure is news after it was
    // up, or after the user's own start or change of it. A failure that comes while another
    // box is open is told once that box is answered.
    //   E "Error"  D lost  U stopped by the user  C "Connected"  T the user toggles it
    //   S Start all  B the failure comes while another box is open
    void failureToldOncePerOutage_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("told");
        // Tracing "EEEEE": the first Error is news and told, and the four after it belong to the
        // same outage, so one box.
        QTest::newRow("attempts that keep failing") << "" << "EEEEE" << 1;
        QTest::newRow("lost, then failed attempts") << "" << "DDEDE" << 1;
        QTest::newRow("up between two outages") << "" << "EECEE" << 2;
        QTest::newRow("the user's stop is no failure") << "" << "UEE" << 1;
        QTest::newRow("the user toggles it") << "" << "EETEE" << 2;
        QTest::newRow("start all") << "" << "EESEE" << 2;
        QTest::newRow("while another box is open") << "" << "BEE" << 1;
        QTest::newRow("while another box is open, then up") << "" << "BCEE" << 1;
        // Tracing "EEDEECE": the first E is told; E, D, E and E continue that outage; C ends it,
        // so the last E is told again, giving 2 warning lines.
        QTest::newRow("headless") << "cli" << "EEDEECE" << 2;
    }

    void failureToldOncePerOutage()
    {
        QFETCH(QString, mode);
        QFETCH(QString, steps);
        QFETCH(int, told);
        make(mode);
        const QString name = QStringLiteral("Pump");
        // The stored error text is what marks this connection's failure warnings when they are
        // counted below.
        addConnection(name, {{"LastConnectionError", "Connection refused"}});
        // The user's starts fail too: every attempt of the outage does.
        static_cast<TestProtocol *>(manager()->Protocol(name).get())->autoConnect = false;
        // Captures warning lines, so the headless rows can count the failures that were told.
        MessageCapture::install();
        for (const QChar step : steps) {
            switch (step.toLatin1()) {
            case 'E': reportStatus(name, "Error"); break;
            case 'D': reportStatus(name, "Disconnected"); break;
            case 'U': reportStatus(name, "Disconnected", true); break;
            case 'C': reportStatus(name, "Connected"); break;
            // T goes through the view model as the user's own change of this connection.
            case 'T': viewModel->changeProtocolStatus(name); break;
            case 'S': viewModel->connectAllProtocols(); break;
            case 'B':
                // The Error is reported from inside the other box, so it has to wait until that
                // box is answered.
                prompts->whileShowing = [&] { reportStatus(name, "Error"); };
                viewModel->showMessage("Another question", "b");
                break;
            }
        }
        MessageCapture::uninstall();
        // Keeps only lines holding the stored error, which are this connection's failure warnings.
        const QStringList warned = MessageCapture::messages().filter(QStringLiteral("Connection refused"));
        if (mode == QLatin1String("cli")) {
            QCOMPARE(warned.size(), told);
        } else {
            // Boxes opened by B steps come first and are not failures; for "BEE" there are two
            // boxes, minus one, leaving one told.
            const int others = steps.count(QLatin1Char('B'));
            QTRY_COMPARE(prompts->boxes.size() - others, told);
            for (const auto &box : std::as_const(prompts->boxes).mid(others))
                QVERIFY2(box.text.startsWith(QStringLiteral("Protocol Pump")), qPrintable(box.text));
        }
    }

    // A connection the manager does not hold: the list and the log have nothing to update,
    // and the failure message falls back to the generic text.
    void statusOfUnknownConnection()
    {
        make();
        // The manager holds no such connection, yet the failure is still told.
        reportStatus("Ghost", "Error");
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, QStringLiteral("Protocol Ghost failed to connect"));
        QCOMPARE(prompts->boxes.first().informativeText, kGeneric);
    }

    // A "Connected" closes the open box only when the box tells of that connection's own
    // failure or loss; any other box (another connection's failure, a question, a message)
    // waits for the user's answer. Once the box is gone, a later "Connected" closes nothing.
    void connectedClosesOnlyItsOwnFailure_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("connected");
        QTest::addColumn<int>("closes");
        QTest::newRow("own failure") << "Error" << "A" << 1;
        QTest::newRow("own loss") << "Disconnected" << "A" << 1;
        QTest::newRow("another's failure") << "Error" << "B" << 0;
        QTest::newRow("question") << "question" << "A" << 0;
        QTest::newRow("message") << "message" << "A" << 0;
    }

    void connectedClosesOnlyItsOwnFailure()
    {
        QFETCH(QString, opener);
        QFETCH(QString, connected);
        QFETCH(int, closes);
        make();
        addConnection("A", {{"LastConnectionError", "refused"}});
        addConnection("B");
        // Yes answers the question, so askConfirmation returns true and the QVERIFY holds.
        prompts->answers = {QMessageBox::Yes};
        // Connected is reported from inside the box, while it is open.
        prompts->whileShowing = [&] { reportStatus(connected, "Connected"); };
        if (opener == QLatin1String("question"))
            QVERIFY(viewModel->askConfirmation("Delete report", "Delete the report \"A_rep\"?"));
        else if (opener == QLatin1String("message"))
            viewModel->showMessage("Port already used", "The server connection \"B\" already listens.");
        else
            reportStatus("A", opener);
        // Whether closed or answered, exactly one box was shown.
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->closes, closes);
        // The status reaches the model whether or not the box was closed.
        QCOMPARE(statusOf(connected), QStringLiteral("Connected"));

        // Reported once no box is open: the close count must not grow.
        reportStatus("A", "Connected");
        QCOMPARE(prompts->closes, closes);
    }

    // The real message box, run modally, telling a connection's failure is closed by that
    // connection coming back.
    void realMessageBoxClosedByConnected()
    {
        make(QString(), true);
        addConnection("A", {{"LastConnectionError", "Access denied"}});
        addConnection("B");
        QString text;
        QString informative;
        bool forced = false;
        QTimer probe;
        probe.setInterval(10);
        // Polls every 10 ms until the real modal box is visible, records its texts once, and
        // reports A back, which is expected to close it.
        connect(&probe, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            probe.stop();
            text = box->text();
            informative = box->informativeText();
            reportStatus("A", "Connected");
        });
        // After 20 seconds any modal widget still open is closed by hand and forced records it, so
        // a box that never closes fails the test instead of hanging it.
        QTimer::singleShot(20000, this, [&] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                forced = true;
                modal->close();
            }
        });
        probe.start();
        // Returns only after the box it opens is closed, which is why the texts captured by the
        // probe can be checked below.
        reportStatus("A", "Error");
        QVERIFY(!forced);
        QCOMPARE(text, QStringLiteral("Protocol A failed to connect"));
        QCOMPARE(informative, QStringLiteral("Access denied"));
        // No modal widget remains once A is back.
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    void deleteAllLogsAsksNothing()
    {
        make();
        // Deleting every log succeeds without any question.
        QVERIFY(viewModel->deleteAllLogs());
        QVERIFY(prompts->boxes.isEmpty());
    }
    void consultLogs_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("folderOpens");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("realTime");
        QTest::addColumn<QString>("result");
        QTest::newRow("folder opened") << int(QMessageBox::Yes) << true << false << false << "__OPENED_FOLDER__";
        QTest::newRow("folder fails") << int(QMessageBox::Yes) << false << false << false << "__CANCELED__";
        QTest::newRow("question cancelled") << int(QMessageBox::Cancel) << true << false << false << "__CANCELED__";
        QTest::newRow("range cancelled") << int(QMessageBox::No) << true << false << false << "__CANCELED__";
        QTest::newRow("real time") << int(QMessageBox::No) << true << true << true << "__REAL_TIME__";
        QTest::newRow("empty range") << int(QMessageBox::No) << true << true << false << "";
    }
    void consultLogs()
    {
        QFETCH(int, answer);
        QFETCH(bool, folderOpens);
        QFETCH(bool, accepted);
        QFETCH(bool, realTime);
        QFETCH(QString, result);
        make();
        // Yes opens the logs folder, No goes on to ask for a time range, and Cancel ends with
        // "__CANCELED__".
        prompts->answers = {answer};
        prompts->folderOpens = folderOpens;
        prompts->intervalAccepted = accepted;
        prompts->intervalRealTime = realTime;
        // A range long past: nothing was logged then.
        prompts->intervalStart = QDateTime(QDate(2001, 1, 1), QTime(0, 0));
        prompts->intervalEnd = QDateTime(QDate(2001, 1, 1), QTime(1, 0));
        // Tracing "empty range": No leads to the range dialog, accepted and not real time, over a
        // range with no log lines, so the result is an empty string.
        QCOMPARE(viewModel->consultLogs(), result);
        QCOMPARE(prompts->boxes.first().text, "Do you desire to open the logs folder in the file system?");
        QCOMPARE(prompts->boxes.first().defaultButton, QMessageBox::Cancel);
        if (answer == QMessageBox::Yes) {
            QVERIFY(QFileInfo(prompts->openedFolders.value(0)).isDir());
            // A folder that fails to open is told in a second box.
            QCOMPARE(prompts->boxes.size(), folderOpens ? 1 : 2);
        }
        // The range dialog opens only after No.
        QCOMPARE(prompts->intervalDialogs, answer == QMessageBox::No ? 1 : 0);
    }

    void consultLogsAsksNothingHeadless()
    {
        make(QStringLiteral("cli"));
        // Headless, nothing is asked and the result is an empty string.
        QCOMPARE(viewModel->consultLogs(), QString());
        QVERIFY(prompts->boxes.isEmpty());
    }

    // Two listening connections clash on the same port of a common address.
    void serverAddressClash_data()
    {
        QTest::addColumn<int>("firstType");
        QTest::addColumn<QString>("firstIp");
        QTest::addColumn<QVariant>("firstPort");
        QTest::addColumn<int>("secondType");
        QTest::addColumn<QString>("secondIp");
        QTest::addColumn<QVariant>("secondPort");
        QTest::addColumn<bool>("clash");
        // One port is a number and the other a string, yet they clash, so ports are compared by
        // value.
        QTest::newRow("same address and port") << 1 << "127.0.0.1" << QVariant(1502) << 1 << "127.0.0.1"
                                               << QVariant("1502") << true;
        QTest::newRow("every address") << 1 << "0.0.0.0" << QVariant(1502) << 1 << "127.0.0.1" << QVariant(1502)
                                       << true;
        QTest::newRow("empty address") << 1 << " " << QVariant(4840) << 11 << "10.0.0.1" << QVariant(4840) << true;
        // Host names clash regardless of letter case.
        QTest::newRow("letter case") << 11 << "LocalHost" << QVariant(4840) << 11 << "localhost"
                                     << QVariant(4840) << true;
        QTest::newRow("other port") << 1 << "127.0.0.1" << QVariant(1502) << 1 << "127.0.0.1" << QVariant(1503)
                                    << false;
        QTest::newRow("other address") << 1 << "127.0.0.1" << QVariant(1502) << 1 << "127.0.0.2"
                                       << QVariant(1502) << false;
        QTest::newRow("a client") << 1 << "127.0.0.1" << QVariant(1502) << 2 << "127.0.0.1" << QVariant(1502)
                                  << false;
        // A port that is not a number never clashes, not even with the same text.
        QTest::newRow("port not a number") << 1 << "127.0.0.1" << QVariant("x") << 1 << "127.0.0.1"
                                           << QVariant("x") << false;
    }

    void serverAddressClash()
    {
        QFETCH(int, firstType);
        QFETCH(QString, firstIp);
        QFETCH(QVariant, firstPort);
        QFETCH(int, secondType);
        QFETCH(QString, secondIp);
        QFETCH(QVariant, secondPort);
        QFETCH(bool, clash);
        ProtocolData first;
        first.name = QStringLiteral("First");
        first.type = ProtocolType(firstType);
        first.customData = {{"Ip", firstIp}, {"Port", firstPort}};
        ProtocolData second;
        second.name = QStringLiteral("Second");
        second.type = ProtocolType(secondType);
        second.customData = {{"Ip", secondIp}, {"Port", secondPort}};
        // The result must not depend on argument order.
        QCOMPARE(ServerAddressClash::clash(first, second), clash);
        QCOMPARE(ServerAddressClash::clash(second, first), clash);
        const QList<ProtocolData> both{first, second};
        // The list holds first itself, so firstClash must skip first's own entry and return second
        // only when they clash.
        const ProtocolData *found = ServerAddressClash::firstClash(first, both);
        QCOMPARE(found ? found->name : QString(), clash ? second.name : QString());
    }
};

// QTEST_MAIN creates the application object the tray menu and the real message box need.
QTEST_MAIN(TestViewModel)
#include "tst_view_model.moc"
