// What the window tells the user, with the program's real message boxes on a virtual X
// display with a window manager and real Modbus servers and clients: a box closes only by
// the user's answer (a connection coming back closes only the box of its own failure), the
// port warning names where the other server listens, a server that loses its port at
// "Start all" says so in a box, a second running copy's RTU server shows its failure and
// cause, renaming an RTU server tells which RTU clients still open its old port, and a box
// ends centred on the window by its own frame when the window manager tells it late, and a
// box answered from outside the program (a key pressed or sent by a tool, the window
// manager's close or minimise) leaves the next box and the quit question to show, a key a
// tool left down answers each later box with one press of it and keeps no form from
// opening, connections lost together or while another box or question shows are each told
// (in turn, or as notifications of the hidden window), and a box follows the window when it
// is resized or moved.
// QF_UI_SCREENSHOT_DIR receives a picture of the screen with each box open.
#include <QLockFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include "ModbusVirtualPortPair.h"
#include "MosquittoBroker.h"
#include "OnScreenDialogs.h"
#include "ProtocolManager.h"
#include "QuickWindowFixture.h"
#include "TestSupport.h"
#include "XServerClient.h"

namespace {

const QVariantMap kSerial{{"BaudRate", 115200}, {"DataBits", 8}, {"Parity", 0}, {"StopBits", 1}};

// Qt's warning of a modal dialog run again inside its own run.
bool isRecursiveRun(QtMsgType, const QString &message)
{
    return message.contains(QLatin1String("Recursive call detected"));
}

// One message box as it was on screen.
struct Shown
{
    QString text;
    QString informative;
    bool answered = false;
};

} // namespace

class TestWindowMessages : public QObject, public OnScreenWindowFixture
{
    Q_OBJECT
    QTemporaryDir dataHome;
    // The RTU servers' ports live here, away from every other program on the machine.
    QTemporaryDir runtime;

    QString statusOf(const QString &name) const
    {
        return model->data(model->index(model->indexOf(name)), ProtocolModel::ProtocolStatusRole).toString();
    }

    ProtocolData dataOf(const QString &name) const
    {
        return TestSupport::await(viewModel->protocolManager()->Protocol(name)->GetProperties());
    }

    static QVariantMap tcpServer(const QString &name, const QString &ip, quint16 port, int holdings = 10)
    {
        return {{"name", name}, {"Ip", ip}, {"Port", port}, {"id", 1}, {"Holdings", holdings},
                {"Coils", 10}, {"Discretes", 10}, {"Inputs", 10}};
    }

    void addTcpServer(const QString &name, const QString &ip, quint16 port)
    {
        viewModel->addNewProtocol("MODBUS_TCP_SERVER", tcpServer(name, ip, port));
        QTRY_VERIFY(model->indexOf(name) >= 0);
    }

    void startAndWait(const QString &name)
    {
        viewModel->changeProtocolStatus(name);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(name), QStringLiteral("Connected"), 10000);
    }

    // Real peers that go away together: a mosquitto broker with an MQTT connection "Broker"
    // and a TCP server with a raw TCP socket connection "Socket", both connected.
    struct Peers
    {
        std::unique_ptr<MosquittoBroker> broker;
        QTcpServer socketPeer;
        QTcpSocket *accepted = nullptr;
    };

    void connectToPeers(Peers &peers)
    {
        peers.broker = std::make_unique<MosquittoBroker>(TestSupport::freeTcpPort());
        QVERIFY2(peers.broker->start(), "mosquitto did not start");
        QVERIFY(peers.socketPeer.listen(QHostAddress::LocalHost, 0));
        viewModel->addNewProtocol("MQTT", {{"name", "Broker"}, {"Ip", "127.0.0.1"}, {"Port", peers.broker->port()}});
        viewModel->addNewProtocol("SOCKET_TCP_IP",
                                  {{"name", "Socket"}, {"Ip", "127.0.0.1"}, {"Port", peers.socketPeer.serverPort()}});
        QTRY_VERIFY(model->indexOf("Broker") >= 0 && model->indexOf("Socket") >= 0);
        startAndWait("Broker");
        startAndWait("Socket");
        QTRY_VERIFY(peers.socketPeer.hasPendingConnections());
        peers.accepted = peers.socketPeer.nextPendingConnection();
    }

    // Both peers go away at once.
    static void stopPeers(Peers &peers)
    {
        peers.broker->kill();
        peers.accepted->abort();
        peers.socketPeer.close();
    }

    // The texts of the lost-connection boxes shown so far, sorted.
    static QStringList lossesShown(const QStringList &seen)
    {
        QStringList losses = seen.filter(QStringLiteral(" lost connection"));
        losses.sort();
        return losses;
    }

    // An answer that records the box and presses button.
    static ModalAnswerer::Answer record(Shown &shown, QMessageBox::StandardButton button, const QString &shot)
    {
        return [&shown, button, shot](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            QVERIFY(box);
            shown = {box->text(), box->informativeText(), true};
            shootScreen(shot);
            ModalAnswerer::button(button)(dialog);
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        beginOnScreenTests(dataHome, isRecursiveRun);
    }

    void cleanupTestCase() { endOnScreenTests(); }
    void init() { openWindow(); }

    void cleanup()
    {
        viewModel->disconnectAllProtocols();
        closeWindow();
    }

    // A box stays open while a connection comes back, until the user answers it; only the
    // box telling of that very connection's failure closes by itself when it is back.
    void boxClosesOnlyByItsAnswer_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("closesItself");
        QTest::newRow("question") << "question" << false;
        QTest::newRow("another connection's failure") << "Ghost" << false;
        QTest::newRow("its own failure") << "Srv" << true;
    }

    void boxClosesOnlyByItsAnswer()
    {
        QFETCH(QString, opener);
        QFETCH(bool, closesItself);
        addTcpServer("Srv", "127.0.0.1", TestSupport::freeTcpPort());
        bool shownAfterReconnect = false;
        bool closedByItself = false;
        answerer->plan = {[&](QWidget *dialog) {
            // The server comes back while the box shows; its status has been handled once
            // the list shows it.
            viewModel->changeProtocolStatus("Srv");
            QTRY_COMPARE_WITH_TIMEOUT(statusOf("Srv"), QStringLiteral("Connected"), 10000);
            if (closesItself) {
                closedByItself = !dialog->isVisible();
                return;
            }
            shownAfterReconnect = dialog->isVisible();
            shootScreen("box_after_reconnect_" + opener);
            auto *box = qobject_cast<QMessageBox *>(dialog);
            ModalAnswerer::button(box->button(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok)(dialog);
        }};
        if (opener == QLatin1String("question"))
            QVERIFY(viewModel->askConfirmation("Delete report", "Delete the report \"A_rep\"? This cannot be undone."));
        else
            Q_EMIT viewModel->protocolManager()->ProtocolStatusChanged(opener, "Error", false);
        QVERIFY(answerer->plan.isEmpty());
        QCOMPARE(closedByItself, closesItself);
        QCOMPARE(shownAfterReconnect, !closesItself);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    // The warning names where the other server listens; given while a running server is
    // edited, it stays through that server's restart until answered.
    void portWarningNamesTheOtherServer()
    {
        const quint16 port = TestSupport::freeTcpPort();
        addTcpServer("First", "127.0.0.1", port);
        startAndWait("First");
        Shown warning;
        answerer->plan = {record(warning, QMessageBox::Ok, "port_warning")};
        addTcpServer("Second", "0.0.0.0", port);
        QVERIFY(warning.answered);
        QCOMPARE(warning.text, "Port already used");
        QCOMPARE(warning.informative, QStringLiteral("The server connection \"First\" already listens on port %1 of "
                                                     "127.0.0.1. Only the one started first can run: give one of "
                                                     "them another port or address.")
                                          .arg(port));

        QSignalSpy statuses(viewModel->protocolManager(), &ProtocolManager::ProtocolStatusChanged);
        const auto connectedCount = [&statuses] {
            return std::count_if(statuses.cbegin(), statuses.cend(), [](const QList<QVariant> &args) {
                return args.at(0) == "First" && args.at(1) == "Connected";
            });
        };
        bool shownAfterRestart = false;
        warning = {};
        answerer->plan = {[&](QWidget *dialog) {
            QTRY_VERIFY_WITH_TIMEOUT(connectedCount() >= 1, 10000);
            QTRY_COMPARE(statusOf("First"), QStringLiteral("Connected"));
            shownAfterRestart = dialog->isVisible();
            record(warning, QMessageBox::Ok, "port_warning_after_restart")(dialog);
        }};
        viewModel->updateProtocol("First", "MODBUS_TCP_SERVER", tcpServer("First", "127.0.0.1", port, 20));
        QTRY_VERIFY(warning.answered);
        QVERIFY(shownAfterRestart);
        QCOMPARE(warning.informative, QStringLiteral("The server connection \"Second\" already listens on port %1 of "
                                                     "0.0.0.0. Only the one started first can run: give one of "
                                                     "them another port or address.")
                                          .arg(port));
    }

    // Two servers on one port, both started at once: the one that cannot listen says so in
    // a box with its cause, and the list does not show it running.
    void startAllShowsTheLosingServer()
    {
        const quint16 port = TestSupport::freeTcpPort();
        addTcpServer("First", "127.0.0.1", port);
        Shown warning;
        answerer->plan = {record(warning, QMessageBox::Ok, "start_all_warning")};
        addTcpServer("Second", "127.0.0.1", port);
        QVERIFY(warning.answered);

        Shown failure;
        answerer->plan = {[&](QWidget *dialog) {
            // The winner's "Connected" comes while the box shows.
            QTRY_VERIFY_WITH_TIMEOUT(statusOf("First") == "Connected" || statusOf("Second") == "Connected", 10000);
            QVERIFY(dialog->isVisible());
            record(failure, QMessageBox::Ok, "start_all_failure")(dialog);
        }};
        viewModel->connectAllProtocols();
        QTRY_VERIFY_WITH_TIMEOUT(failure.answered, 15000);
        const QString loser = statusOf("First") == "Connected" ? "Second" : "First";
        QVERIFY(statusOf(loser) != "Connected");
        QVERIFY2(failure.text.startsWith("Protocol " + loser + " "), qPrintable(failure.text));
        QVERIFY2(failure.informative.contains("already in use"), qPrintable(failure.informative));
    }

    // Another running copy of the program holds the RTU server's name, and with it the
    // server's port: the server is shown failed with that cause, and its form shows the
    // port's fixed path (never a private one).
    void secondCopyRtuServerShownFailed()
    {
        QVariantMap server = kSerial;
        server.insert({{"name", "Line"}, {"Holdings", 10}, {"Coils", 0}, {"Discretes", 0}, {"Inputs", 0}});
        ProtocolData first_copy_data;
        first_copy_data.name = "Line";
        first_copy_data.customData = server;
        ProtocolManager first_copy;
        first_copy.CreateProtocol("Line", 4, first_copy_data);
        const QString fixed = ModbusVirtualPortPair::fixedPortPath("Line");
        QVERIFY(QFileInfo(fixed).isSymLink());

        viewModel->addNewProtocol("MODBUS_RTU_SERVER", server);
        QTRY_VERIFY(model->indexOf("Line") >= 0);
        Shown failure;
        answerer->plan = {record(failure, QMessageBox::Ok, "rtu_server_second_copy")};
        viewModel->changeProtocolStatus("Line");
        QTRY_VERIFY_WITH_TIMEOUT(failure.answered, 10000);
        QCOMPARE(failure.text, "Protocol Line failed to connect");
        QCOMPARE(failure.informative, fixed + " is in use by another running copy of the program");
        QCOMPARE(statusOf("Line"), "Error");

        QSignalSpy form(viewModel.get(), &ViewModel::protocolFormDataReady);
        viewModel->requestProtocolFormData("Line");
        QVERIFY(form.wait());
        QCOMPARE(form.first().at(2).toMap().value("Port").toString(), fixed);
        QMetaObject::invokeMethod(wizard(), "close");
    }

    // Renaming an RTU server moves its port to the new name's path: the user is told which
    // RTU clients still open the old one, and a client started on it names that path in its
    // failure.
    void rtuServerRenameWarnsItsClients()
    {
        QVariantMap server = kSerial;
        server.insert({{"name", "Line"}, {"Holdings", 10}, {"Coils", 0}, {"Discretes", 0}, {"Inputs", 0}});
        viewModel->addNewProtocol("MODBUS_RTU_SERVER", server);
        QTRY_VERIFY(model->indexOf("Line") >= 0);
        const QString old_port = dataOf("Line").customData.value("Port").toString();
        QCOMPARE(old_port, ModbusVirtualPortPair::fixedPortPath("Line"));
        for (const char *name : {"Meter", "Pump"}) {
            QVariantMap client = kSerial;
            client.insert({{"name", name}, {"Port", old_port}, {"PollingTime", 100}, {"Timeout", 500}, {"Retries", 0}});
            viewModel->addNewProtocol("MODBUS_RTU_CLIENT", client);
            QTRY_VERIFY(model->indexOf(name) >= 0);
        }
        QVariantMap elsewhere = kSerial;
        elsewhere.insert({{"name", "Other"}, {"Port", "/dev/ttyS9"}});
        viewModel->addNewProtocol("MODBUS_RTU_CLIENT", elsewhere);
        QTRY_VERIFY(model->indexOf("Other") >= 0);

        Shown warning;
        answerer->plan = {record(warning, QMessageBox::Ok, "rtu_server_renamed")};
        server.insert("name", "Line2");
        viewModel->updateProtocol("Line", "MODBUS_RTU_SERVER", server);
        QTRY_VERIFY_WITH_TIMEOUT(warning.answered, 10000);
        const QString new_port = ModbusVirtualPortPair::fixedPortPath("Line2");
        QCOMPARE(dataOf("Line2").customData.value("Port").toString(), new_port);
        QCOMPARE(warning.text, "Modbus RTU clients left on the old port");
        QCOMPARE(warning.informative,
                 QStringLiteral("The serial port of \"Line2\" follows its name and is now %1. The Modbus RTU client "
                                "connections \"Meter\", \"Pump\" still open %2, which no longer exists: set their "
                                "serial port to the new path.")
                     .arg(new_port, old_port));

        Shown failure;
        answerer->plan = {[&](QWidget *dialog) {
            // Stopped before the answer: its attempts to reconnect would bring the box again.
            // What it reported before the stop arrives while this box still shows.
            TestSupport::await(viewModel->protocolManager()->Protocol("Meter")->Disconnect());
            QCoreApplication::processEvents();
            record(failure, QMessageBox::Ok, "rtu_client_old_port")(dialog);
        }};
        viewModel->changeProtocolStatus("Meter");
        QTRY_VERIFY_WITH_TIMEOUT(failure.answered, 10000);
        QCOMPARE(failure.text, "Protocol Meter lost connection");
        QVERIFY2(failure.informative.startsWith("Modbus RTU client error: " + old_port + ": "),
                 qPrintable(failure.informative));
    }

    // A box answered from outside the program, 3 ways: a key pressed on the X server's
    // keyboard while the box has the focus (as on-screen keyboards and automation tools press
    // it; such a tool sends the release to the box's window, gone with the box by then, so
    // the key stays down and the server repeats it from then on), a key sent to the box's
    // window as an event, the window manager's close or minimise. The next box shows until
    // it is answered, and so does the quit question when the window is closed, also while
    // the held key's repeats reach them.
    void boxAnsweredFromOutsideLeavesTheNextOnes_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("way");
        QTest::addColumn<QSize>("size");
        const QSize large = windowSizes().first();
        const QSize small = windowSizes().last();
        QTest::newRow("lost connection, Return held") << "lost connection" << "Return held" << large;
        QTest::newRow("lost connection, Return sent") << "lost connection" << "Return sent" << small;
        QTest::newRow("lost connection, closed by the window manager") << "lost connection" << "closed" << large;
        QTest::newRow("consult logs, Escape held") << "consult logs" << "Escape held" << small;
        QTest::newRow("consult logs, Return held") << "consult logs" << "Return held" << large;
        QTest::newRow("quit, Return held") << "quit" << "Return held" << small;
        QTest::newRow("quit, Escape held") << "quit" << "Escape held" << large;
        QTest::newRow("quit, minimised by the window manager") << "quit" << "minimised" << small;
    }

    void boxAnsweredFromOutsideLeavesTheNextOnes()
    {
        QFETCH(QString, opener);
        QFETCH(QString, way);
        QFETCH(QSize, size);
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        resizeWindow(size);
        const QString shot = QStringLiteral("%1_%2_%3").arg(opener, way, QString(sizeName(size))).replace(u' ', u'_');
        // The logs button shows once there is a connection; without a tray the close asks.
        addTcpServer("Srv", "127.0.0.1", TestSupport::freeTcpPort());
        prompts->trayAvailable = false;
        QSignalSpy quit(engine.get(), &QQmlEngine::quit);
        const bool held = way.endsWith(QLatin1String(" held"));
        const xcb_keysym_t sym = way.startsWith(QLatin1String("Escape")) ? XServerClient::kEscape : XServerClient::kReturn;
        // The presses of the key that reach a window of the program, repeats included.
        const int key = sym == XServerClient::kEscape ? Qt::Key_Escape : Qt::Key_Return;
        EventCounter presses([key](const QObject *receiver, const QEvent *event) {
            return event->type() == QEvent::KeyPress && receiver->isWindowType()
                && static_cast<const QKeyEvent *>(event)->key() == key;
        });

        answerer->plan = {[&](QWidget *dialog) {
            shootScreen(shot + "_first");
            const xcb_window_t box = dialog->winId();
            if (way == QLatin1String("minimised")) {
                QSignalSpy states(dialog->windowHandle(), &QWindow::windowStateChanged);
                QVERIFY(x.minimiseByWindowManager(box));
                QTRY_VERIFY(std::any_of(states.cbegin(), states.cend(), [](const QList<QVariant> &state) {
                    return state.at(0).value<Qt::WindowState>() == Qt::WindowMinimized;
                }));
                QTRY_VERIFY(dialog->isVisible() && !dialog->isMinimized() && dialog->windowHandle()->isExposed());
                // For the picture only: the server shows the box's contents a moment after
                // it is exposed again.
                if (!qEnvironmentVariableIsEmpty("QF_UI_SCREENSHOT_DIR"))
                    QTest::qWait(300);
                shootScreen(shot + "_back");
                const bool question = qobject_cast<QMessageBox *>(dialog)->button(QMessageBox::Cancel);
                ModalAnswerer::button(question ? QMessageBox::Cancel : QMessageBox::Ok)(dialog);
                return;
            }
            if (way == QLatin1String("closed")) {
                QVERIFY(x.closeByWindowManager(box));
            } else {
                // A tool presses the key when the box has the keyboard's focus, or sends it
                // to the box; the program takes it for the box once it knows of that focus.
                if (held)
                    QTRY_COMPARE(x.focus(), box);
                QTRY_COMPARE(QGuiApplication::focusWindow(), dialog->windowHandle());
                QVERIFY(held ? x.press(sym) : x.send(box, sym));
            }
            // Answered by what came from outside.
            QTRY_VERIFY(!dialog->isVisible());
        }};
        if (opener == QLatin1String("lost connection")) {
            Q_EMIT viewModel->protocolManager()->ProtocolStatusChanged("Pump", "Disconnected", false);
        } else if (opener == QLatin1String("consult logs")) {
            click(visibleItem("logsButton"));
        } else {
            window->close();
        }
        QVERIFY(answerer->plan.isEmpty());
        QTRY_COMPARE(QApplication::activeModalWidget(), nullptr);

        // Each of the boxes that come next shows until answered, meeting the repeats of a
        // held key on the way.
        const auto answerAfterRepeats = [&](QMessageBox::StandardButton button, const QString &name, bool &shown) {
            return [&, button, name](QWidget *dialog) {
                if (held) {
                    const int before = presses.count;
                    QTRY_VERIFY_WITH_TIMEOUT(presses.count >= before + 3, 10000);
                }
                shown = dialog->isVisible();
                shootScreen(shot + u'_' + name);
                ModalAnswerer::button(button)(dialog);
            };
        };
        bool nextShown = false;
        answerer->plan = {answerAfterRepeats(QMessageBox::Ok, "next_box", nextShown)};
        Q_EMIT viewModel->protocolManager()->ProtocolStatusChanged("Pump2", "Disconnected", false);
        QVERIFY(answerer->plan.isEmpty());
        QVERIFY(nextShown);
        QCOMPARE(answerer->seen.last(), "ProgramMessageBox: Protocol Pump2 lost connection");

        bool quitShown = false;
        answerer->plan = {answerAfterRepeats(QMessageBox::Cancel, "quit_question", quitShown)};
        window->close();
        QVERIFY(answerer->plan.isEmpty());
        QVERIFY(quitShown);
        QCOMPARE(answerer->seen.last(), "ProgramMessageBox: Quit");
        QCOMPARE(quit.size(), 0);
        QVERIFY(window->isVisible());
    }

    // Two connections lost in the same second, their broker and their TCP peer stopped
    // together: a box for each, the second once the first is answered, each with its cause.
    void twoLossesInTheSameSecond_data() { addWindowSizeRows(); }

    void twoLossesInTheSameSecond()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        Peers peers;
        connectToPeers(peers);
        QList<Shown> shown(2);
        answerer->plan = {record(shown[0], QMessageBox::Ok, "two_losses_first_" + sizeName(size)),
                          record(shown[1], QMessageBox::Ok, "two_losses_second_" + sizeName(size))};
        stopPeers(peers);
        QTRY_VERIFY_WITH_TIMEOUT(shown[1].answered, 20000);
        QCOMPARE(lossesShown(answerer->seen),
                 QStringList({"ProgramMessageBox: Protocol Broker lost connection",
                              "ProgramMessageBox: Protocol Socket lost connection"}));
        for (const Shown &box : std::as_const(shown))
            QVERIFY2(!box.informative.isEmpty(), qPrintable(box.text));
        QCOMPARE(statusOf("Broker"), "Disconnected");
        QCOMPARE(statusOf("Socket"), "Disconnected");
    }

    // A connection lost while the "Consult logs" question is open is told once the question
    // is answered.
    void lossWhileTheConsultLogsQuestionShows()
    {
        Peers peers;
        connectToPeers(peers);
        Shown loss;
        answerer->plan = {[&](QWidget *dialog) {
                              QCOMPARE(qobject_cast<QMessageBox *>(dialog)->text(),
                                       "Do you desire to open the logs folder in the file system?");
                              stopPeers(peers);
                              // Both losses are handled while the question shows.
                              QTRY_VERIFY_WITH_TIMEOUT(statusOf("Broker") == "Disconnected"
                                                           && statusOf("Socket") == "Disconnected",
                                                       20000);
                              QVERIFY(dialog->isVisible());
                              ModalAnswerer::button(QMessageBox::Cancel)(dialog);
                          },
                          record(loss, QMessageBox::Ok, "loss_after_question_first"),
                          record(loss, QMessageBox::Ok, "loss_after_question_second")};
        click(visibleItem("logsButton"));
        QTRY_VERIFY_WITH_TIMEOUT(answerer->plan.isEmpty() && loss.answered, 20000);
        QCOMPARE(lossesShown(answerer->seen),
                 QStringList({"ProgramMessageBox: Protocol Broker lost connection",
                              "ProgramMessageBox: Protocol Socket lost connection"}));
    }

    // The window hidden in the tray: each of two losses in the same second is a
    // notification of its own, the second once the first has been on show.
    void twoLossesWhileHidden()
    {
        Peers peers;
        connectToPeers(peers);
        window->hide();
        QTRY_VERIFY(!window->isVisible());
        stopPeers(peers);
        QTRY_COMPARE_WITH_TIMEOUT(prompts->trayMessages.size(), 2, 20000);
        // A notification is on show for its 3 seconds; one shown meanwhile would replace it.
        const qint64 apart = prompts->trayMessages.at(1).shownAt - prompts->trayMessages.at(0).shownAt;
        QVERIFY2(apart >= prompts->trayMessages.at(0).msecs, qPrintable(QStringLiteral("%1 ms apart").arg(apart)));
        QStringList titles{prompts->trayMessages.at(0).title, prompts->trayMessages.at(1).title};
        titles.sort();
        QCOMPARE(titles, QStringList({"Protocol Broker lost connection", "Protocol Socket lost connection"}));
        QVERIFY(prompts->boxes.isEmpty());
        window->show();
    }

    // A key a tool pressed to answer a box and left down (the X server holds it and repeats
    // it): each later box shows through the repeats and is answered by one press of the key,
    // and a click on a connection's icon opens its edit form, which stays through the
    // repeats and closes with one press of Escape.
    void keyLeftDownAnswersEachBoxWithOnePress_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QSize>("size");
        for (const QSize &size : windowSizes()) {
            QTest::newRow("Return, " + sizeName(size)) << "Return" << size;
            QTest::newRow("Escape, " + sizeName(size)) << "Escape" << size;
        }
    }

    void keyLeftDownAnswersEachBoxWithOnePress()
    {
        QFETCH(QString, key);
        QFETCH(QSize, size);
        XServerClient x;
        QVERIFY2(x.usable(), "no X server with the XTEST extension (run through tests/support/x-display.sh)");
        resizeWindow(size);
        addTcpServer("Srv", "127.0.0.1", TestSupport::freeTcpPort());
        const bool escape = key == QLatin1String("Escape");
        const xcb_keysym_t sym = escape ? XServerClient::kEscape : XServerClient::kReturn;
        const int qtKey = escape ? Qt::Key_Escape : Qt::Key_Return;
        // The presses of the key that reach a window of the program, repeats included.
        EventCounter presses([qtKey](const QObject *receiver, const QEvent *event) {
            return event->type() == QEvent::KeyPress && receiver->isWindowType()
                && static_cast<const QKeyEvent *>(event)->key() == qtKey;
        });
        const auto waitForRepeats = [&] {
            const int before = presses.count;
            QTRY_VERIFY_WITH_TIMEOUT(presses.count >= before + 3, 10000);
        };
        const QString shot = QStringLiteral("key_left_down_%1_%2").arg(key, QString(sizeName(size)));

        // The tool's key answers the first box, and stays down.
        answerer->plan = {[&](QWidget *dialog) {
            QTRY_COMPARE(x.focus(), xcb_window_t(dialog->winId()));
            QTRY_COMPARE(QGuiApplication::focusWindow(), dialog->windowHandle());
            QVERIFY(x.press(sym));
            QTRY_VERIFY(!dialog->isVisible());
        }};
        Q_EMIT viewModel->protocolManager()->ProtocolStatusChanged("Pump", "Disconnected", false);
        QVERIFY(answerer->plan.isEmpty());

        // Each next box shows through the repeats; one press answers it.
        int answeredByKey = 0;
        const auto answerWithOnePress = [&](const QString &name, bool repeating) {
            return [&, name, repeating](QWidget *dialog) {
                QTRY_COMPARE(x.focus(), xcb_window_t(dialog->winId()));
                if (repeating)
                    waitForRepeats();
                QVERIFY(dialog->isVisible());
                shootScreen(shot + u'_' + name);
                QVERIFY(x.press(sym));
                QVERIFY(x.release(sym));
                QTRY_VERIFY(!dialog->isVisible());
                ++answeredByKey;
            };
        };
        answerer->plan = {answerWithOnePress("second_box", true)};
        Q_EMIT viewModel->protocolManager()->ProtocolStatusChanged("Pump2", "Disconnected", false);
        QVERIFY(answerer->plan.isEmpty());
        QCOMPARE(answeredByKey, 1);
        QCOMPARE(answerer->seen.last(), "ProgramMessageBox: Protocol Pump2 lost connection");

        // Left down again by the tool's answer to the next box: a click on a connection's icon
        // opens its edit form, which stays through the repeats; one press of Escape closes it.
        answerer->plan = {[&](QWidget *dialog) {
            QTRY_COMPARE(x.focus(), xcb_window_t(dialog->winId()));
            QVERIFY(x.press(sym));
            QTRY_VERIFY(!dialog->isVisible());
        }};
        Q_EMIT viewModel->protocolManager()->ProtocolStatusChanged("Pump3", "Disconnected", false);
        QVERIFY(answerer->plan.isEmpty());
        waitForRepeats();
        click(visibleItems(item("connectionGrid"), "iconCircle").first());
        QTRY_VERIFY(wizard() && wizard()->property("opened").toBool());
        waitForRepeats();
        QVERIFY(wizard()->property("opened").toBool());
        shootScreen(shot + "_form");
        if (escape) {
            QVERIFY(x.press(sym));
            QVERIFY(x.release(sym));
            QTRY_VERIFY(!wizard()->property("visible").toBool());
        } else {
            QMetaObject::invokeMethod(wizard(), "close");
            QTRY_VERIFY(!wizard()->property("visible").toBool());
            QVERIFY(x.release(sym));
        }

        // With the key up, a box is answered by one press as ever.
        answerer->plan = {answerWithOnePress("last_box", false)};
        Q_EMIT viewModel->protocolManager()->ProtocolStatusChanged("Pump4", "Disconnected", false);
        QVERIFY(answerer->plan.isEmpty());
        QCOMPARE(answeredByKey, 2);
    }

    // A box open while the window is resized or moved follows it: centred on the window
    // again, whole inside it.
    void boxFollowsTheWindow_data()
    {
        QTest::addColumn<QSize>("from");
        QTest::addColumn<QSize>("to");
        QTest::newRow("1280x800 to 600x600") << windowSizes().first() << windowSizes().last();
        QTest::newRow("600x600 to 1280x800") << windowSizes().last() << windowSizes().first();
    }

    void boxFollowsTheWindow()
    {
        QFETCH(QSize, from);
        QFETCH(QSize, to);
        resizeWindow(from);
        const QString shot = QStringLiteral("box_follows_%1_to_%2").arg(QString(sizeName(from)), QString(sizeName(to)));
        const auto verifyCentredInside = [&](QWidget *dialog, const QString &when) {
            QVERIFY2(QTest::qWaitFor([&] { return centredOn(dialog, window); }, 10000),
                     qPrintable(QStringLiteral("%1: off by %2,%3").arg(when).arg(offCentre(dialog, window).x())
                                    .arg(offCentre(dialog, window).y())));
            QVERIFY(waitUntilStill(dialog, 10, 10000));
            QVERIFY2(centredOn(dialog, window), qPrintable(when));
            QVERIFY2(window->frameGeometry().contains(dialog->frameGeometry()), qPrintable(when));
        };
        bool answered = false;
        answerer->plan = {[&](QWidget *dialog) {
            verifyCentredInside(dialog, "opened");
            shootScreen(shot + "_before");
            resizeWindow(to);
            verifyCentredInside(dialog, "resized");
            shootScreen(shot + "_after");
            const QRect available = window->screen()->availableGeometry();
            window->setPosition(available.topLeft() + QPoint(40, 30));
            QTRY_COMPARE(window->position(), available.topLeft() + QPoint(40, 30));
            verifyCentredInside(dialog, "moved");
            shootScreen(shot + "_moved");
            answered = true;
            ModalAnswerer::button(QMessageBox::Ok)(dialog);
        }};
        viewModel->showMessage("Discovery", "Created 2 protocol(s). Skipped 0.");
        QVERIFY(answered);
    }

    // Each box ends centred on the window by its own final size and frame when the window
    // manager maps it and tells its frame only after the box is on its way (the window
    // manager held meanwhile): ten times in a row at either window size, for the RTU warning
    // (a long text the box widens for) and a short message. The window manager gives a box
    // (fixed in size, so without a grip) a lower frame than the window.
    void boxesCentredWhenTheFrameComesLate_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("rtu");
        for (const QSize &size : windowSizes()) {
            QTest::newRow("RTU clients left, " + sizeName(size)) << size << true;
            QTest::newRow("discovery message, " + sizeName(size)) << size << false;
        }
    }

    void boxesCentredWhenTheFrameComesLate()
    {
        QFETCH(QSize, size);
        QFETCH(bool, rtu);
        if (!WindowManagerHold().holding())
            QSKIP("no window manager of the test's own (run through tests/support/x-display.sh)");
        resizeWindow(size);
        QVariantMap server = kSerial;
        server.insert({{"name", "Line"}, {"Holdings", 10}, {"Coils", 0}, {"Discretes", 0}, {"Inputs", 0}});
        const auto pointClientsAt = [&](const QString &port) {
            for (const char *name : {"Meter", "Pump"}) {
                QVariantMap client = kSerial;
                client.insert({{"name", name}, {"Port", port}, {"PollingTime", 100}, {"Timeout", 500}, {"Retries", 0}});
                if (model->indexOf(name) < 0)
                    viewModel->addNewProtocol("MODBUS_RTU_CLIENT", client);
                else
                    viewModel->updateProtocol(name, "MODBUS_RTU_CLIENT", client);
            }
            QTRY_COMPARE(dataOf("Meter").customData.value("Port").toString(), port);
            QTRY_COMPARE(dataOf("Pump").customData.value("Port").toString(), port);
        };
        if (rtu) {
            viewModel->addNewProtocol("MODBUS_RTU_SERVER", server);
            QTRY_VERIFY(model->indexOf("Line") >= 0);
            pointClientsAt(dataOf("Line").customData.value("Port").toString());
        }
        QStringList misplaced;
        QString name = "Line";
        for (int round = 0; round < 10; ++round) {
            WindowManagerHold hold;
            hold.resumeOnceABoxHasShown();
            bool answered = false;
            answerer->plan = {[&](QWidget *dialog) {
                // Placed once the window manager's frame is in, and kept there.
                const bool placed = QTest::qWaitFor([&] { return centredOn(dialog, window); }, 5000);
                QVERIFY2(waitUntilStill(dialog, 10, 10000), "the box kept moving");
                if (!placed || !centredOn(dialog, window))
                    misplaced.append(QStringLiteral("round %1: off by %2,%3 with the frame %4,%5,%6,%7")
                                         .arg(round).arg(offCentre(dialog, window).x()).arg(offCentre(dialog, window).y())
                                         .arg(dialog->windowHandle()->frameMargins().left())
                                         .arg(dialog->windowHandle()->frameMargins().top())
                                         .arg(dialog->windowHandle()->frameMargins().right())
                                         .arg(dialog->windowHandle()->frameMargins().bottom()));
                if (round == 0)
                    shootScreen(QStringLiteral("box_frame_late_%1_%2").arg(rtu ? "rtu" : "message", sizeName(size)));
                answered = true;
                ModalAnswerer::button(QMessageBox::Ok)(dialog);
            }};
            if (rtu) {
                const QString renamed = QStringLiteral("Line%1").arg(round);
                server.insert("name", renamed);
                viewModel->updateProtocol(name, "MODBUS_RTU_SERVER", server);
                name = renamed;
            } else {
                viewModel->showMessage("Discovery", QStringLiteral("Created %1 protocol(s). Skipped 0.").arg(round));
            }
            QTRY_VERIFY_WITH_TIMEOUT(answered, 15000);
            // The clients follow, so that the next rename leaves them behind again.
            if (rtu)
                pointClientsAt(dataOf(name).customData.value("Port").toString());
        }
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced.join(u'\n')));
    }
};

QTEST_MAIN(TestWindowMessages)
#include "tst_window_messages.moc"
