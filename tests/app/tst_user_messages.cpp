// Where and when a message shows: what comes while the box shows waits and follows once the
// box is answered, in order, a question does not wait, a connection's failure is told once
// per outage and not at all when the connection is back before its turn (its box closes
// when it is back while it shows), notifications of a hidden window follow one another,
// the headless run writes each at once, and a message past the bound is logged; then the
// same rule over seeded random interleavings of failures, returns, messages and answers.
#include <QEventLoop>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QtTest>

#include "FakeUserPrompts.h"
#include "LogManager.h"
#include "MessageCapture.h"
#include "TestLogReader.h"
#include "UserMessages.h"

namespace {

// A box that runs its own event loop until the test answers it or the program closes it,
// as the real modal box does.
class LoopPrompts : public FakeUserPrompts
{
public:
    int runMessageBox(const QString &text, const QString &informative_text, QMessageBox::StandardButtons buttons,
                      QMessageBox::StandardButton default_button) override
    {
        if (showing)
            overlapping = true;
        boxes.append({text, informative_text, buttons, default_button});
        if (onShow)
            onShow(text);
        showing = true;
        QEventLoop loop;
        running = &loop;
        loop.exec();
        running = nullptr;
        showing = false;
        return std::exchange(answer, int(QMessageBox::Ok));
    }
    void closeMessageBox() override
    {
        ++closes;
        if (running)
            running->quit();
    }
    // Answers the box with the button.
    void press(int button)
    {
        answer = button;
        if (running)
            running->quit();
    }

    bool overlapping = false;
    std::function<void(const QString &)> onShow;

private:
    QEventLoop *running = nullptr;
    int answer = QMessageBox::Ok;
};

QString lost(const QString &name)
{
    return QStringLiteral("Protocol %1 lost connection").arg(name);
}

} // namespace

class TestUserMessages : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    std::unique_ptr<LoopPrompts> prompts;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<UserMessages> messages;

    void make(bool headless = false)
    {
        prompts = std::make_unique<LoopPrompts>();
        tray = std::make_unique<QSystemTrayIcon>();
        messages = std::make_unique<UserMessages>(*prompts, *tray, headless);
    }

    // As the view model tells a connection's failure.
    void fail(const QString &name)
    {
        if (messages->failureIsNews(name))
            messages->tellFailure(name, lost(name), QStringLiteral("refused"));
    }

    // Runs step inside the box that shows next (its event loop), then answers it.
    void whileTheBoxShows(const std::function<void()> &step, int button = QMessageBox::Ok)
    {
        auto *poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this, poll, step, button] {
            if (!prompts->showing)
                return;
            poll->deleteLater();
            poll->stop();
            step();
            prompts->press(button);
        });
        poll->start(0);
    }

    QStringList boxTexts() const
    {
        QStringList texts;
        for (const FakeUserPrompts::Box &box : std::as_const(prompts->boxes))
            texts.append(box.text);
        return texts;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    }

    void cleanupTestCase() { LogManager::instance().flushAndStop(); }

    void cleanup()
    {
        messages.reset();
        tray.reset();
        prompts.reset();
    }

    // What comes while a box shows, each in turn once it is answered: messages and
    // failures in the order they came, a failure of a connection once, a question answered
    // 0 at once and never asked later, a message that already waits not twice.
    void whatComesWhileABoxShows_data()
    {
        QTest::addColumn<QStringList>("during");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("two losses") << QStringList{"lost A", "lost B"} << QStringList{"first", lost("A"), lost("B")};
        QTest::newRow("a loss and a message")
            << QStringList{"message m", "lost A"} << QStringList{"first", "m", lost("A")};
        QTest::newRow("a connection lost twice") << QStringList{"lost A", "lost A"} << QStringList{"first", lost("A")};
        QTest::newRow("a question") << QStringList{"question q", "lost A"} << QStringList{"first", lost("A")};
        QTest::newRow("the same message twice") << QStringList{"message m", "message m"} << QStringList{"first", "m"};
        QTest::newRow("lost, then back") << QStringList{"lost A", "lost B", "up A"} << QStringList{"first", lost("B")};
        QTest::newRow("lost, back, lost again")
            << QStringList{"lost A", "up A", "lost A"} << QStringList{"first", lost("A")};
        QTest::newRow("lost, then changed by the user")
            << QStringList{"lost A", "ended A"} << QStringList{"first"};
        QTest::newRow("lost, then every connection started")
            << QStringList{"lost A", "message m", "ended all"} << QStringList{"first", "m"};
    }

    void whatComesWhileABoxShows()
    {
        QFETCH(QStringList, during);
        make();
        int question = -1;
        whileTheBoxShows([&] {
            for (const QString &step : std::as_const(during)) {
                const QString what = step.section(u' ', 0, 0);
                const QString argument = step.section(u' ', 1);
                if (what == "lost")
                    fail(argument);
                else if (what == "up")
                    messages->connectionUp(argument);
                else if (what == "ended")
                    argument == "all" ? messages->allOutagesEnded() : messages->outageEnded(argument);
                else if (what == "message")
                    messages->show(argument, "text", QMessageBox::Ok, QMessageBox::Ok);
                else
                    question = messages->show(argument, "text", QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            }
        });
        messages->show("first", "text", QMessageBox::Ok, QMessageBox::Ok);
        QFETCH(QStringList, shown);
        // Each box that follows is answered as soon as it shows.
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, this, [&] { prompts->press(QMessageBox::Ok); });
        answerer.start(10);
        QTRY_COMPARE(boxTexts(), shown);
        QTRY_VERIFY(!prompts->showing && messages->waiting().isEmpty());
        QCOMPARE(boxTexts(), shown);
        QCOMPARE(question, during.contains("question q") ? 0 : -1);
        QVERIFY(!prompts->overlapping);
    }

    // The box telling of a connection's failure closes when that connection is up; a box of
    // another connection stays. The next waiting one shows after.
    void boxClosesWhenItsConnectionIsBack()
    {
        make();
        QTimer::singleShot(0, this, [&] {
            fail("B");
            messages->connectionUp("B");
            QVERIFY(prompts->showing);
            messages->connectionUp("A");
        });
        fail("A");
        QCOMPARE(prompts->closes, 1);
        whileTheBoxShows([] {});
        fail("C");
        QCOMPARE(boxTexts(), QStringList({lost("A"), lost("C")}));
        QCOMPARE(prompts->closes, 1);
    }

    // While the window is hidden, a notification shows at a time: the next follows when the
    // first's time is over, and what still waits when the window is shown again comes in the
    // box. A question is not asked then.
    void hiddenWindowNotifiesOneAfterAnother()
    {
        make();
        messages->setWindowHidden(true);
        fail("A");
        fail("B");
        fail("C");
        QCOMPARE(messages->show("Quit?", "", QMessageBox::Yes | QMessageBox::No, QMessageBox::No), 0);
        QCOMPARE(prompts->trayMessages.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(prompts->trayMessages.size(), 2, UserMessages::kTrayMessageMs * 3);
        const qint64 apart = prompts->trayMessages.at(1).shownAt - prompts->trayMessages.at(0).shownAt;
        QVERIFY2(apart >= UserMessages::kTrayMessageMs, qPrintable(QString::number(apart)));
        QCOMPARE(prompts->trayMessages.at(0).title, lost("A"));
        QCOMPARE(prompts->trayMessages.at(1).title, lost("B"));
        QCOMPARE(prompts->trayMessages.at(1).msecs, UserMessages::kTrayMessageMs);
        QCOMPARE(prompts->trayMessages.at(1).icon, QSystemTrayIcon::Warning);
        whileTheBoxShows([] {});
        // In the box as soon as the window shows, not once the notification's time is over.
        messages->setWindowHidden(false);
        QCoreApplication::sendPostedEvents(messages.get(), QEvent::MetaCall);
        QCOMPARE(boxTexts(), QStringList{lost("C")});
        QTRY_VERIFY(!prompts->showing);
        QCOMPARE(prompts->trayMessages.size(), 2);
    }

    // The headless run writes every failure and message as its line at once.
    void headlessWritesEachAtOnce()
    {
        make(true);
        MessageCapture::install();
        fail("A");
        fail("B");
        fail("A");
        messages->show("Logs", "Could not open logs folder.", QMessageBox::Ok, QMessageBox::Ok);
        MessageCapture::uninstall();
        QCOMPARE(MessageCapture::messages().filter("lost connection"),
                 QStringList({"\"" + lost("A") + ": refused\"", "\"" + lost("B") + ": refused\""}));
        QCOMPARE(MessageCapture::messages().filter("Logs").size(), 1);
        QVERIFY(prompts->boxes.isEmpty());
    }

    // Past the bound, a message is dropped and the event log says so with the count.
    void droppedMessagesAreLogged()
    {
        make();
        whileTheBoxShows([&] {
            for (int i = 0; i <= WaitingMessages::kMostOthers + 1; ++i)
                messages->show(QStringLiteral("Message %1").arg(i), "text", QMessageBox::Ok, QMessageBox::Ok);
            fail("A");
        });
        messages->show("first", "text", QMessageBox::Ok, QMessageBox::Ok);
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, this, [&] { prompts->press(QMessageBox::Ok); });
        answerer.start(5);
        QTRY_VERIFY(!prompts->showing && messages->waiting().isEmpty());
        QCOMPARE(prompts->boxes.size(), 1 + WaitingMessages::kMostOthers + 1);
        QCOMPARE(prompts->boxes.last().text, lost("A"));
        QTRY_VERIFY_WITH_TIMEOUT(
            TestLogReader::todaysLog().contains("User message dropped: too many waiting (code=MESSAGES_DROPPED "
                                                "details=dropped=2 title=Message 21)"),
            10000);
    }

    // Seeded interleavings of losses and returns of four connections, the user's own
    // changes, messages and answers, some inside the box's own loop: boxes never overlap;
    // every outage is told at most once, in a box shown while it lasted, and exactly once
    // when it has not ended by the end; every message shows once, in the order it came.
    void randomInterleavings()
    {
        const QStringList names{"A", "B", "C", "D"};
        for (quint32 seed = 1; seed <= 60; ++seed) {
            const auto tellSeed = qScopeGuard([seed] {
                if (QTest::currentTestFailed())
                    qWarning("failed with seed %u", seed);
            });
            make();
            QRandomGenerator random(seed);
            // The outages each connection has had, and whether the last is still on.
            QHash<QString, int> outages;
            QHash<QString, bool> down;
            // Per connection and outage, the boxes shown while it lasted.
            QHash<QString, QList<int>> toldIn;
            QStringList sent;
            int steps = 0;
            QEventLoop run;
            int still = 0;
            // Each step is a timer of its own, set off before the step runs: a step that opens
            // the box runs the box's loop, where the next steps go on.
            std::function<void()> tick;
            prompts->onShow = [&](const QString &text) {
                for (const QString &name : names) {
                    if (text == lost(name)) {
                        QVERIFY2(down.value(name), qPrintable(text + " shown while it is up"));
                        toldIn[name].append(outages.value(name));
                    }
                }
            };
            tick = [&] {
                if (steps++ < 120) {
                    QTimer::singleShot(0, this, tick);
                    const QString name = names.at(random.bounded(names.size()));
                    switch (random.bounded(8)) {
                    case 0:
                    case 1:
                        if (!down.value(name)) {
                            down[name] = true;
                            ++outages[name];
                        }
                        fail(name);
                        break;
                    case 2:
                        down[name] = false;
                        messages->connectionUp(name);
                        break;
                    case 3:
                        // The user starts or changes it: a new outage once it fails again.
                        down[name] = false;
                        messages->outageEnded(name);
                        break;
                    case 4:
                        sent.append(QStringLiteral("message %1").arg(steps));
                        messages->show(sent.last(), "text", QMessageBox::Ok, QMessageBox::Ok);
                        break;
                    default:
                        prompts->press(QMessageBox::Ok);
                        break;
                    }
                    return;
                }
                // Then every box is answered until nothing waits.
                prompts->press(QMessageBox::Ok);
                still = !prompts->showing && messages->waiting().isEmpty() ? still + 1 : 0;
                if (still > 3)
                    run.quit();
                else
                    QTimer::singleShot(0, this, tick);
            };
            QTimer::singleShot(0, this, tick);
            run.exec();
            QVERIFY(!prompts->overlapping);
            for (const QString &name : names) {
                const QList<int> told = toldIn.value(name);
                for (int outage = 1; outage <= outages.value(name); ++outage) {
                    const qsizetype times = told.count(outage);
                    QVERIFY2(times <= 1, qPrintable(QStringLiteral("%1's outage %2 told %3 times")
                                                        .arg(name).arg(outage).arg(times)));
                    if (outage == outages.value(name) && down.value(name))
                        QVERIFY2(times == 1, qPrintable(QStringLiteral("%1's last outage not told").arg(name)));
                }
            }
            QStringList messagesShown = boxTexts();
            messagesShown.removeIf([](const QString &text) { return !text.startsWith("message"); });
            QCOMPARE(messagesShown, sent);
            cleanup();
        }
    }
};

QTEST_MAIN(TestUserMessages)
#include "tst_user_messages.moc"
