// Which topics an MQTT tag may have: what the import leaves out, what the client never
// subscribes to or publishes on.
#include <QtTest>

#include "MqttTopicCheck.h"
#include "TagAddressCheck.h"

namespace {
// Builds a tag named "t" whose customData is the row's options, so each check below reads the same
// option map through a TagData.
TagData tagWith(const QVariantMap &options)
{
    TagData tag;
    tag.name = QStringLiteral("t");
    tag.customData = options;
    return tag;
}
} // namespace

class TestMqttTopicCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The tag's option "Variable" as the import and the subscription see it; a filter is a
    // topic to subscribe to, not to publish on.
    void topics_data()
    {
        // Apart from the "no option" row, every row's map holds one entry, "Variable", built by
        // the topic helper below.
        QTest::addColumn<QVariantMap>("options");
        // The expected text is compared exactly, for both the tag check and the check asked for by
        // the type's code.
        QTest::addColumn<QString>("subscribe"); // the tag's problem, empty when usable
        // Only whether the publish check gives an empty result is compared, never its text.
        QTest::addColumn<bool>("publishable");
        // Wrapping a QVariant rather than a string lets rows give a number, a null, a list or a
        // map as the option's value.
        const auto topic = [](const QVariant &value) { return QVariantMap{{"Variable", value}}; };
        QTest::newRow("plain") << topic("plant/line 1/température") << "" << true;
        QTest::newRow("one character") << topic("a") << "" << true;
        QTest::newRow("a level left empty") << topic("/a//b/") << "" << true;
        QTest::newRow("broker's own") << topic("$SYS/broker/uptime") << "" << true;
        // A number counts as a usable topic; the publish check sees it through toString as "5".
        QTest::newRow("a number in the file") << topic(5) << "" << true;
        QTest::newRow("single-level wildcard") << topic("plant/+/temp") << "" << false;
        QTest::newRow("multi-level wildcard") << topic("plant/#") << "" << false;
        QTest::newRow("only '#'") << topic("#") << "" << false;
        // 65535 UTF-8 bytes is the longest topic accepted; the "65536 bytes" row below is one byte
        // over.
        QTest::newRow("65535 bytes") << topic(QString(65535, u'a')) << "" << true;
        QTest::newRow("no option") << QVariantMap{{"Unit", "C"}}
                                   << "no topic (the tag has no option \"Variable\")" << false;
        QTest::newRow("empty") << topic("") << "an empty topic (Variable=\"\")" << false;
        // Non-text values are quoted in the problem in a JSON-like form: null, ["a"], {"a":1}.
        QTest::newRow("null") << topic(QVariant::fromValue(nullptr)) << "the topic is not a text (Variable=null)"
                              << false;
        QTest::newRow("array") << topic(QVariantList{"a"}) << "the topic is not a text (Variable=[\"a\"])" << false;
        QTest::newRow("object") << topic(QVariantMap{{"a", 1}}) << "the topic is not a text (Variable={\"a\":1})"
                                << false;
        QTest::newRow("U+0000") << topic(QString::fromUtf8("a\0b", 3))
                                << "a topic holding the character U+0000 (Variable=\"a\\u0000b\")" << false;
        QTest::newRow("U+0000 first") << topic(QString::fromUtf8("\0b", 2))
                                      << "a topic holding the character U+0000 (Variable=\"\\u0000b\")" << false;
        // 0xD800 is a high surrogate with no low half after it, so the text cannot be encoded as
        // valid UTF-8.
        QTest::newRow("lone surrogate") << topic(QString(QChar(0xD800)) + "x")
                                        << "a topic that is not valid Unicode text (Variable=\"\\ud800x\")" << false;
        // Only the first 119 characters of a long value are quoted, followed by "..." and no
        // closing quote.
        QTest::newRow("65536 bytes") << topic(QString(65536, u'a'))
                                     << "a topic of 65536 bytes in UTF-8 (at most 65535) (Variable=\"" + QString(119, u'a')
                                            + "...)"
                                     << false;
        // 65534 'a' plus "é", which takes 2 bytes in UTF-8, is 65535 characters but 65536 bytes,
        // so the limit counts bytes, not characters.
        QTest::newRow("65535 characters, more bytes") << topic(QString(65534, u'a') + QString::fromUtf8("é"))
                                                      << "a topic of 65536 bytes in UTF-8 (at most 65535) (Variable=\""
                                                             + QString(119, u'a') + "...)"
                                                      << false;
        QTest::newRow("control character") << topic("a\tb")
                                           << "a topic holding a control character or a Unicode non-character "
                                              "(Variable=\"a\\tb\")"
                                           << false;
        // The quoted value keeps U+FFFF as the character itself, while the tab in the row above is
        // shown escaped as \t.
        QTest::newRow("non-character") << topic(QString("a") + QChar(0xFFFF))
                                       << "a topic holding a control character or a Unicode non-character "
                                          "(Variable=\"a\uffff\")"
                                       << false;
        // Shared text of the misplaced-wildcard rows; %1 is filled with the row's own topic.
        const QString misplaced = "a topic filter whose wildcards do not stand alone in their level ('+' in any "
                                  "level, '#' only as the last) (Variable=\"%1\")";
        QTest::newRow("'+' inside a level") << topic("plant/a+/temp") << misplaced.arg("plant/a+/temp") << false;
        QTest::newRow("'#' not last") << topic("plant/#/temp") << misplaced.arg("plant/#/temp") << false;
        // Here '#' shares a level with other text, even though it is the last character.
        QTest::newRow("'#' inside a level") << topic("plant#") << misplaced.arg("plant#") << false;
    }
    // Each row runs three checks on the same options: the tag check, the check by type code, and
    // the publish check on the option's text.
    void topics()
    {
        QFETCH(QVariantMap, options);
        QFETCH(QString, subscribe);
        QFETCH(bool, publishable);
        const TagData tag = tagWith(options);
        QCOMPARE(MqttTopicCheck::tagProblem(tag), subscribe);
        // The check the import asks for by the type's code is the same.
        QCOMPARE(TagAddressCheck::problem(5, tag), subscribe);
        // Rows refused for subscribing are also expected to be refused for publishing, and
        // wildcard filters are accepted for subscribing only.
        QCOMPARE(MqttTopicCheck::problem(options.value("Variable").toString(), MqttTopicCheck::Use::Publish).isEmpty(),
                 publishable);
    }

    // A valid wildcard filter gets its own refusal text when published on, and no problem at all
    // when subscribed to.
    void publishingOnAFilterIsRefused()
    {
        QCOMPARE(MqttTopicCheck::problem("plant/+/temp", MqttTopicCheck::Use::Publish),
                 QStringLiteral("a topic filter with wildcards, on which nothing can be published"));
        QCOMPARE(MqttTopicCheck::problem("plant/+/temp", MqttTopicCheck::Use::Subscribe), QString());
    }
};

// The checks need no application object to run.
QTEST_GUILESS_MAIN(TestMqttTopicCheck)
#include "tst_mqtt_topic_check.moc"
