// Loads the settings form of a connection type: the JSON schema compiled into the
// resources under ":/user_interface/qml_files/form_configs/", with the two fields of the
// disconnected buffer appended when the schema does not define them itself.
// Thread: stateless; any thread (the view model calls it on the GUI thread).
#pragma once

#include <QString>
#include <QVariantMap>

class ProtocolFormSchema
{
public:
    static QString defaultDirectory();
    // The file name (without ".json") for a type name: lower case, white-space runs as
    // "_", everything outside [a-z0-9_] dropped.
    static QString fileNameForType(const QString &protocol_type);
    // {"ok": true, "fields": [field maps], "path"} or {"ok": false, "error": translated text}.
    // directory: where the schemas are read from; tests point it at their own files.
    static QVariantMap load(const QString &protocol_type, const QString &directory = defaultDirectory());
};
