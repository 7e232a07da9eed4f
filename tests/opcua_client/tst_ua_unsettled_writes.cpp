// What a session's end left on its way to an OPC UA server, settled by the node's value in the
// next session: the first value in doubt that the node holds was applied with every value in
// doubt of the node before it; those after the newest it holds, and every value not sent, are
// written again in their order; those between (a value that came back) cannot be told and are
// let go. A node whose value cannot be read lets its values in doubt go.
#include <QtTest>

#include "UaUnsettledWrites.h"

namespace {
// "a=5?" is a value 5 for node a whose answer was lost (in doubt), "a=5" one not applied;
// "a=5.0?" is sent as a Double, the others as Int32.
UaUnsettledWrites::Write parsed(const QString &text)
{
    const qsizetype equals = text.indexOf(u'=');
    UaUnsettledWrites::Write write;
    write.node = text.left(equals);
    write.tag = QStringLiteral("tag-") + write.node;
    write.value = text.mid(equals + 1).remove(u'?');
    write.sentMs = 0;
    write.notApplied = !text.endsWith(u'?');
    if (!write.notApplied) {
        auto sent = std::make_shared<OpcUaVariant>();
        if (write.value.contains(u'.')) {
            const UA_Double number = write.value.toDouble();
            UA_Variant_setScalarCopy(sent->get(), &number, &UA_TYPES[UA_TYPES_DOUBLE]);
        } else {
            const UA_Int32 number = write.value.toInt();
            UA_Variant_setScalarCopy(sent->get(), &number, &UA_TYPES[UA_TYPES_INT32]);
        }
        write.sentValue = std::move(sent);
    }
    return write;
}

QStringList texts(const std::vector<UaUnsettledWrites::Write> &writes)
{
    QStringList list;
    for (const UaUnsettledWrites::Write &write : writes)
        list << write.node + u'=' + write.value + (write.inDoubt() ? QStringLiteral("?") : QString());
    return list;
}
} // namespace

class TestUaUnsettledWrites : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nodeValueSettlesTheValuesInDoubt_data()
    {
        QTest::addColumn<QStringList>("writes"); // in the order they were routed
        QTest::addColumn<int>("holds");          // node a's Int32 value in the next session
        QTest::addColumn<int>("applied");
        QTest::addColumn<QStringList>("again"); // left, to be written again
        QTest::addColumn<QStringList>("untold"); // let go: applied or not, the node cannot tell
        const QStringList none;
        QTest::newRow("none applied") << QStringList{"a=5?", "a=6?"} << 4 << 0 << QStringList{"a=5", "a=6"} << none;
        QTest::newRow("the first applied") << QStringList{"a=5?", "a=6?"} << 5 << 1 << QStringList{"a=6"} << none;
        QTest::newRow("all applied") << QStringList{"a=5?", "a=6?"} << 6 << 2 << QStringList() << none;
        QTest::newRow("values not applied are never applied")
            << QStringList{"a=5?", "a=6", "a=5"} << 5 << 1 << QStringList{"a=6", "a=5"} << none;
        QTest::newRow("a value not applied before one applied")
            << QStringList{"a=4", "a=5?"} << 5 << 1 << QStringList{"a=4"} << none;
        QTest::newRow("another node's stay in doubt")
            << QStringList{"b=5?", "a=5?", "b=7"} << 5 << 1 << QStringList{"b=5?", "b=7"} << none;
        QTest::newRow("the same number of another type") << QStringList{"a=5.0?"} << 5 << 0 << QStringList{"a=5.0"} << none;
        // The server takes them in order, but a value that came back tells only that it got as
        // far as its first: up to its newest, how far it went cannot be told.
        QTest::newRow("a value repeated") << QStringList{"a=5?", "a=6?", "a=5?"} << 5 << 1 << QStringList()
                                          << QStringList{"a=6?", "a=5?"};
        QTest::newRow("a toggle") << QStringList{"a=0?", "a=1?", "a=0?", "a=1?", "a=0?", "a=1?", "a=0?"} << 1 << 2
                                  << QStringList{"a=0"} << QStringList{"a=0?", "a=1?", "a=0?", "a=1?"};
        QTest::newRow("a toggle at a value not in doubt")
            << QStringList{"a=0?", "a=1?", "a=0?"} << 7 << 0 << QStringList{"a=0", "a=1", "a=0"} << none;
    }
    void nodeValueSettlesTheValuesInDoubt()
    {
        QFETCH(QStringList, writes);
        QFETCH(int, holds);
        QFETCH(int, applied);
        QFETCH(QStringList, again);
        QFETCH(QStringList, untold);
        UaUnsettledWrites unsettled;
        for (const QString &write : writes)
            unsettled.add(parsed(write));
        OpcUaVariant value;
        const UA_Int32 number = holds;
        UA_Variant_setScalarCopy(value.get(), &number, &UA_TYPES[UA_TYPES_INT32]);
        std::vector<UaUnsettledWrites::Write> let_go;
        QCOMPARE(unsettled.nodeHolds(QStringLiteral("a"), *value, &let_go), qsizetype(applied));
        QCOMPARE(texts(unsettled.takeAll()), again);
        QCOMPARE(texts(let_go), untold);
        QVERIFY(unsettled.empty());
    }

    void nodesInDoubtAndUnknownNodes()
    {
        UaUnsettledWrites unsettled;
        for (const char *write : {"c=1", "b=2?", "a=3?", "b=4?", "b=5"})
            unsettled.add(parsed(QString::fromLatin1(write)));
        QVERIFY(unsettled.inDoubt());
        QCOMPARE(unsettled.nodesInDoubt(), (QStringList{"b", "a"}));
        QCOMPARE(texts(unsettled.nodeUnknown(QStringLiteral("b"))), (QStringList{"b=2?", "b=4?"}));
        QCOMPARE(unsettled.nodesInDoubt(), QStringList{"a"});
        QCOMPARE(texts(unsettled.nodeUnknown(QStringLiteral("a"))), QStringList{"a=3?"});
        QVERIFY(!unsettled.inDoubt());
        QCOMPARE(texts(unsettled.takeAll()), (QStringList{"c=1", "b=5"}));
    }
};

QTEST_GUILESS_MAIN(TestUaUnsettledWrites)
#include "tst_ua_unsettled_writes.moc"
