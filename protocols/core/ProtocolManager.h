// Owner of every connection object, keyed by name, and of the router that takes their tag
// values along tag links; produces and reads the configuration file.
// Thread: lives on the GUI thread and every operation is called there. Connection objects
// live on pool threads and are reached only through their future operations; their status
// signals and refused routed publishes arrive here queued. Values are routed on the
// thread of the connection they arise in (LinkRouter), never through this thread.
// RemoveProtocol, RemoveAllProtocols, ExportConfig and the destructor block the GUI thread
// on connection futures; routing never blocks.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

#include "LinkRouter.h"
#include "ProtocolIf.h"
#include "ProtocolThreadPool.h"

class ProtocolManager : public QObject
{
    Q_OBJECT
public:
    explicit ProtocolManager(QObject *parent = nullptr);
    ~ProtocolManager() override;

    int ProtocolCount() const;
    bool ProtocolExists(const QString &name) const;
    // The callback runs later on this thread with a copy of the connection's data; never
    // for a name that is not stored.
    void GetProtocolData(const QString &name, std::function<void(ProtocolData)> callback);
    void ChangeProtocolStatus(const QString &name);
    void ConnectAllProtocols();
    void DisconnectAllProtocols();
    void CreateProtocol(const QString &name, ProtocolType type, const ProtocolData &data);
    void UpdateProtocol(QString &name, const ProtocolData &data, bool rename);
    void RemoveProtocol(const QString &name);
    // Stops every connection as StopAllProtocols does, then removes them.
    void RemoveAllProtocols();
    // The stop of the program: every connection counts and logs what still waits in it and
    // disconnects. Connections that read from a server of this program go first: every
    // client is stopped and waited for before any server, so no client sees its server
    // close under it. Waits at most timeout_ms in all; blocks the calling thread.
    void StopAllProtocols(int timeout_ms);
    QJsonObject ExportConfig();
    QVariantMap ImportConfig(const QJsonObject &config);

    // The connection object stored under name, or null; for callers that need one of its
    // futures directly (the view model's blocking reads).
    std::shared_ptr<ProtocolIf> Protocol(const QString &name) const;
    QStringList ProtocolNames() const;
    const ProtocolThreadPool &ThreadPool() const { return threadPool; }

Q_SIGNALS:
    void ProtocolStatusChanged(const QString &name, const QString &value, bool user_requested);
    void ShowMessageToUser(const QString &title, const QString &msg);

private Q_SLOTS:
    void ProtocolValueChanged(const QString &protocol_name, const QString &tag_name, const QString &value,
                              const std::optional<QString> &ignore_link);

private:
    // How long RemoveAllProtocols waits for the stops side by side; a stop still running
    // then is waited for by the removal of its connection.
    static constexpr int kRemoveAllStopMs = 5000;

    void OnLinkPublishesRefused(const QList<RoutedPublish> &refused);
    // The stored names, every client before every server (each group in name order).
    QStringList namesClientsFirst() const;
    void OnLinkPublishRefused(const QString &protocol_name, const QString &tag_name, const LinkData &link,
                              const QString &sender_key, const QString &destination_key, ProtocolType sender_type);

    // Declared first so that it outlives the connections and threads below.
    LinkRouter router;
    QMap<QString, std::shared_ptr<ProtocolIf>> protocols;
    // The type each stored connection was created with.
    QHash<QString, ProtocolType> types;
    ProtocolThreadPool threadPool;
};
