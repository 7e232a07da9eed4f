/*
 * Keeps protocol signatures by name in one hash, plus a multi-hash from "port:transport" keys to
 * names, and keeps the two in step. Adding a signature first drops the index entries of any
 * signature with the same name, so a port lookup never returns a replaced signature's old ports.
 * createDefault fills a fresh table with the built-in signatures.
 */
#include "ProtocolRegistry.h"

#include <cmath>

std::shared_ptr<ProtocolRegistry> ProtocolRegistry::createDefault()
{
    auto table = std::make_shared<ProtocolRegistry>();
    table->addSignature({QStringLiteral("modbus_tcp"), {502, 1502}, TransportTcp, 0.75});
    table->addSignature({QStringLiteral("modbus_tcp_tls"), {802}, TransportTcp, 0.7});
    table->addSignature({QStringLiteral("mqtt"), {1883, 1884, 9001}, TransportTcp, 0.75});
    table->addSignature({QStringLiteral("mqtt_tls"), {8883}, TransportTcp, 0.7});
    table->addSignature({QStringLiteral("opc_ua"), {4840}, TransportTcp, 0.8});
    table->addSignature({QStringLiteral("http"), {80}, TransportTcp, 0.65});
    table->addSignature({QStringLiteral("https"), {443}, TransportTcp, 0.65});
    table->addSignature({QStringLiteral("s7"), {102}, TransportTcp, 0.75});
    table->addSignature({QStringLiteral("ethernet_ip"), {44818}, TransportTcp, 0.8});
    table->addSignature({QStringLiteral("bacnet_ip"), {47808}, TransportUdp, 0.75});
    table->addSignature({QStringLiteral("dnp3"), {20000}, TransportTcp, 0.75});
    return table;
}

QString ProtocolRegistry::indexKey(quint16 port, qint32 transport)
{
    // Any transport other than TransportTcp is keyed as udp; port 502 over TCP gives "502:tcp".
    return QStringLiteral("%1:%2").arg(port).arg(transport == TransportTcp ? QStringLiteral("tcp")
                                                                           : QStringLiteral("udp"));
}

void ProtocolRegistry::addSignature(const ProtocolSignature &signature)
{
    // Blank names are refused because the name is the key of both containers.
    if (signature.protocolName.trimmed().isEmpty())
        return;
    ProtocolSignature copy = signature;
    // Clamping examples: 1.3 becomes 1.0, while -0.2 and NaN become 0.0, because NaN fails the
    // greater-than test.
    if (copy.confidence > 1.0)
        copy.confidence = 1.0;
    else if (!(copy.confidence > 0.0)) // also NaN
        copy.confidence = 0.0;

    const auto old = signatures.constFind(copy.protocolName);
    if (old != signatures.constEnd()) {
        for (quint16 port : old->ports)
            portIndex.remove(indexKey(port, old->transport), copy.protocolName);
    }
    signatures.insert(copy.protocolName, copy);
    for (quint16 port : copy.ports)
        portIndex.insert(indexKey(port, copy.transport), copy.protocolName);
}

QList<ProtocolSignature> ProtocolRegistry::signaturesFor(quint16 port, qint32 transport) const
{
    QList<ProtocolSignature> result;
    const QString key = indexKey(port, transport);
    // Walks every entry stored under the key. A name missing from the signature hash is skipped.
    for (auto it = portIndex.constFind(key); it != portIndex.constEnd() && it.key() == key; ++it) {
        const auto signature = signatures.constFind(it.value());
        if (signature != signatures.constEnd())
            result << *signature;
    }
    return result;
}

double ProtocolRegistry::confidenceFor(const QString &protocolName) const
{
    const auto signature = signatures.constFind(protocolName);
    // Unknown names get 0.2, below the confidence of every default signature.
    return signature == signatures.constEnd() ? 0.2 : signature->confidence;
}

QStringList ProtocolRegistry::protocolNames() const
{
    return signatures.keys();
}
