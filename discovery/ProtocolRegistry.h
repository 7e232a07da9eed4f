// The discovery signature table: which protocols are expected on a port and transport,
// and how much confidence a service recognised by its port alone deserves. Not the
// connection-type registry of the protocol core.
// Thread: no lock. Filled on the thread that creates it before it is shared (manager and
// detector hold the same table), then only read, from the discovery job's thread.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

#include "DiscoveryRecords.h"

struct ProtocolSignature
{
    ProtocolSignature() = default;
    ProtocolSignature(const QString &protocolName, const QList<quint16> &ports, qint32 transport,
                      double confidence = 0.5)
        : protocolName(protocolName), ports(ports), transport(transport), confidence(confidence)
    {
    }

    QString protocolName;
    QList<quint16> ports;
    qint32 transport = TransportTcp;
    double confidence = 0.5;
};

class ProtocolRegistry
{
public:
    // A new table holding the eleven default signatures.
    static std::shared_ptr<ProtocolRegistry> createDefault();

    // Registers the signature (confidence clamped to [0, 1]), replacing one of the same
    // name; a blank name is ignored.
    void addSignature(const ProtocolSignature &signature);
    // Copies of the signatures under that port and transport, the one added last first.
    QList<ProtocolSignature> signaturesFor(quint16 port, qint32 transport) const;
    // The registered confidence of the name (case-sensitive), 0.2 when it is not known.
    double confidenceFor(const QString &protocolName) const;
    QStringList protocolNames() const;
    // "<port>:tcp" or "<port>:udp".
    static QString indexKey(quint16 port, qint32 transport);

private:
    QHash<QString, ProtocolSignature> signatures;
    // Key to names; QMultiHash hands back the name inserted last first.
    QMultiHash<QString, QString> portIndex;
};
