/*
 * Tests the loader that reads a protocol type's form schema, a JSON document with a non-empty
 * "fields" array, and returns a map holding "ok" plus either "fields" and "path" or "error".
 * Built-in schemas come from the resource directory kDir. The failure and custom cases write their
 * own files into a temporary directory and pass its path to load instead. The tests cover every
 * built-in schema field by field, the two buffering fields the loader appends when a schema lacks
 * them, how a type name becomes a file name, and the exact error text for each kind of bad input.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "ProtocolFormSchema.h"

namespace {

// Default directory load reads from; the paths it reports are compared against this prefix.
const QString kDir = QStringLiteral(":/user_interface/qml_files/form_configs");

// Collects each field's "key" in order; an element that is not an object converts to an empty map
// and so gives an empty string, which the "element not an object" row expects.
QStringList keysOf(const QVariantList &fields)
{
    QStringList keys;
    for (const QVariant &field : fields)
        keys.append(field.toMap().value(QStringLiteral("key")).toString());
    return keys;
}

// A numeric default may be stored as text or as a JSON number; text is parsed as a double. Any
// other type, such as a bool, leaves ok false and number untouched, so the check fails.
bool isNumberText(const QVariant &value, double *number)
{
    bool ok = false;
    if (value.typeId() == QMetaType::QString)
        *number = value.toString().toDouble(&ok);
    else if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Int
             || value.typeId() == QMetaType::LongLong)
        *number = value.toDouble(&ok);
    return ok;
}

// A combobox option is either a bare value or an object; an object is compared by its "value", or
// by its "label" when it has no "value".
QVariant optionValue(const QVariant &option)
{
    if (option.typeId() != QMetaType::QVariantMap)
        return option;
    const QVariantMap map = option.toMap();
    return map.contains(QStringLiteral("value")) ? map.value(QStringLiteral("value")) : map.value(QStringLiteral("label"));
}

} // namespace

class TestProtocolFormSchema : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

    // QVERIFY here only leaves this helper on failure; the failure is recorded, but the calling
    // test goes on to call load.
    void writeSchema(const QString &name, const QByteArray &text)
    {
        QFile file(dir.filePath(name + QStringLiteral(".json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

private Q_SLOTS:
    // Every file-writing test depends on the temporary directory existing.
    void initTestCase() { QVERIFY(dir.isValid()); }

    // Every type's schema loads; its own fields come first and the two buffering fields
    // close it.
    void everySchemaLoads_data()
    {
        // ownFields counts the fields the schema file defines itself; the loader appends two more.
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("ownFields");
        QTest::addColumn<QString>("firstKey");
        QTest::newRow("MODBUS_TCP_SERVER") << "MODBUS_TCP_SERVER" << 8 << "name";
        QTest::newRow("MODBUS_TCP_CLIENT") << "MODBUS_TCP_CLIENT" << 5 << "name";
        QTest::newRow("MODBUS_RTU_CLIENT") << "MODBUS_RTU_CLIENT" << 8 << "name";
        QTest::newRow("MODBUS_RTU_SERVER") << "MODBUS_RTU_SERVER" << 10 << "name";
        QTest::newRow("MQTT") << "MQTT" << 6 << "name";
        QTest::newRow("SOCKET_TCP_IP") << "SOCKET_TCP_IP" << 3 << "name";
        QTest::newRow("SERIAL") << "SERIAL" << 6 << "name";
        QTest::newRow("OPC_UA_CLIENT") << "OPC_UA_CLIENT" << 11 << "name";
        QTest::newRow("REST_API_CLIENT") << "REST_API_CLIENT" << 8 << "name";
        // The SQL schema opens with its AI switch rather than "name", so "name" is only required
        // to be present somewhere.
        QTest::newRow("SQL_DATABASE") << "SQL_DATABASE" << 13 << "AiReportsEnabled";
        QTest::newRow("OPC_UA_SERVER") << "OPC_UA_SERVER" << 5 << "name";
    }

    void everySchemaLoads()
    {
        QFETCH(QString, type);
        QFETCH(int, ownFields);
        QFETCH(QString, firstKey);
        const QVariantMap result = ProtocolFormSchema::load(type);
        QVERIFY2(result.value("ok").toBool(), qPrintable(result.value("error").toString()));
        // QVariantMap keys come back sorted, so this also proves a successful load carries no
        // "error" entry.
        QCOMPARE(result.keys(), (QStringList{"fields", "ok", "path"}));
        // The file name is the lower-cased type, for example "MQTT" read from kDir + "/mqtt.json".
        QCOMPARE(result.value("path").toString(), kDir + "/" + type.toLower() + ".json");

        const QVariantList fields = result.value("fields").toList();
        QCOMPARE(fields.size(), ownFields + 2);
        const QStringList keys = keysOf(fields);
        QCOMPARE(keys.first(), firstKey);
        QVERIFY(keys.contains("name"));
        // The two appended fields must be the last two, right after the schema's own fields.
        QCOMPARE(keys.mid(ownFields), (QStringList{"BufferWhileDisconnected", "BufferWhileDisconnectedSize"}));
        // Keys must be unique: the set collapses duplicates, so a repeated key makes it smaller
        // than the list.
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());

        const QStringList types{"text", "number", "combobox", "switch"};
        for (const QVariant &item : fields) {
            const QVariantMap field = item.toMap();
            const QString key = field.value("key").toString();
            const QString kind = field.value("type").toString();
            QVERIFY2(!key.isEmpty(), qPrintable(type));
            QVERIFY2(types.contains(kind), qPrintable(key + ": " + kind));
            if (field.contains("required"))
                QCOMPARE(field.value("required").typeId(), QMetaType::Bool);
            // A condition must name a key that exists in the same form, or the form could never
            // satisfy it.
            for (const char *condition : {"visibleWhen", "requiredWhen"}) {
                if (field.contains(condition))
                    QVERIFY2(keys.contains(field.value(condition).toMap().value("key").toString()), qPrintable(key));
            }
            // Secrets are masked wherever they are typed.
            if (key == "Pass" || key == "AiApiKey")
                QCOMPARE(field.value("echo").toString(), QStringLiteral("password"));

            if (!field.contains("default"))
                continue;
            const QVariant value = field.value("default");
            if (kind == "switch") {
                QCOMPARE(value.typeId(), QMetaType::Bool);
            } else if (kind == "number") {
                double number = 0;
                QVERIFY2(isNumberText(value, &number), qPrintable(key));
                // Without its own min or max, a number default must fit the 32-bit signed range.
                QVERIFY2(number >= field.value("min", -2147483648.0).toDouble(), qPrintable(key));
                QVERIFY2(number <= field.value("max", 2147483647.0).toDouble(), qPrintable(key));
            } else if (kind == "combobox") {
                bool listed = false;
                for (const QVariant &option : field.value("options").toList())
                    listed = listed || optionValue(option) == value;
                QVERIFY2(listed, qPrintable(key));
            } else {
                // Every remaining kind is "text", whose default must be a string.
                QCOMPARE(value.typeId(), QMetaType::QString);
            }
        }
    }

    // The appended buffering fields, as the form page reads them.
    void bufferingFields()
    {
        // SOCKET_TCP_IP defines neither buffering field itself, so both of the last two fields are
        // the appended ones.
        const QVariantList fields = ProtocolFormSchema::load("SOCKET_TCP_IP").value("fields").toList();
        const QVariantMap toggle = fields.at(fields.size() - 2).toMap();
        const QVariantMap size = fields.last().toMap();
        // The switch is compared whole, so any extra attribute on it fails the test.
        QCOMPARE(toggle, (QVariantMap{{"key", "BufferWhileDisconnected"},
                                      {"label", "Buffer tag-link data while disconnected"},
                                      {"type", "switch"},
                                      {"scope", "custom"},
                                      {"default", false}}));
        // The size field shows only while the switch is on, and its default of 500 lies within 1
        // to 1000000.
        QCOMPARE(size.value("default").toInt(), 500);
        QCOMPARE(size.value("min").toInt(), 1);
        QCOMPARE(size.value("max").toInt(), 1000000);
        QCOMPARE(size.value("visibleWhen").toMap(),
                 (QVariantMap{{"key", "BufferWhileDisconnected"}, {"equals", true}}));
        QCOMPARE(size.value("hint").toString(),
                 QStringLiteral("Higher values increase memory usage. Use only what is needed for expected disconnect windows."));
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("file");
        // Letters are lower-cased and each run of white space becomes one underscore; other
        // punctuation such as hyphens, dots and slashes is dropped.
        QTest::newRow("registration name") << "OPC_UA_CLIENT" << "opc_ua_client";
        QTest::newRow("words") << "Modbus TCP Client" << "modbus_tcp_client";
        QTest::newRow("white-space run") << "sql \t database" << "sql_database";
        QTest::newRow("hyphen") << "sql-database" << "sqldatabase";
        // White space at the ends is not trimmed: " MQTT\n" keeps an underscore on each side.
        QTest::newRow("edges") << " MQTT\n" << "_mqtt_";
        // Dots and the slash are removed, leaving plain "mqtt".
        QTest::newRow("path characters") << "../mqtt" << "mqtt";
    }

    void fileNames()
    {
        QFETCH(QString, type);
        QFETCH(QString, file);
        QCOMPARE(ProtocolFormSchema::fileNameForType(type), file);
    }

    void sameFileUnderAnotherSpelling()
    {
        // "sql database" maps to the same file as "SQL_DATABASE": lower-case, with the space
        // turned into an underscore.
        const QVariantMap result = ProtocolFormSchema::load("sql database");
        QVERIFY(result.value("ok").toBool());
        QCOMPARE(result.value("path").toString(), kDir + "/sql_database.json");
        // Thirteen fields of its own plus the two appended buffering fields.
        QCOMPARE(result.value("fields").toList().size(), 15);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        // The empty type fails before any file name is built, so its message carries no path.
        QTest::newRow("no type") << "" << QByteArray() << "No protocol type provided.";
        // No content is written for this row, so the file is absent from the temporary directory.
        QTest::newRow("no file") << "sqldatabase" << QByteArray() << "Could not open %1";
        QTest::newRow("broken JSON") << "broken" << QByteArray("{\"fields\": [") << "Invalid JSON in %1 (%2)";
        // The array parses as JSON but is not an object; the expected text still uses whatever
        // errorString the parser gives for that content.
        QTest::newRow("array document") << "array" << QByteArray("[{\"key\": \"name\"}]") << "Invalid JSON in %1 (%2)";
        QTest::newRow("empty fields") << "empty" << QByteArray("{\"fields\": []}")
                                      << "Invalid schema in %1. Expected non-empty 'fields' array.";
        QTest::newRow("no fields") << "nofields" << QByteArray("{\"items\": [{}]}")
                                   << "Invalid schema in %1. Expected non-empty 'fields' array.";
        QTest::newRow("fields not an array") << "object" << QByteArray("{\"fields\": {\"key\": \"name\"}}")
                                             << "Invalid schema in %1. Expected non-empty 'fields' array.";
    }

    void failures()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        if (!content.isEmpty())
            writeSchema(type, content);
        const QVariantMap result = ProtocolFormSchema::load(type, dir.path());
        // A failed load carries exactly "error" and "ok", with no fields or path.
        QCOMPARE(result.keys(), (QStringList{"error", "ok"}));
        QCOMPARE(result.value("ok").toBool(), false);

        const QString path = dir.filePath(type + ".json");
        QString expected = error;
        // The two-placeholder messages are handled first, because they also contain %1.
        if (error.contains("%2")) {
            QJsonParseError parse;
            QJsonDocument::fromJson(content, &parse);
            expected = error.arg(path, parse.errorString());
        } else if (error.contains("%1")) {
            expected = error.arg(path);
        }
        QCOMPARE(result.value("error").toString(), expected);
    }

    void missingResource()
    {
        // The hyphen is dropped rather than turned into an underscore, so this looks for
        // "sqldatabase.json", which the resources do not hold.
        const QVariantMap result = ProtocolFormSchema::load("sql-database");
        QCOMPARE(result.value("error").toString(), QStringLiteral("Could not open %1").arg(kDir + "/sqldatabase.json"));
    }

    // Only the buffering fields that a schema does not define itself are appended.
    void appendsOnlyMissingBufferFields_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("keys");
        // Only the missing switch is appended, after the schema's own fields.
        QTest::newRow("size defined")
            << QByteArray(R"({"fields": [{"key": "name"}, {"key": "BufferWhileDisconnectedSize", "default": 9}]})")
            << QStringList{"name", "BufferWhileDisconnectedSize", "BufferWhileDisconnected"};
        QTest::newRow("switch defined") << QByteArray(R"({"fields": [{"key": "BufferWhileDisconnected"}]})")
                                        << QStringList{"BufferWhileDisconnected", "BufferWhileDisconnectedSize"};
        QTest::newRow("both defined")
            << QByteArray(R"({"fields": [{"key": "BufferWhileDisconnectedSize"}, {"key": "BufferWhileDisconnected"}]})")
            << QStringList{"BufferWhileDisconnectedSize", "BufferWhileDisconnected"};
        // A non-object element is kept in place; it neither fails the load nor stops the
        // appending.
        QTest::newRow("element not an object")
            << QByteArray(R"({"fields": [3, {"key": "name"}]})")
            << QStringList{"", "name", "BufferWhileDisconnected", "BufferWhileDisconnectedSize"};
        // Key matching is case-sensitive, so a lower-case key does not stand in for the switch.
        QTest::newRow("key compared exactly")
            << QByteArray(R"({"fields": [{"key": "bufferwhiledisconnected"}]})")
            << QStringList{"bufferwhiledisconnected", "BufferWhileDisconnected", "BufferWhileDisconnectedSize"};
    }

    void appendsOnlyMissingBufferFields()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, keys);
        writeSchema("custom", content);
        const QVariantMap result = ProtocolFormSchema::load("custom", dir.path());
        QVERIFY(result.value("ok").toBool());
        const QVariantList fields = result.value("fields").toList();
        QCOMPARE(keysOf(fields), keys);
        // Only the "size defined" row starts with "name" followed by the size field; there, the
        // schema's own default of 9 must survive in place of the appended 500.
        if (keys.at(1) == "BufferWhileDisconnectedSize" && keys.first() == "name")
            QCOMPARE(fields.at(1).toMap().value("default").toInt(), 9);
    }
};

QTEST_GUILESS_MAIN(TestProtocolFormSchema)
#include "tst_protocol_form_schema.moc"
