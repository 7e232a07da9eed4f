// Interface through which the rest of the system drives one connection, and the
// process-wide registry of connection types.
// Thread: an object lives on one worker thread; every operation may be called from any
// thread, returns a future and does its work on the object's thread. The registry is
// filled during static initialisation and only read afterwards.
#pragma once

#include <QFuture>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <functional>
#include <optional>

#include "ProtocolData.h"
#include "ValueProvenance.h"

Q_DECLARE_METATYPE(std::optional<QString>)

class LinkRouter;

// What the router needs of a sender tag: the connection's type and the tag's links.
// Much cheaper to hand over than a whole ProtocolData, and it never forces the connection
// to deep-copy its tag map on its next update.
struct TagRoute
{
    ProtocolType type = 0;
    bool hasTag = false;
    QMap<QString, LinkData> links;
};
Q_DECLARE_METATYPE(TagRoute)

// One value the router hands to a destination along one link, with what it needs to
// report a refusal (a destination tag that may not be written) back to the router.
struct RoutedPublish
{
    QString holder;           // destination tag
    QString value;
    // The sender key "connection::tag", and the value's place among all values that arose in
    // this process (lets the two ends of a two-way link agree on which of two crossing values
    // came last); the destination stamps its arrival when the value enters its inbox.
    ValueProvenance provenance;
    QVariantMap scriptConfig; // empty for a plain link
    QString senderProtocol;
    QString senderTag;
    LinkData link;
    ProtocolType senderType = 0;
};
Q_DECLARE_METATYPE(RoutedPublish)

class ProtocolIf : public QObject
{
    Q_OBJECT
public:
    using ProtocolFactory = std::function<ProtocolIf *(const ProtocolData &, QObject *)>;

    explicit ProtocolIf(QObject *parent = nullptr) : QObject(parent) {}
    ~ProtocolIf() override = default;

    virtual QFuture<void> SetProtocolData(ProtocolData data) = 0;
    virtual QFuture<ProtocolData> GetProperties() = 0;
    virtual QFuture<bool> Publish(QString holder, QString value, QString sender) = 0;
    virtual QFuture<bool> PublishWithScript(QString holder, QString value, QString sender,
                                            QVariantMap script_config) = 0;
    virtual QFuture<void> Connect() = 0;
    virtual QFuture<void> Disconnect() = 0;
    virtual QFuture<void> RemoveLinkFromTag(QString tag, QString link_name) = 0;
    virtual QFuture<void> ChangeConnectionState() = 0;
    // The routing view of one tag, taken on the object's thread.
    virtual QFuture<TagRoute> GetTagRoute(QString tag) = 0;
    // True for a connection whose work blocks its thread (a database client waiting for its
    // commits): it gets a worker thread of its own, so its waits never delay other
    // connections. Any thread; the answer never changes.
    virtual bool needsOwnThread() const { return false; }
    // The router's publish, any thread: the value is handled on the object's thread like
    // Publish or PublishWithScript (by scriptConfig), after every routed publish handed in
    // before it. No future: the publishes handed in while the object is busy are taken in
    // one event, and only the refused ones are reported, in order, to the refusal sink.
    virtual void PublishRouted(RoutedPublish publish) = 0;
    // Whether this connection's inbox of routed values is filling up (past its hold mark):
    // a source whose peer can be made to wait stops reading until it is not. Any thread.
    virtual bool isCongested() const { return false; }
    // The stop of the program: every value still waiting in the connection (its inbox, its
    // buffer, its queue toward the peer) is counted as dropped and logged, then the
    // connection disconnects like Disconnect. Values routed to it afterwards are counted
    // as dropped too; a second Stop only logs those.
    virtual QFuture<void> Stop() = 0;
    // The program's stop could not wait for Stop to finish (its deadline passed): what Stop
    // still owes the log is counted and logged now, from the calling thread, the values on
    // their way to the peer as lost at most. Nothing when the stop's count was made. Any thread.
    virtual void CountCutShortStop() {}

    // Called on the object's thread with the routed publishes that were refused, in the
    // order they were handled. Set once by the router before the object is placed on its
    // thread; the sink must outlive every routed publish handed in.
    using RefusalSink = std::function<void(QList<RoutedPublish>)>;
    void setRefusalSink(RefusalSink sink) { refusal_sink_ = std::move(sink); }
    // The router that takes this object's announced values along their links, on this
    // object's thread. Set once before the object is placed on its thread; it must
    // outlive the object.
    void setRouter(const LinkRouter *router) { router_ = router; }

    // Registry. The first registration of a type wins, its name included.
    static void RegisterProtocol(const QString &name, ProtocolType type, ProtocolFactory factory);
    static QMap<ProtocolType, ProtocolFactory> &Factories();
    static QMap<ProtocolType, QString> &TypeNames();
    static QStringList GetProtocolTypeNames();
    static ProtocolType ProtocolTypeFromString(const QString &name);
    static QString ProtocolTypeToString(ProtocolType type);
    // "Industrial", "Iot" or "Undefined".
    static QString ProtocolCategory(ProtocolType type);

    // Shared-pointer deleter: deletes at once on the object's own thread, otherwise
    // schedules the deletion on that thread.
    static void CustomProtocolDeleter(ProtocolIf *protocol);

public Q_SLOTS:
    // Moves the object to target; must run on the object's current thread.
    virtual QFuture<void> MoveToThreadSlot(QThread *target) = 0;

protected:
    const LinkRouter *router() const { return router_; }

    void reportRefused(QList<RoutedPublish> refused) const
    {
        if (refusal_sink_ && !refused.isEmpty())
            refusal_sink_(std::move(refused));
    }

Q_SIGNALS:
    void ValueChanged(const QString &name, const QString &holder, const QString &value,
                      const std::optional<QString> &ignore_link);
    void ProtocolStatusChanged(const QString &name, const QString &value, bool user_requested);

private:
    RefusalSink refusal_sink_;
    const LinkRouter *router_ = nullptr;
};
