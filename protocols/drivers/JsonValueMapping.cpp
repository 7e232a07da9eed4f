/*
 * Reads a peer's JSON object into tag updates, and writes a value as a one-member JSON object.
 * Tags are indexed by the Variable entry of their custom data. Each member whose key matches gives
 * its value, as text, to every tag listed under that key. Strings pass as they are, booleans
 * become "true" or "false", and numbers take the shortest text that reads back the same.
 */
#include "JsonValueMapping.h"

#include <QHash>
#include <QJsonDocument>
#include <QLocale>

namespace {
const QString kVariableKey = QStringLiteral("Variable");

// Shortest text that reads back to the same double, exponent without padding ("1e-7").
QString numberText(double number)
{
    QString text = QString::number(number, 'g', QLocale::FloatingPointShortest);
    const qsizetype e = text.indexOf(u'e');
    if (e >= 0) {
        qsizetype digits = e + 1;
        if (digits < text.size() && (text.at(digits) == u'+' || text.at(digits) == u'-'))
            ++digits;
        qsizetype zeros = 0;
        // Stops one short of the end so the exponent keeps its last digit.
        while (digits + zeros < text.size() - 1 && text.at(digits + zeros) == u'0')
            ++zeros;
        text.remove(digits, zeros);
    }
    return text;
}
} // namespace

QByteArray JsonValueMapping::encodeValue(const QString &variable, const QString &value)
{
    QJsonObject object;
    // The value goes in as a JSON string even when its text reads as a number.
    object.insert(variable, value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QString> JsonValueMapping::valueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        // Integers that fit 64 bits are kept as integers by the parser: print them exactly.
        const QVariant number = value.toVariant();
        if (number.typeId() == QMetaType::LongLong)
            return QString::number(number.toLongLong());
        // Fractions, and numbers outside the 64-bit integer range, are read as doubles and worded
        // by numberText.
        return numberText(value.toDouble());
    }
    default:
        return std::nullopt;
    }
}

QString JsonValueMapping::variableOf(const TagData &tag)
{
    return tag.customData.value(kVariableKey).toString();
}

QList<JsonValueMapping::TagUpdate> JsonValueMapping::tagUpdates(const QJsonObject &object,
                                                                const QMap<QString, TagData> &tags)
{
    // With no members or no tags nothing can match, so no index is built.
    if (object.isEmpty() || tags.isEmpty())
        return {};
    return tagUpdates(object, variableIndex(tags));
}

JsonValueMapping::VariableIndex JsonValueMapping::variableIndex(const QMap<QString, TagData> &tags)
{
    // The map's order is the tags' ascending order.
    VariableIndex index;
    for (auto it = tags.cbegin(); it != tags.cend(); ++it)
        index[variableOf(it.value())].append(it.key());
    return index;
}

QList<JsonValueMapping::TagUpdate> JsonValueMapping::tagUpdates(const QJsonObject &object,
                                                                const VariableIndex &tagsByVariable)
{
    QList<TagUpdate> updates;
    // QJsonObject iterates its members in ascending key order.
    for (auto member = object.constBegin(); member != object.constEnd(); ++member) {
        const auto named = tagsByVariable.constFind(member.key());
        if (named == tagsByVariable.cend())
            continue;
        const std::optional<QString> text = valueText(member.value());
        // Null, array and object members have no text and give no update.
        if (!text)
            continue;
        // Updates follow the members' key order, and within one key the tags' ascending order.
        for (const QString &tag : named.value())
            updates.append(TagUpdate{tag, *text});
    }
    return updates;
}
