/*
 * Implements the process-wide registry of connection types. It keeps two function-local static
 * maps, created on first use whatever the order of static initialisation. The file also holds the
 * name lookups, a fixed category table and the deleter that frees an object on its own thread.
 */
#include "ProtocolIf.h"

void ProtocolIf::RegisterProtocol(const QString &name, ProtocolType type, ProtocolFactory factory)
{
    // A repeated type is ignored, and a name already stored for the type is kept.
    if (Factories().contains(type))
        return;
    if (!TypeNames().contains(type))
        TypeNames().insert(type, name);
    Factories().insert(type, std::move(factory));
}

QMap<ProtocolType, ProtocolIf::ProtocolFactory> &ProtocolIf::Factories()
{
    static QMap<ProtocolType, ProtocolFactory> factories;
    return factories;
}

QMap<ProtocolType, QString> &ProtocolIf::TypeNames()
{
    static QMap<ProtocolType, QString> names;
    return names;
}

QStringList ProtocolIf::GetProtocolTypeNames()
{
    return TypeNames().values();
}

ProtocolType ProtocolIf::ProtocolTypeFromString(const QString &name)
{
    // The scan runs in ascending type order, so the lowest type with that name wins. An unknown
    // name gives 0.
    for (auto it = TypeNames().cbegin(); it != TypeNames().cend(); ++it) {
        if (it.value() == name)
            return it.key();
    }
    return 0;
}

QString ProtocolIf::ProtocolTypeToString(ProtocolType type)
{
    return TypeNames().value(type);
}

QString ProtocolIf::ProtocolCategory(ProtocolType type)
{
    switch (type) {
    case 1: case 2: case 3: case 4: case 7: case 8: case 11:
        return QStringLiteral("Industrial");
    case 5: case 6: case 9: case 10:
        return QStringLiteral("Iot");
    default:
        return QStringLiteral("Undefined");
    }
}

void ProtocolIf::CustomProtocolDeleter(ProtocolIf *protocol)
{
    if (!protocol)
        return;
    // Off the object's thread, deleteLater defers the deletion to that thread's event loop.
    if (protocol->thread() == QThread::currentThread())
        delete protocol;
    else
        protocol->deleteLater();
}
