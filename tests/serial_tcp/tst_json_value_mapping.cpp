// The JSON value mapping: the bytes of a written value, the text a received member
// carries, and which tags a received object updates.
#include <QJsonDocument>
#include <QtTest>

#include "JsonValueMapping.h"

using TagUpdate = JsonValueMapping::TagUpdate;
// Registers QList<TagUpdate> with the meta-type system so QTest::addColumn and QFETCH can carry it
// as a data column in tagUpdates_data and tagUpdates.
Q_DECLARE_METATYPE(QList<TagUpdate>)

namespace {
// Builds the connection's tags keyed by name, each with the given value stored as its "Variable"
// custom data; a default QVariant() leaves that key out, and a later pair with a name already
// present replaces the earlier tag.
QMap<QString, TagData> tags(const QList<QPair<QString, QVariant>> &name_and_variable)
{
    QMap<QString, TagData> map;
    for (const auto &[name, variable] : name_and_variable) {
        TagData tag;
        tag.name = name;
        if (variable.isValid())
            tag.customData.insert(QStringLiteral("Variable"), variable);
        map.insert(name, tag);
    }
    return map;
}
} // namespace

class TestJsonValueMapping : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encode_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("wire");
        // The value is always written as a JSON string, so number or boolean text keeps its
        // quotes, and the output is compact, with no spaces.
        QTest::newRow("number text") << "temp" << "21.5" << QByteArray(R"({"temp":"21.5"})");
        QTest::newRow("boolean text") << "on" << "true" << QByteArray(R"({"on":"true"})");
        QTest::newRow("empty value") << "v" << "" << QByteArray(R"({"v":""})");
        QTest::newRow("no variable") << "" << "x" << QByteArray(R"({"":"x"})");
        // A quote in the name, and the newline, tab and backslash in the value, each come out as a
        // backslash escape.
        QTest::newRow("escaping") << "a\"b" << "l1\nl2\t\\" << QByteArray("{\"a\\\"b\":\"l1\\nl2\\t\\\\\"}");
        QTest::newRow("UTF-8") << "\u00b0C" << "\u20ac" << QByteArray("{\"\xc2\xb0" "C\":\"\xe2\x82\xac\"}");
    }
    void encode()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QByteArray, wire);
        const QByteArray encoded = JsonValueMapping::encodeValue(variable, value);
        QCOMPARE(encoded, wire);
        // And back: the receiving side reads the same value for that variable.
        const QJsonObject object = QJsonDocument::fromJson(encoded).object();
        // Round trip: parsing the encoded bytes and reading the member back through valueText must
        // give the original string, the empty one included.
        QCOMPARE(JsonValueMapping::valueText(object.value(variable)), std::optional<QString>(value));
    }

    void valueText_data()
    {
        QTest::addColumn<QByteArray>("json"); // the member's value
        QTest::addColumn<bool>("carries");
        QTest::addColumn<QString>("text");
        QTest::newRow("string") << QByteArray(R"("21.5")") << true << "21.5";
        QTest::newRow("empty string") << QByteArray(R"("")") << true << "";
        QTest::newRow("decimal") << QByteArray("21.5") << true << "21.5";
        QTest::newRow("integer") << QByteArray("3") << true << "3";
        // A number is rendered in its shortest form, so 3.0 reads as "3" and 0.1 as "0.1" rather
        // than a 17-digit expansion.
        QTest::newRow("integral decimal") << QByteArray("3.0") << true << "3";
        QTest::newRow("negative") << QByteArray("-0.25") << true << "-0.25";
        // The expected text keeps every digit of this integer, which a double alone could not
        // carry; the read-back check below compares as doubles, where both sides round alike.
        QTest::newRow("beyond double precision, within 64 bits") << QByteArray("9007199254740993") << true
                                                                 << "9007199254740993";
        // Exponent forms: a large one gets an explicit plus sign (1e21 gives "1e+21"), a small one
        // keeps its minus ("1e-7").
        QTest::newRow("large exponent") << QByteArray("1e21") << true << "1e+21";
        QTest::newRow("small exponent") << QByteArray("1e-7") << true << "1e-7";
        QTest::newRow("shortest, not 17 digits") << QByteArray("0.1") << true << "0.1";
        QTest::newRow("true") << QByteArray("true") << true << "true";
        QTest::newRow("false") << QByteArray("false") << true << "false";
        // Null, array and object carry no text: valueText returns an empty optional, and the text
        // column is then not looked at.
        QTest::newRow("null") << QByteArray("null") << false << "";
        QTest::newRow("array") << QByteArray("[1]") << false << "";
        QTest::newRow("object") << QByteArray(R"({"a":1})") << false << "";
    }
    void valueText()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, carries);
        QFETCH(QString, text);
        QJsonParseError error;
        // The member value is wrapped as an object under "m" because the document needs an object
        // or array at its top level; the parse check keeps a broken row from passing as a value
        // with no text.
        const QJsonDocument document = QJsonDocument::fromJson("{\"m\":" + json + "}", &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const std::optional<QString> got = JsonValueMapping::valueText(document.object().value("m"));
        QCOMPARE(got.has_value(), carries);
        if (carries) {
            QCOMPARE(*got, text);
            // A number's text reads back as the same number.
            if (document.object().value("m").isDouble())
                QCOMPARE(text.toDouble(), document.object().value("m").toDouble());
        }
    }

    void tagUpdates_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<QList<TagUpdate>>("updates");
        // Tags "z" and "a" both name Variable temp; their updates come in tag-name order, "a"
        // before "z", matching the key order of the QMap passed in.
        QTest::newRow("one member, two tags in tag order")
            << QByteArray(R"({"temp":"1"})") << QList<TagUpdate>{{"a", "1"}, {"z", "1"}};
        // "hum" comes before "temp" although it is written second, since members are taken in
        // sorted key order.
        QTest::newRow("members in name order")
            << QByteArray(R"({"temp":"1","hum":"2"})") << QList<TagUpdate>{{"h", "2"}, {"a", "1"}, {"z", "1"}};
        QTest::newRow("letter case matters") << QByteArray(R"({"Temp":"1","HUM":"2"})") << QList<TagUpdate>{};
        QTest::newRow("unknown members ignored") << QByteArray(R"({"nobody":"1","hum":"2"})")
                                                 << QList<TagUpdate>{{"h", "2"}};
        // Non-string members follow the same text rules as valueText: 40 gives "40" and true gives
        // "true".
        QTest::newRow("values other than text") << QByteArray(R"({"hum":40,"temp":true})")
                                                << QList<TagUpdate>{{"h", "40"}, {"a", "true"}, {"z", "true"}};
        QTest::newRow("null, array and object leave tags alone")
            << QByteArray(R"({"hum":null,"temp":[1],"n":{"x":1}})") << QList<TagUpdate>{};
        // Tag "seven" holds the integer 7 as its Variable, and member "7" still reaches it, so the
        // Variable is compared in text form.
        QTest::newRow("numeric Variable option matches as text")
            << QByteArray(R"({"7":"on"})") << QList<TagUpdate>{{"seven", "on"}};
        QTest::newRow("the empty name feeds tags without a Variable")
            << QByteArray(R"({"":"e"})") << QList<TagUpdate>{{"bare", "e"}};
        QTest::newRow("empty object") << QByteArray("{}") << QList<TagUpdate>{};
    }
    void tagUpdates()
    {
        QFETCH(QByteArray, object);
        QFETCH(QList<TagUpdate>, updates);
        const auto connection_tags = tags({{"z", "temp"}, {"a", "temp"}, {"h", "hum"}, {"seven", 7}, {"bare", QVariant()}});
        const QList<TagUpdate> got = JsonValueMapping::tagUpdates(QJsonDocument::fromJson(object).object(), connection_tags);
        QCOMPARE(got.size(), updates.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            QCOMPARE(got.at(i).tag, updates.at(i).tag);
            QCOMPARE(got.at(i).value, updates.at(i).value);
        }
    }
};

QTEST_APPLESS_MAIN(TestJsonValueMapping)
#include "tst_json_value_mapping.moc"
