// Conversion between one connection's data and its object in the configuration file.
// Pure functions, any thread.
#pragma once

#include <QJsonObject>
#include <QList>

#include "ProtocolData.h"

class ProtocolConfigCodec
{
public:
    // The connection object of the file: "Type", "Id", "CustomData", "Icon", "Tags".
    static QJsonObject toJson(const ProtocolData &data);
    // A tag of the file that the data leaves out, and why.
    struct LeftOutTag
    {
        QString name;
        QString reason;
    };
    // Data of a member of the file; a value that is not an object reads as an empty one.
    // Connection, tag and destination names are trimmed. A tag whose name holds "::", or
    // whose address its type cannot send to its peer (TagAddressCheck), is left out and
    // added to left_out when given.
    // The result is disconnected, carries the apply flag and the type resolved among the
    // registered names.
    static ProtocolData fromJson(const QString &name, const QJsonValue &value,
                                 QList<LeftOutTag> *left_out = nullptr);
};
