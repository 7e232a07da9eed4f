#include "ProtocolManager.h"

#include <QDeadlineTimer>
#include <QFutureWatcher>
#include <QLoggingCategory>

#include "LogManager.h"
#include "ProtocolBase.h"
#include "ProtocolConfigCodec.h"

ProtocolManager::ProtocolManager(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<ProtocolData>("ProtocolData");
    qRegisterMetaType<TagRoute>("TagRoute");
    qRegisterMetaType<std::optional<QString>>("std::optional<QString>");
    // The log service is made here, on this thread, not by the first value routed on a
    // connection's worker thread, which may end before the process does.
    LogManager::instance();
}

ProtocolManager::~ProtocolManager()
{
    RemoveAllProtocols();
    threadPool.StopAll();
}

int ProtocolManager::ProtocolCount() const
{
    return int(protocols.size());
}

bool ProtocolManager::ProtocolExists(const QString &name) const
{
    return protocols.contains(name);
}

std::shared_ptr<ProtocolIf> ProtocolManager::Protocol(const QString &name) const
{
    return protocols.value(name);
}

QStringList ProtocolManager::ProtocolNames() const
{
    return protocols.keys();
}

void ProtocolManager::GetProtocolData(const QString &name, std::function<void(ProtocolData)> callback)
{
    const auto protocol = protocols.value(name);
    if (!protocol)
        return;
    auto *watcher = new QFutureWatcher<ProtocolData>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, callback = std::move(callback)] {
        const QFuture<ProtocolData> future = watcher->future();
        if (future.resultCount() > 0)
            callback(future.result());
        watcher->deleteLater();
    }, Qt::QueuedConnection);
    watcher->setFuture(protocol->GetProperties());
}

void ProtocolManager::ChangeProtocolStatus(const QString &name)
{
    if (const auto protocol = protocols.value(name))
        protocol->ChangeConnectionState();
}

void ProtocolManager::ConnectAllProtocols()
{
    const QStringList names = protocols.keys();
    for (const QString &name : names) {
        if (const auto protocol = protocols.value(name))
            protocol->Connect();
    }
}

void ProtocolManager::DisconnectAllProtocols()
{
    const QStringList names = protocols.keys();
    for (const QString &name : names) {
        if (const auto protocol = protocols.value(name))
            protocol->Disconnect();
    }
}

void ProtocolManager::CreateProtocol(const QString &name, ProtocolType type, const ProtocolData &data)
{
    ProtocolIf *object = nullptr;
    const auto factory = ProtocolIf::Factories().value(type);
    if (factory)
        object = factory(data, nullptr);
    else
        qWarning() << "Please register protocol first " << type;
    if (!object) {
        qWarning() << "Failed to create protocol instance:" << name;
        return;
    }
    std::shared_ptr<ProtocolIf> protocol(object, &ProtocolIf::CustomProtocolDeleter);
    // A name that is stored already is replaced; take the old object down properly first.
    if (protocols.contains(name))
        RemoveProtocol(name);
    protocols.insert(name, protocol);
    types.insert(name, type);
    // Runs on the destination's thread. Every routed publish is handed in before the
    // destination is removed (its removal waits for the queue ahead of its disconnect),
    // and removal of every connection comes first in the destructor, so `this` is alive.
    object->setRefusalSink([this](QList<RoutedPublish> refused) {
        QMetaObject::invokeMethod(
            this, [this, refused = std::move(refused)] { OnLinkPublishesRefused(refused); }, Qt::QueuedConnection);
    });
    object->setRouter(&router);
    threadPool.AssignProtocol(name, protocol);
    router.setConnection(name, object);
    connect(object, &ProtocolIf::ProtocolStatusChanged, this, &ProtocolManager::ProtocolStatusChanged,
            Qt::QueuedConnection);
}

void ProtocolManager::UpdateProtocol(QString &name, const ProtocolData &data, bool rename)
{
    auto protocol = protocols.value(name);
    if (!protocol)
        return;
    if (rename) {
        protocols.remove(name);
        protocols.insert(data.name, protocol);
        types.insert(data.name, types.take(name));
        threadPool.RenameProtocol(name, data.name);
        router.renameConnection(name, data.name);
        name = data.name;
    }
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, name, data] {
        if (data.status == ConnectionState::Connected) {
            if (const auto current = protocols.value(name))
                current->Connect();
        }
        watcher->deleteLater();
    });
    watcher->setFuture(protocol->SetProtocolData(data));
}

void ProtocolManager::RemoveProtocol(const QString &name)
{
    const auto protocol = protocols.value(name);
    if (!protocol)
        return;
    // From here on nothing is routed from or to it; what was routed to it before is
    // queued ahead of the stop, which counts what still waits there as dropped.
    router.removeConnection(name);
    protocol->Stop().waitForFinished();
    threadPool.ReleaseProtocol(name, protocol, QThread::currentThread());
    QObject::disconnect(protocol.get(), nullptr, nullptr, nullptr);
    protocols.remove(name);
    types.remove(name);
}

void ProtocolManager::RemoveAllProtocols()
{
    // Stopped side by side first: each stop may wait a moment for its peer, and one after
    // another those moments would add up on this thread. Removing a stopped connection only
    // logs what was routed to it since its stop.
    StopAllProtocols(kRemoveAllStopMs);
    const QStringList names = namesClientsFirst();
    for (const QString &name : names)
        RemoveProtocol(name);
    protocols.clear();
    types.clear();
}

namespace {
// Modbus TCP and RTU servers and the OPC UA server serve peers, this program's own clients
// among them.
bool servesPeers(ProtocolType type)
{
    return type == 1 || type == 4 || type == 11;
}
} // namespace

QStringList ProtocolManager::namesClientsFirst() const
{
    QStringList clients;
    QStringList servers;
    for (auto it = protocols.cbegin(); it != protocols.cend(); ++it)
        (servesPeers(types.value(it.key())) ? servers : clients).append(it.key());
    return clients + servers;
}

void ProtocolManager::StopAllProtocols(int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    // Each connection's stop, for those the deadline cuts short.
    QList<QPair<std::shared_ptr<ProtocolIf>, QFuture<void>>> first_stops;
    // Clients first, waited for, then the servers; last, every connection logs the values
    // routed to it after its own stop by connections stopped later.
    for (const int pass : {0, 1, 2}) {
        QList<QFuture<void>> stops;
        for (auto it = protocols.cbegin(); it != protocols.cend(); ++it) {
            if (it.value() && (pass == 2 || servesPeers(types.value(it.key())) == (pass == 1))) {
                stops.append(it.value()->Stop());
                if (pass < 2)
                    first_stops.append({it.value(), stops.constLast()});
            }
        }
        for (const QFuture<void> &stop : std::as_const(stops)) {
            while (!stop.isFinished() && !deadline.hasExpired())
                QThread::msleep(1);
        }
    }
    // A connection whose thread has not finished its stop by now (busy with its peer's
    // backlog) would log its count too late: it is counted from here, what is on its way to
    // its peer as lost at most.
    for (const auto &[protocol, stop] : std::as_const(first_stops)) {
        if (!stop.isFinished())
            protocol->CountCutShortStop();
    }
}

// ---- routing -------------------------------------------------------------------------

void ProtocolManager::ProtocolValueChanged(const QString &protocol_name, const QString &tag_name, const QString &value,
                                          const std::optional<QString> &ignore_link)
{
    // Connections route their own values where they arise (LinkRouter); this entry routes
    // a value on a connection's behalf, by the links its tag has when they are fetched.
    const auto protocol = protocols.value(protocol_name);
    if (!protocol)
        return;
    ProtocolIf *object = protocol.get();
    QMetaObject::invokeMethod(
        object,
        [this, object, protocol_name, tag_name, value, ignore_link] {
            const TagRoute route = object->GetTagRoute(tag_name).result(); // runs at once on the object's thread
            router.route(object, protocol_name, route.type, tag_name, route.hasTag ? &route.links : nullptr, value,
                         ignore_link, 0);
        },
        Qt::QueuedConnection);
}

void ProtocolManager::OnLinkPublishesRefused(const QList<RoutedPublish> &refused)
{
    for (const RoutedPublish &publish : refused) {
        OnLinkPublishRefused(publish.senderProtocol, publish.senderTag, publish.link, publish.provenance.sender,
                              LinkData::makeKey(publish.link.destinationProtocol, publish.link.destinationTag),
                              publish.senderType);
    }
}

void ProtocolManager::OnLinkPublishRefused(const QString &protocol_name, const QString &tag_name, const LinkData &link,
                                           const QString &sender_key, const QString &destination_key,
                                           ProtocolType sender_type)
{
    const auto sender = protocols.value(protocol_name);
    if (!sender)
        return;
    const QString details =
        QStringLiteral("source=%1 destination=%2 link=%3").arg(sender_key, destination_key, link.linkName);
    qWarning() << "Removing invalid link after publish failure:" << details;
    LogManager::instance().logError(protocol_name, ProtocolIf::ProtocolTypeToString(sender_type),
                                    QStringLiteral("Link publish failed"), QStringLiteral("LINK_PUBLISH_FAILED"),
                                    details);
    sender->RemoveLinkFromTag(tag_name, link.linkName);
    Q_EMIT ShowMessageToUser(tr("Invalid tag link"), tr("Tried to write to an unwriteable register, removing link"));
}

// ---- configuration file --------------------------------------------------------------

namespace {
const QString kTagLeftOut = QStringLiteral("Tag left out of the configuration");
} // namespace

QJsonObject ProtocolManager::ExportConfig()
{
    QJsonObject config;
    for (auto it = protocols.cbegin(); it != protocols.cend(); ++it) {
        if (!it.value())
            continue;
        QFuture<ProtocolData> future = it.value()->GetProperties();
        future.waitForFinished();
        if (future.resultCount() == 0)
            continue;
        const ProtocolData data = future.result();
        config.insert(data.name, ProtocolConfigCodec::toJson(data));
    }
    return config;
}

QVariantMap ProtocolManager::ImportConfig(const QJsonObject &config)
{
    QVariantMap result;
    for (auto it = config.constBegin(); it != config.constEnd(); ++it) {
        QList<ProtocolConfigCodec::LeftOutTag> left_out;
        const ProtocolData data = ProtocolConfigCodec::fromJson(it.key(), it.value(), &left_out);
        // A blank name, or one holding the "::" that joins names into link keys, cannot be keyed.
        if (data.name.isEmpty() || LinkData::containsSeparator(data.name)) {
            qWarning().noquote() << "Configuration: connection" << it.key() << "left out: unusable name";
            continue;
        }
        // The rest of the file is used; what is left out is said in the event log and on the
        // terminal, by connection and tag.
        const QString type_name = ProtocolIf::ProtocolTypeToString(data.type);
        for (const ProtocolConfigCodec::LeftOutTag &tag : std::as_const(left_out)) {
            const QString details = QStringLiteral("tag=%1: %2").arg(tag.name, tag.reason);
            LogManager::instance().logError(data.name, type_name, kTagLeftOut, QString(), details);
            qCWarning(lcCore).noquote() << QStringLiteral("%1 (%2): %3 %4").arg(data.name, type_name, kTagLeftOut, details);
        }
        CreateProtocol(data.name, data.type, data);
        result.insert(data.name, QVariantMap{{QStringLiteral("type"), ProtocolIf::ProtocolTypeToString(data.type)},
                                            {QStringLiteral("icon"), data.icon}});
    }
    return result;
}
