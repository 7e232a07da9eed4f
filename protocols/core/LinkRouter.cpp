/*
 * Keeps the name-to-connection table under a read-write lock: the three mutators replace, drop or
 * move an entry under the write lock, while route() and isCongested() only read under the read
 * lock. route() checks the sender against the table, logs the value, then builds one RoutedPublish
 * per link and hands it to that link's destination. It reports which destinations were congested
 * and how many were missing.
 */
#include "LinkRouter.h"

#include <QDebug>

#include "LogManager.h"

void LinkRouter::setConnection(const QString &name, ProtocolIf *object)
{
    QWriteLocker locker(&lock);
    connections.insert(name, object);
}

void LinkRouter::removeConnection(const QString &name)
{
    QWriteLocker locker(&lock);
    connections.remove(name);
}

void LinkRouter::renameConnection(const QString &from, const QString &to)
{
    QWriteLocker locker(&lock);
    // take() removes the entry and gives null for an unknown name, so renaming an absent
    // connection inserts nothing; an entry already under to is overwritten.
    ProtocolIf *object = connections.take(from);
    if (object)
        connections.insert(to, object);
}

bool LinkRouter::isCongested(const QString &name) const
{
    QReadLocker locker(&lock);
    const ProtocolIf *object = connections.value(name);
    return object && object->isCongested();
}

LinkRouter::Routed LinkRouter::route(const ProtocolIf *sender, const QString &name, ProtocolType type,
                                     const QString &tag, const QMap<QString, LinkData> *links, const QString &value,
                                     const std::optional<QString> &ignore_link, quint64 origin) const
{
    Routed routed;
    QReadLocker locker(&lock);
    // Compared by pointer; value() gives null for an unknown name, so an absent connection never
    // matches a real sender.
    if (connections.value(name) != sender)
        return routed;
    const QString type_name = ProtocolIf::ProtocolTypeToString(type);
    LogManager::instance().logTagValueChanged(name, type_name, tag, QVariant(value));
    if (!links || links->isEmpty())
        return routed;

    const QString sender_key = LinkData::makeKey(name, tag);
    for (const LinkData &link : *links) {
        const QString destination_key = LinkData::makeKey(link.destinationProtocol, link.destinationTag);
        // Example: ignore_link "A::t" skips only the link whose destination is tag t of connection
        // A; all other links still receive the value.
        if (ignore_link && *ignore_link == destination_key) {
            qWarning() << "Skipping link forwarding to avoid echo loop:" << "source:" << sender_key
                       << "destination:" << destination_key;
            continue;
        }
        ProtocolIf *destination = connections.value(link.destinationProtocol);
        if (!destination) {
            const QString details = QStringLiteral("source=%1 destination=%2").arg(sender_key, destination_key);
            qWarning() << "Skipping link forwarding because destination protocol is unavailable:" << details;
            LogManager::instance().logError(name, type_name, QStringLiteral("Link destination protocol unavailable"),
                                            QStringLiteral("LINK_DESTINATION_UNAVAILABLE"), details);
            // Each link to a missing connection counts once, so two links to the same absent
            // connection add 2.
            ++routed.unavailable;
            continue;
        }
        RoutedPublish publish;
        publish.holder = link.destinationTag;
        publish.value = value;
        // The provenance records origin and the sender's own key, e.g. "Plc::T1".
        publish.provenance = ValueProvenance{origin, sender_key, 0};
        if (!link.scriptConfig.isEmpty()) {
            publish.scriptConfig = link.scriptConfig;
            // ScriptName is unique per link pair: sender "A::x" and destination "B::y" give
            // "A::x::B::y". Links without script settings publish an empty scriptConfig.
            publish.scriptConfig.insert(QStringLiteral("ScriptName"), LinkData::makeKey(sender_key, destination_key));
        }
        publish.senderProtocol = name;
        publish.senderTag = tag;
        publish.link = link;
        publish.senderType = type;
        destination->PublishRouted(std::move(publish));
        // Checked after publishing, so it reflects the value just queued; a destination name
        // appears once even when several links lead to it.
        if (destination->isCongested() && !routed.congested.contains(link.destinationProtocol))
            routed.congested.append(link.destinationProtocol);
    }
    return routed;
}
