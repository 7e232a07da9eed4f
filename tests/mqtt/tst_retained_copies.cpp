// Which retained messages an MQTT client takes as new values: the broker's copy of a topic
// delivered again at a reconnect is not one, whatever the tag took since, nor is a copy with
// the text of a live message the tag took since the copy was last delivered; a copy that
// changed while the client was away is one, and so is a topic's first copy.
#include <QtTest>

#include "RetainedCopies.h"

class TestRetainedCopies : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void retainedCopyIsNewOnlyWhenItChanged_data()
    {
        // steps: "r:text" a retained message of topic t, "l:text" a live message of another
        // client that the tag took, "x:text" a retained message of topic x; taken: for each
        // retained message, whether it is a new value.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<bool>>("taken");
        QTest::newRow("first copy is the starting state") << QStringList{"r:100"} << QList<bool>{true};
        QTest::newRow("the same copy again") << QStringList{"r:100", "r:100"} << QList<bool>{true, false};
        QTest::newRow("the copy changed while away") << QStringList{"r:100", "r:400"} << QList<bool>{true, true};
        QTest::newRow("changed, then delivered again")
            << QStringList{"r:100", "r:400", "r:400"} << QList<bool>{true, true, false};
        QTest::newRow("changed back to an older text")
            << QStringList{"r:100", "r:400", "r:100"} << QList<bool>{true, true, true};
        // Another client's live message, which the broker may keep as its copy.
        QTest::newRow("a live value kept as the copy") << QStringList{"r:100", "l:150", "r:150"}
                                                       << QList<bool>{true, false};
        QTest::newRow("a live value not kept: the older copy")
            << QStringList{"r:100", "l:150", "r:100"} << QList<bool>{true, false};
        QTest::newRow("a live value, no copy at the first connection") << QStringList{"l:150", "r:150"}
                                                                       << QList<bool>{false};
        QTest::newRow("a live value, then a copy of another text")
            << QStringList{"l:150", "r:400"} << QList<bool>{true};
        QTest::newRow("topics apart") << QStringList{"r:100", "x:100", "r:100", "x:200"}
                                      << QList<bool>{true, true, false, true};
        QTest::newRow("empty text is a text") << QStringList{"r:", "r:", "r:0"} << QList<bool>{true, false, true};
        // A device that publishes its state retained while the client listens (forwarded
        // live), then other values live: the copy is the first of them.
        QTest::newRow("retained, then live") << QStringList{"l:300", "l:400", "r:300"} << QList<bool>{false};
        QTest::newRow("retained, then live, after a copy delivered")
            << QStringList{"r:100", "l:300", "l:400", "r:300"} << QList<bool>{true, false};
        QTest::newRow("a text taken live before the copy was last delivered")
            << QStringList{"l:300", "r:400", "l:500", "r:300"} << QList<bool>{true, true};
        QTest::newRow("a text taken live again is kept as the newest")
            << QStringList{"l:1", "l:2", "l:3", "l:4", "l:5", "l:6", "l:7", "l:8", "l:9", "l:10", "l:11", "l:12",
                           "l:13", "l:14", "l:15", "l:16", "l:1", "l:17", "r:1"}
            << QList<bool>{false};
        QTest::newRow("past the texts kept, the oldest goes")
            << QStringList{"l:1", "l:2", "l:3", "l:4", "l:5", "l:6", "l:7", "l:8", "l:9", "l:10", "l:11", "l:12",
                           "l:13", "l:14", "l:15", "l:16", "l:17", "r:1"}
            << QList<bool>{true};
        QTest::newRow("past the texts kept, the next oldest stays")
            << QStringList{"l:1", "l:2", "l:3", "l:4", "l:5", "l:6", "l:7", "l:8", "l:9", "l:10", "l:11", "l:12",
                           "l:13", "l:14", "l:15", "l:16", "l:17", "r:2"}
            << QList<bool>{false};
    }
    void retainedCopyIsNewOnlyWhenItChanged()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, taken);
        RetainedCopies copies;
        QList<bool> seen;
        for (const QString &step : std::as_const(steps)) {
            const QString text = step.mid(2);
            if (step.startsWith("l:"))
                copies.tookLive("t", text);
            else
                seen.append(copies.retainedIsNew(step.startsWith("x:") ? "x" : "t", text));
        }
        QCOMPARE(seen, taken);
    }

    // One entry per topic, forgotten with the settings: the copy is then a starting state.
    void boundedAndForgotten()
    {
        RetainedCopies copies;
        for (int i = 0; i < 3; ++i) {
            copies.retainedIsNew("a", QString::number(i));
            copies.tookLive("b", QString::number(i));
        }
        QCOMPARE(copies.topics(), qsizetype(2));
        copies.clear();
        QCOMPARE(copies.topics(), qsizetype(0));
        QVERIFY(copies.retainedIsNew("a", "2"));
    }
};

QTEST_APPLESS_MAIN(TestRetainedCopies)
#include "tst_retained_copies.moc"
