// How tag values travel as JSON objects on the serial and raw TCP lines: one object with
// one string member per written value, and received objects whose members select tags by
// their "Variable" option.
// Thread: stateless functions, callable from any thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

#include "TagData.h"

class JsonValueMapping
{
public:
    struct TagUpdate
    {
        QString tag;
        QString value;
        friend bool operator==(const TagUpdate &, const TagUpdate &) = default;
    };

    // {"<variable>":"<value>"}: compact, UTF-8, nothing before or after. The value always
    // travels as a JSON string.
    static QByteArray encodeValue(const QString &variable, const QString &value);

    // The tag value a received member carries: a string as it is, a number in its shortest
    // text that reads back to the same number ("21.5", "3", "1e+21"), a boolean as "true"
    // or "false". Null, arrays and objects carry no tag value.
    static std::optional<QString> valueText(const QJsonValue &value);

    // The updates a received object asks for: members in ascending name order, each feeding
    // every tag (ascending name order) whose "Variable" equals the member name exactly.
    // Members that name no tag and members without a tag value are left out.
    static QList<TagUpdate> tagUpdates(const QJsonObject &object, const QMap<QString, TagData> &tags);
    // Tag names per "Variable", each list in ascending tag order: made once for tagUpdates
    // below, so that a received object costs its members, not the connection's tags.
    using VariableIndex = QHash<QString, QStringList>;
    static VariableIndex variableIndex(const QMap<QString, TagData> &tags);
    static QList<TagUpdate> tagUpdates(const QJsonObject &object, const VariableIndex &index);

    // A tag's "Variable" option as text ("" when absent).
    static QString variableOf(const TagData &tag);
};
