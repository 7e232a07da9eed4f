// Conversion between one connection's data and its object in the configuration file.
// Pure functions, any thread.
#pragma once

#include <QJsonObject>

#include "ProtocolData.h"

class ProtocolConfigCodec
{
public:
    // The connection object of the file: "Type", "Id", "CustomData", "Icon", "Tags".
    static QJsonObject toJson(const ProtocolData &data);
    // Data of a member of the file; a value that is not an object reads as an empty one.
    // Connection, tag and destination names are trimmed; a tag whose name holds "::" is
    // left out.
    // The result is disconnected, carries the apply flag and the type resolved among the
    // registered names.
    static ProtocolData fromJson(const QString &name, const QJsonValue &value);
};
