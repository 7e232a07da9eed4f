// Facts about each connection type that the protocol core does not keep: its icon, its
// family (the wizard's first choice) and its transmission medium, written into every new
// connection's settings as "Type". Type names are resolved through the type registry,
// exactly and case-sensitively.
// Thread: stateless over the registry, which is only read after static initialisation;
// any thread.
#pragma once

#include <QString>
#include <QStringList>

#include "ProtocolData.h"

class ProtocolCatalogue
{
public:
    // Values of the "Type" setting.
    enum Medium { NoMedium = 0, Network = 1, SerialLine = 2 };

    // "qrc:/images/images/..." of the type's picture; empty for an unknown code.
    static QString iconForType(ProtocolType type);
    static QString iconForTypeName(const QString &type_name);
    static Medium medium(ProtocolType type);
    // "Industrial", "Iot" or "Undefined".
    static QString family(ProtocolType type);
    // The registered type names whose family equals family_text exactly, in code order.
    static QStringList typesOfFamily(const QString &family_text);
};
