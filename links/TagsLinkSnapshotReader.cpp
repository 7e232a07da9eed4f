/*
 * Reads connection names and one connection's data from the protocol manager and turns that data
 * into the snapshot map that TagsLinkSnapshot::fromSnapshotMap parses back: tags sorted and
 * unique, one config entry per tag, and one link entry for each link whose destination is
 * complete.
 */
#include "TagsLinkSnapshotReader.h"

#include <QCoreApplication>
#include <QFuture>

#include "ProtocolManager.h"
#include "TagsLinkSnapshot.h"

TagsLinkSnapshotReader::TagsLinkSnapshotReader(ProtocolManager *manager) : manager(manager) {}

QStringList TagsLinkSnapshotReader::sortedProtocolNames() const
{
    return sortedUniqueNames(manager->ProtocolNames());
}

QVariantMap TagsLinkSnapshotReader::protocolLinkSnapshot(const QString &name) const
{
    QVariantMap answer{{QStringLiteral("ok"), false}};
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        answer.insert(QStringLiteral("error"), QCoreApplication::translate("ViewModel", "Protocol name is required."));
        return answer;
    }
    const std::shared_ptr<ProtocolIf> protocol = manager->Protocol(trimmed);
    if (!protocol) {
        answer.insert(QStringLiteral("error"), QCoreApplication::translate("ViewModel", "Protocol does not exist."));
        return answer;
    }
    QFuture<ProtocolData> future = protocol->GetProperties();
    // Blocks the calling thread until the connection's properties future finishes.
    future.waitForFinished();
    // A future that finished without a result yields the snapshot of an empty ProtocolData, still
    // with "ok" true.
    return snapshotMap(future.resultCount() > 0 ? future.result() : ProtocolData());
}

QVariantMap TagsLinkSnapshotReader::snapshotMap(const ProtocolData &data)
{
    const QStringList tags = sortedUniqueNames(data.tags.keys());
    QVariantList tag_configs;
    QVariantList links;
    for (const QString &name : tags) {
        // Tags are visited in sorted order, so tagConfigs and links come out grouped and sorted by
        // sender tag.
        const TagData tag = data.tags.value(name);
        tag_configs.append(QVariantMap{{QStringLiteral("tag"), name}, {QStringLiteral("customData"), tag.customData}});
        for (const LinkData &link : tag.links) {
            // Links missing either destination part are left out, as fromSnapshotMap would drop
            // them anyway.
            if (link.destinationProtocol.isEmpty() || link.destinationTag.isEmpty())
                continue;
            links.append(QVariantMap{{QStringLiteral("srcTag"), name},
                                     {QStringLiteral("dstProtocol"), link.destinationProtocol},
                                     {QStringLiteral("dstTag"), link.destinationTag},
                                     {QStringLiteral("scriptConfig"), link.scriptConfig}});
        }
    }
    return QVariantMap{
        {QStringLiteral("ok"), true},
        {QStringLiteral("protocolType"), ProtocolIf::ProtocolTypeToString(data.type)},
        {QStringLiteral("protocolCustomData"), data.customData},
        {QStringLiteral("tags"), tags},
        {QStringLiteral("tagConfigs"), tag_configs},
        {QStringLiteral("links"), links},
    };
}
