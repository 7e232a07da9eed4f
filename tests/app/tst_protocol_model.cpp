/*
 * Tests the list model of configured protocols that a view reads through role names: adding,
 * removing, renaming, tagging and replacing rows in bulk, and the signals each change raises. Rows
 * are looked up by name, so several tests cover stale indexes, duplicate names, names that differ
 * only in case, and names that are absent. Stub protocol types are registered once before any test
 * runs.
 */
#include <QSignalSpy>
#include <QtTest>

#include "ProtocolModel.h"
#include "StubProtocolTypes.h"

namespace {
// Qt::UserRole is 256, so these are 257 and 260, matching the role numbers used directly in the
// tests.
constexpr int kNameRole = Qt::UserRole + 1;
constexpr int kStatusRole = Qt::UserRole + 4;

// Reads the name role of one top-level row.
QString nameAt(const ProtocolModel &model, int row)
{
    return model.data(model.index(row), kNameRole).toString();
}
} // namespace

class TestProtocolModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { registerStubProtocolTypes(); }

    void rolesAndInvalidIndexes()
    {
        ProtocolModel model;
        model.addProtocol("A", "MQTT", "qrc:/images/images/mqtt.png", "Connected", {});
        // Roles 257 to 260 are the only ones; role 261 below returns an invalid value.
        QCOMPARE(model.roleNames(), (QHash<int, QByteArray>{{257, "name"}, {258, "type"}, {259, "img"},
                                                          {260, "protocolStatus"}}));
        const QModelIndex row0 = model.index(0);
        QCOMPARE(model.data(row0, 257), QVariant(QStringLiteral("A")));
        QCOMPARE(model.data(row0, 258), QVariant(QStringLiteral("MQTT")));
        QCOMPARE(model.data(row0, 259), QVariant(QStringLiteral("qrc:/images/images/mqtt.png")));
        QCOMPARE(model.data(row0, 260), QVariant(QStringLiteral("Connected")));
        QVERIFY(!model.data(row0, 261).isValid());
        // A valid row as parent has no children: the model is a flat list.
        QCOMPARE(model.rowCount(row0), 0);
        QCOMPARE(model.property("count").toInt(), 1);

        // An index taken while the row existed, used once it is gone (row == row count).
        model.addProtocol("B", "MQTT", "", "Connected", {});
        const QModelIndex row1 = model.index(1);
        QVERIFY(model.removeProtocol("B"));
        // A stale index one past the last row returns an invalid value rather than reading past
        // the end.
        QVERIFY(!model.data(row1, 257).isValid());
    }

    void clearOfEmptyModelSignalsNothing()
    {
        ProtocolModel model;
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy counts(&model, &ProtocolModel::countChanged);
        // Clearing an already empty model raises neither a reset nor a count change.
        model.clear();
        QCOMPARE(model.property("count").toInt(), 0);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(counts.count(), 0);
    }

    // The index is left stale by a removal; the lookup must still reach the moved rows.
    void statusAfterRemovalReachesMovedRow()
    {
        ProtocolModel model;
        for (const QString &name : QStringList{"A", "B", "C"})
            model.addProtocol(name, "T", "", "Disconnected", {});
        QSignalSpy counts(&model, &ProtocolModel::countChanged);
        QVERIFY(model.removeProtocol("A"));
        // One removal raises one count change; removing the same name again finds nothing and
        // returns false.
        QCOMPARE(counts.count(), 1);
        QVERIFY(!model.removeProtocol("A"));

        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QVERIFY(model.setStatus("C", "Connected"));
        QCOMPARE(changed.count(), 1);
        // With "A" removed, "C" has moved from row 2 to row 1, and the signal must name row 1 and
        // only the status role.
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 1);
        QCOMPARE(changed.at(0).at(2).value<QList<int>>(), QList<int>{kStatusRole});
        QCOMPARE(model.data(model.index(1), kStatusRole).toString(), QStringLiteral("Connected"));
        // An absent name returns false and raises no further signal.
        QVERIFY(!model.setStatus("A", "Connected"));
        QCOMPARE(changed.count(), 1);
    }

    void renameAnnouncesOnlyTheName()
    {
        ProtocolModel model;
        model.addProtocol("A", "T", "icon", "Error", {"t"});
        model.addProtocol("X", "T", "icon", "Error", {});
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy counts(&model, &ProtocolModel::countChanged);
        // Renaming keeps the row's tags and status and announces only the name role; the row count
        // does not change.
        QVERIFY(model.renameProtocol("A", "B"));
        QCOMPARE(model.indexOf("A"), -1);
        QCOMPARE(model.indexOf("B"), 0);
        QCOMPARE(model.tags("B"), QStringList{"t"});
        QCOMPARE(model.data(model.index(0), kStatusRole).toString(), QStringLiteral("Error"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(2).value<QList<int>>(), QList<int>{kNameRole});
        QCOMPARE(counts.count(), 0);
        QVERIFY(!model.renameProtocol("A", "C"));
    }

    void setTags_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("stored");
        // Tags are de-duplicated and sorted case-sensitively: "B" and "b" both stay, with the
        // capital first.
        QTest::newRow("duplicates and case") << QStringList{"b", "a", "b", "B"} << QStringList{"B", "a", "b"};
        QTest::newRow("empty") << QStringList{} << QStringList{};
        // Sorting goes by UTF-16 code unit, so "Z" (0x5A) comes before "_" (0x5F), then "z"
        // (0x7A), then "é" (0xE9).
        QTest::newRow("code-unit order") << QStringList{"é", "z", "Z", "_"} << QStringList{"Z", "_", "z", "é"};
    }

    void setTags()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, stored);
        ProtocolModel model;
        model.addProtocol("A", "T", "", "Disconnected", given);
        QCOMPARE(model.tags("A"), stored);
        // Setting {"x"} first shows the second call replaces the tags rather than adding to them.
        model.setTags("A", {"x"});
        model.setTags("A", given);
        QCOMPARE(model.tags("A"), stored);
        // Tagging an absent name stores nothing, and asking for its tags gives an empty list.
        model.setTags("missing", {"x"});
        QCOMPARE(model.tags("missing"), QStringList{});
    }

    void setProtocols_data()
    {
        QTest::addColumn<QVariantMap>("entry");
        QTest::addColumn<QString>("status");
        const QVariantMap plain{{"type", "MQTT"}, {"icon", "qrc:/images/images/mqtt.png"}};
        QVariantMap connected = plain;
        connected.insert("status", "Connected");
        QVariantMap empty_status = plain;
        // An empty status is treated like a missing one and shows as "Disconnected".
        empty_status.insert("status", "");
        QTest::newRow("no status") << plain << "Disconnected";
        QTest::newRow("connected") << connected << "Connected";
        QTest::newRow("empty status") << empty_status << "Disconnected";
    }

    void setProtocols()
    {
        QFETCH(QVariantMap, entry);
        QFETCH(QString, status);
        ProtocolModel model;
        model.addProtocol("Old", "T", "", "Connected", {"t"});
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy counts(&model, &ProtocolModel::countChanged);
        // The old row and its tags go; the rows come out in key order "a", "b", each with no tags.
        model.setProtocols({{"b", entry}, {"a", entry}});
        QCOMPARE(resets.count(), 1);
        QCOMPARE(counts.count(), 3); // the reset, then one per row
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(nameAt(model, 0), QStringLiteral("a"));
        QCOMPARE(nameAt(model, 1), QStringLiteral("b"));
        QCOMPARE(model.data(model.index(0), 258).toString(), QStringLiteral("MQTT"));
        QCOMPARE(model.data(model.index(0), 259).toString(), QStringLiteral("qrc:/images/images/mqtt.png"));
        QCOMPARE(model.data(model.index(0), kStatusRole).toString(), status);
        QCOMPARE(model.tags("a"), QStringList{});
        QCOMPARE(model.indexOf("Old"), -1);
    }

    // An imported connection without an icon of its own shows its type's picture.
    void importedRowWithoutIcon_data()
    {
        QTest::addColumn<QVariantMap>("entry");
        QTest::addColumn<QString>("icon");
        // A missing or empty icon falls back to the icon of the row's type; an icon given by the
        // entry is kept as it is.
        QTest::newRow("no icon") << QVariantMap{{"type", "MQTT"}} << "qrc:/images/images/mqtt.png";
        QTest::newRow("empty icon") << QVariantMap{{"type", "OPC_UA_SERVER"}, {"icon", ""}}
                                    << "qrc:/images/images/opc_ua.png";
        QTest::newRow("an icon of its own") << QVariantMap{{"type", "MQTT"}, {"icon", "qrc:/images/images/serial.png"}}
                                            << "qrc:/images/images/serial.png";
        // An empty type has no icon to fall back on, so the row's icon stays empty.
        QTest::newRow("unknown type") << QVariantMap{{"type", ""}} << "";
    }
    void importedRowWithoutIcon()
    {
        QFETCH(QVariantMap, entry);
        QFETCH(QString, icon);
        ProtocolModel model;
        model.setProtocols({{"c", entry}});
        QCOMPARE(model.data(model.index(0), 259).toString(), icon);
    }

    void namesAreCaseSensitiveAndDuplicatesShadow()
    {
        ProtocolModel model;
        model.addProtocol("a", "T", "", "Disconnected", {});
        model.addProtocol("A", "T", "", "Disconnected", {});
        QCOMPARE(model.indexOf("a"), 0);
        QCOMPARE(model.indexOf("A"), 1);

        // A second "a" is appended as a third row rather than replacing the first, and the lookup
        // then finds this newest one at row 2.
        model.addProtocol("a", "T2", "", "Connected", {});
        QCOMPARE(model.indexOf("a"), 2);
        // Removing "a" takes the newest row, so the lookup falls back to the first "a", whose type
        // is still "T".
        QVERIFY(model.removeProtocol("a"));
        QCOMPARE(model.indexOf("a"), 0);
        QCOMPARE(model.data(model.index(0), 258).toString(), QStringLiteral("T"));
    }

    void setAllStatuses()
    {
        ProtocolModel model;
        model.addProtocol("A", "T", "", "Error", {});
        // Both rows start in a state other than connected, so each change is announced: two
        // signals for two rows.
        model.addProtocol("B", "T", "", "", {});
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.setAllConnected();
        QCOMPARE(changed.count(), 2);
        QCOMPARE(model.data(model.index(1), kStatusRole).toString(), QStringLiteral("Connected"));
        // Disconnecting all rows likewise sets every status to "Disconnected".
        model.setAllDisconnected();
        QCOMPARE(model.data(model.index(0), kStatusRole).toString(), QStringLiteral("Disconnected"));
    }
};

QTEST_GUILESS_MAIN(TestProtocolModel)
#include "tst_protocol_model.moc"
