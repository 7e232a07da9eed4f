// Conversions between the values map of a connection form and connection data: building
// new connection data from a form, applying an edit form to fetched data, the form data of
// a connection for editing, the settings check done before a create or an update, and the
// status text of a status code.
// A values map holds the connection name under "name", the setting "id" under "id", and
// settings under every other key.
// Thread: pure functions; any thread.
#pragma once

#include <QString>
#include <QVariantMap>

#include "ProtocolData.h"

class ProtocolFormValues
{
public:
    // New connection data of a type: medium in "Type", then the values in key order (the
    // name trimmed, "id" stored as text; a "Type" value replaces the medium), and the type's
    // icon. Status and
    // apply flag are left as constructed.
    static ProtocolData fromCreateForm(ProtocolType type, const QVariantMap &values);
    // Applies an edit form to fetched data: a non-zero new_type replaces the type, "name"
    // gives the new name, trimmed (current_name when absent), every other key ("id" included) is
    // stored unchanged; sets the name and the apply flag. Returns the new name.
    static QString applyEditForm(ProtocolData &data, const QString &current_name, ProtocolType new_type,
                                 const QVariantMap &values);
    // The settings with "name" set to the connection name.
    static QVariantMap editFormValues(const ProtocolData &data);
    // Whether the settings satisfy the medium in "Type" (a network connection needs "Ip", a
    // serial line its port and line settings) and, for an SQL connection with AI reports,
    // the AI provider settings.
    static bool isValidConfig(const ProtocolData &data);
    // The key of the first setting that makes isValidConfig() fail ("Type" when the medium
    // is unknown), empty when the settings are valid.
    static QString missingSetting(const ProtocolData &data);
    // "Connected", "Error", "Disconnected"; empty for any other code.
    static QString statusText(int status);
};
