// The links editor's tag form: the form descriptor (title, hint, fields, values) for
// creating or editing one tag of a connection, and the conversion of the submitted values
// into the tag's option map. Fields depend on the connection's type code: Modbus servers
// (1, 4) address and register type, Modbus clients (2, 3) also the unit id, REST clients (9)
// a variable and a method, SQL databases (10) the name only, every other type a variable,
// and MQTT (5) with its dashboard on also min, max, color and unit.
// Thread: pure functions; any thread.
#pragma once

#include <QString>
#include <QVariantMap>

#include "ProtocolIf.h"

class TagsLinkTagForm
{
public:
    // The descriptor {"ok": true, "title", "protocol", "originalTag", "hint", "fields",
    // "values", "hasScript"}; tag is the trimmed tag name, empty for a new tag; options are
    // the tag's working options and settings the connection's working settings.
    static QVariantMap descriptor(const QString &protocol, const QString &tag, ProtocolType type,
                                  const QVariantMap &options, const QVariantMap &settings);
    // Applies the submitted values to options (the tag's current options, empty for a new
    // tag): the type's fields, then the script when the values carry script keys. False with
    // error set on the first value that cannot be stored; options are then unusable.
    static bool applyValues(const QString &protocol, const QString &new_name, ProtocolType type,
                            const QVariantMap &settings, const QVariantMap &values, QVariantMap &options,
                            QString &error);
    // The connection type's code: the registered code of the name, 0 when none.
    static ProtocolType typeCode(const QString &type_name);
};
