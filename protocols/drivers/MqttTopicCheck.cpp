/*
 * Checks a topic text from the simplest tests up to libmosquitto's own, and returns the first
 * problem as a phrase, or empty when there is none. tagProblem applies the subscribe checks to a
 * tag's "Variable" option and adds the value as NetworkSettingCheck shows it.
 */
#include "MqttTopicCheck.h"

#include <mosquitto.h>

#include "NetworkSettingCheck.h"

namespace {
constexpr qsizetype kTopicBytesLimit = 65535;
const QString kVariable = QStringLiteral("Variable");
} // namespace

QString MqttTopicCheck::problem(const QString &topic, Use use)
{
    if (topic.isEmpty())
        return QStringLiteral("an empty topic");
    if (topic.contains(QChar(0)))
        return QStringLiteral("a topic holding the character U+0000");
    if (!QStringView(topic).isValidUtf16())
        return QStringLiteral("a topic that is not valid Unicode text");
    const QByteArray utf8 = topic.toUtf8();
    // The limit is in UTF-8 bytes, not characters: 30,000 characters of "é" take 60,000 bytes and
    // pass, while 40,000 take 80,000 and fail.
    if (utf8.size() > kTopicBytesLimit)
        return QStringLiteral("a topic of %1 bytes in UTF-8 (at most 65535)").arg(utf8.size());
    if (mosquitto_validate_utf8(utf8.constData(), int(utf8.size())) != MOSQ_ERR_SUCCESS)
        return QStringLiteral("a topic holding a control character or a Unicode non-character");
    // Every topic goes through the subscribe check, which allows wildcards in place; publishing
    // then adds a stricter check after it.
    if (mosquitto_sub_topic_check2(utf8.constData(), size_t(utf8.size())) != MOSQ_ERR_SUCCESS)
        return QStringLiteral("a topic filter whose wildcards do not stand alone in their level "
                              "('+' in any level, '#' only as the last)");
    if (use == Use::Publish && mosquitto_pub_topic_check2(utf8.constData(), size_t(utf8.size())) != MOSQ_ERR_SUCCESS)
        return QStringLiteral("a topic filter with wildcards, on which nothing can be published");
    return QString();
}

QString MqttTopicCheck::tagProblem(const TagData &tag)
{
    const auto it = tag.customData.constFind(kVariable);
    if (it == tag.customData.cend())
        return QStringLiteral("no topic (the tag has no option \"Variable\")");
    const QVariant &value = it.value();
    // The driver takes the option's text: a number in a file is a topic of its digits.
    const bool text = value.canConvert<QString>() && !value.isNull();
    // A null value, or one that is not text, is refused without running problem.
    const QString reason = text ? problem(value.toString(), Use::Subscribe) : QStringLiteral("the topic is not a text");
    return reason.isEmpty() ? QString()
                            : QStringLiteral("%1 (Variable=%2)").arg(reason, NetworkSettingCheck::describe(value));
}
