/*
 * Maps a connection type code to its icon resource and its medium through fixed switch tables, and
 * gets its family from the protocol core; typesOfFamily walks the registered names, resolves each
 * to a code and keeps those whose family text matches.
 */
#include "ProtocolCatalogue.h"

#include "ProtocolIf.h"

QString ProtocolCatalogue::iconForType(ProtocolType type)
{
    switch (type) {
    // Codes 1 to 4 share one icon, as do 8 and 11; any code outside 1 to 11 gets no icon.
    case 1: case 2: case 3: case 4:
        return QStringLiteral("qrc:/images/images/modbus.png");
    case 5:
        return QStringLiteral("qrc:/images/images/mqtt.png");
    case 6:
        return QStringLiteral("qrc:/images/images/tcp_ip.png");
    case 7:
        return QStringLiteral("qrc:/images/images/serial.png");
    case 8: case 11:
        return QStringLiteral("qrc:/images/images/opc_ua.png");
    case 9:
        return QStringLiteral("qrc:/images/images/rest_api.png");
    case 10:
        return QStringLiteral("qrc:/images/images/sql_database.png");
    default:
        return QString();
    }
}

QString ProtocolCatalogue::iconForTypeName(const QString &type_name)
{
    return iconForType(ProtocolIf::ProtocolTypeFromString(type_name));
}

ProtocolCatalogue::Medium ProtocolCatalogue::medium(ProtocolType type)
{
    switch (type) {
    // Each code from 1 to 11 falls under exactly one medium; any other code gets NoMedium, which
    // ProtocolFormValues::missingSetting reports as a missing "Type".
    case 1: case 2: case 5: case 6: case 8: case 9: case 10: case 11:
        return Network;
    case 3: case 4: case 7:
        return SerialLine;
    default:
        return NoMedium;
    }
}

QString ProtocolCatalogue::family(ProtocolType type)
{
    return ProtocolIf::ProtocolCategory(type);
}

QStringList ProtocolCatalogue::typesOfFamily(const QString &family_text)
{
    QStringList names;
    const QStringList registered = ProtocolIf::GetProtocolTypeNames();
    for (const QString &name : registered) {
        if (family(ProtocolIf::ProtocolTypeFromString(name)) == family_text)
            names.append(name);
    }
    return names;
}
