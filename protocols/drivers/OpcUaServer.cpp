#include "OpcUaServer.h"

#include <QRegularExpression>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <map>
#include <open62541/server_config_default.h>

#include "NetworkSettingCheck.h"
#include "OpcUaEventLoopDescriptor.h"
#include "OpcUaPortProbe.h"
#include "OpcUaServerHandle.h"
#include "OpcUaServerSettings.h"
#include "OpcUaSessionGuard.h"
#include "OpcUaText.h"
#include "RepeatedEventThrottle.h"

namespace {
const QString kObjectsFolder = QStringLiteral("ns=0;i=85");
const QString kIcon = QStringLiteral("qrc:/images/images/opc_ua.png");
const char kLocale[] = "en-US";

// Longest pause between two iterations of a server whose sockets are watched: the stack
// names the time of its next timed work, this only bounds it. A server without sessions
// is iterated at this period.
constexpr int kIdleIterationMs = 1000;

// Largest request a client may send. The library's own limit is about a gigabyte per
// message, which lets any client make the server allocate that much for one write.
constexpr UA_UInt32 kMaxMessageBytes = 4 * 1024 * 1024;

const bool registered = (ProtocolIf::RegisterProtocol(QStringLiteral("OPC_UA_SERVER"), OpcUaServer::kType,
                                                      [](const ProtocolData &data, QObject *parent) -> ProtocolIf * {
                                                          return new OpcUaServer(data, parent);
                                                      }),
                         true);

UA_LocalizedText localizedText(const QString &text)
{
    UA_LocalizedText result;
    UA_LocalizedText_init(&result);
    result.locale = UA_STRING_ALLOC(kLocale);
    const QByteArray utf8 = text.toUtf8();
    const UA_String view = stringView(utf8);
    UA_String_copy(&view, &result.text);
    return result;
}

OpcUaQualifiedName qualifiedName(UA_UInt16 namespace_index, const QString &name)
{
    OpcUaQualifiedName result;
    result->namespaceIndex = namespace_index;
    const QByteArray utf8 = name.toUtf8();
    const UA_String view = stringView(utf8);
    UA_String_copy(&view, &result->name);
    return result;
}

QString statusNumber(UA_StatusCode status)
{
    return QString::number(quint32(status));
}
} // namespace

// Per-variable record; the stack holds a raw pointer to it as the node's context.
struct TagNodeContext
{
    OpcUaServer *owner = nullptr;
    QString tagName;
    QString value; // what reads of the variable return
};

struct OpcUaServerPrivate
{
    // Declared before the server: the server holds raw pointers to the contexts, so it
    // must go first when the record is destroyed.
    std::map<QString, std::unique_ptr<TagNodeContext>> tagContexts;
    QMap<QString, QString> tagNodeIds; // tag name -> node id text of its variable
    QSet<QString> ownWrites;           // tags whose variable WriteValue is writing right now
    // Before the server: the stack calls its hooks until the server is deleted.
    std::unique_ptr<OpcUaSessionGuard> sessionGuard;
    OpcUaServerHandle server;          // its running flag tells the stop to shut it down
    UA_UInt16 namespaceIndex = 1;
    QString rootNodeId;
    QTimer *iterateTimer = nullptr;
    int iterateIntervalMs = OpcUaServerSettings::kDefaultIterateIntervalMs;
    // Watches the stack's event loop while the server runs: a request is served as soon as
    // it arrives, and the timer only wakes the stack for its own timed work (the session
    // guard's included), never sooner than the iterate interval.
    QSocketNotifier *activity = nullptr;
    // Refused client writes are logged at most once a second.
    RepeatedEventThrottle refusedWrites;
    // Writes of routed values that fail alike value after value (by tag, or by status) are
    // logged at most once a second each.
    RepeatedEventThrottle failedWrites;
};

OpcUaServer::OpcUaServer(const ProtocolData &initial, QObject *parent)
    : ProtocolBase(initial, parent, PeerEcho::Never), d(std::make_unique<OpcUaServerPrivate>())
{
    Q_UNUSED(registered);
    data.type = kType;
    data.icon = kIcon;
    const std::pair<QString, QVariant> defaults[] = {
        {OpcUaServerSettings::kIpKey, OpcUaServerSettings::kDefaultIp},
        {OpcUaServerSettings::kPortKey, OpcUaServerSettings::kDefaultPort},
        {OpcUaServerSettings::kNamespaceUriKey, OpcUaServerSettings::kDefaultNamespaceUri},
        {OpcUaServerSettings::kIterateIntervalKey, OpcUaServerSettings::kDefaultIterateIntervalMs},
    };
    for (const auto &[key, value] : defaults) {
        if (!data.customData.contains(key))
            data.SetCustomValue(key, value);
    }
    d->iterateTimer = new QTimer(this);
    d->iterateTimer->setSingleShot(false);
    connect(d->iterateTimer, &QTimer::timeout, this, &OpcUaServer::IterateServer);
}

OpcUaServer::~OpcUaServer()
{
    stopServer();
    d->iterateTimer->disconnect(this);
    delete d->iterateTimer;
    d->iterateTimer = nullptr;
}

// ---- node ids ------------------------------------------------------------------------

namespace {
void setStringNodeId(OpcUaNodeId &node_id, UA_UInt16 namespace_index, const QString &identifier)
{
    node_id.reset();
    const QByteArray utf8 = identifier.toUtf8();
    const UA_String view = stringView(utf8);
    node_id->namespaceIndex = namespace_index;
    node_id->identifierType = UA_NODEIDTYPE_STRING;
    UA_String_copy(&view, &node_id->identifier.string);
}

UA_UInt16 namespaceOf(const QRegularExpressionMatch &match, UA_UInt16 default_namespace)
{
    bool ok = false;
    const uint index = match.captured(1).toUInt(&ok);
    return ok && index <= 65535 ? UA_UInt16(index) : default_namespace;
}
} // namespace

bool OpcUaServer::parseNodeId(const QString &text, UA_UInt16 default_namespace, OpcUaNodeId &node_id)
{
    node_id.reset();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QByteArray utf8 = trimmed.toUtf8();
    if (UA_NodeId_parse(node_id.get(), stringView(utf8)) == UA_STATUSCODE_GOOD)
        return true;
    node_id.reset();

    static const QRegularExpression string_form(QStringLiteral(R"(^\s*(?:ns\s*=\s*(\d+)\s*;\s*)?s\s*=\s*(.+)\s*$)"),
                                                QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression numeric_form(QStringLiteral(R"(^\s*(?:ns\s*=\s*(\d+)\s*;\s*)?i\s*=\s*(\d+)\s*$)"),
                                                 QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch string_match = string_form.match(trimmed);
    if (string_match.hasMatch()) {
        setStringNodeId(node_id, namespaceOf(string_match, default_namespace), string_match.captured(2));
        return true;
    }
    const QRegularExpressionMatch numeric_match = numeric_form.match(trimmed);
    if (numeric_match.hasMatch()) {
        bool ok = false;
        const uint identifier = numeric_match.captured(2).toUInt(&ok);
        if (!ok)
            return false;
        *node_id = UA_NODEID_NUMERIC(namespaceOf(numeric_match, default_namespace), identifier);
        return true;
    }
    setStringNodeId(node_id, default_namespace, trimmed);
    return true;
}

// ---- start and stop ------------------------------------------------------------------

bool OpcUaServer::startServer()
{
    stopServer();
    if (!d->server.create()) {
        report(QStringLiteral("Failed to create open62541 server"));
        return false;
    }
    const OpcUaServerSettings settings = OpcUaServerSettings::fromCustomData(data.customData);
    UA_ServerConfig *config = d->server.config();
    UA_StatusCode status = UA_ServerConfig_setMinimalCustomBuffer(config, UA_UInt16(settings.port), nullptr, 0, 0);
    if (status != UA_STATUSCODE_GOOD) {
        reportStatus(QStringLiteral("Failed to initialize open62541 server configuration"), status,
                     statusCodeText(status));
        stopServer();
        return false;
    }
    config->tcpMaxMsgSize = kMaxMessageBytes;

    auto *urls = static_cast<UA_String *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    if (!urls) {
        report(QStringLiteral("Failed to allocate OPC UA server URL configuration"));
        stopServer();
        return false;
    }
    urls[0] = UA_String_fromChars(settings.endpointUrl().toUtf8().constData());
    UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config->serverUrls = urls;
    config->serverUrlsSize = 1;

    const QString application_name = OpcUaServerSettings::applicationName(data.name);
    UA_LocalizedText_clear(&config->applicationDescription.applicationName);
    config->applicationDescription.applicationName = localizedText(application_name);

    d->namespaceIndex = UA_Server_addNamespace(d->server.get(), settings.namespaceUri.toUtf8().constData());

    d->rootNodeId = OpcUaServerSettings::rootNodeIdText(d->namespaceIndex, application_name);
    OpcUaNodeId root_id;
    if (!parseNodeId(d->rootNodeId, d->namespaceIndex, root_id)) {
        d->rootNodeId = kObjectsFolder;
    } else {
        OpcUaObjectAttributes attributes = OpcUaObjectAttributes::adopt(UA_ObjectAttributes_default);
        attributes->displayName = localizedText(application_name);
        const OpcUaQualifiedName browse_name = qualifiedName(d->namespaceIndex, application_name);
        status = UA_Server_addObjectNode(d->server.get(), *root_id, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                         UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), *browse_name,
                                         UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), *attributes, nullptr, nullptr);
        if (status != UA_STATUSCODE_GOOD) {
            d->rootNodeId = kObjectsFolder;
            reportStatus(QStringLiteral("Failed to create OPC UA root object; falling back to Objects folder"), status,
                         statusCodeText(status));
        }
    }

    syncTagNodes();

    d->sessionGuard = std::make_unique<OpcUaSessionGuard>();
    if (!d->sessionGuard->install(d->server.get()))
        qCDebug(lcOpcUa) << data.name << "sessions are guarded without their connections";
    d->sessionGuard->setReporter([this](const QString &message, const QString &details, bool error) {
        if (error)
            report(message, QString(), details);
        else
            logNotice(message, QString(), details);
    });
    d->sessionGuard->setWriteRefusals([this](int count, UA_StatusCode status, const QString &address) {
        onWritesRefused(count, status, address);
    });

    QString holder;
    if (OpcUaPortProbe::isTaken(settings.host, UA_UInt16(settings.port), &holder)) {
        // The stack would share the port with its holder instead of failing.
        qCWarning(lcOpcUa).noquote() << data.name << settings.endpointUrl() << holder;
        status = UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
    } else {
        status = d->server.startup();
    }
    if (status != UA_STATUSCODE_GOOD) {
        reportStatus(QStringLiteral("Failed to start open62541 server"), status, statusCodeText(status));
        stopServer();
        return false;
    }
    return true;
}

void OpcUaServer::stopServer()
{
    if (d->iterateTimer && d->iterateTimer->isActive())
        d->iterateTimer->stop();
    // Before the server: the descriptor it watches closes with the server's event loop.
    delete d->activity;
    d->activity = nullptr;
    d->ownWrites.clear();
    d->server.reset();
    d->sessionGuard.reset();
    d->tagContexts.clear();
    d->tagNodeIds.clear();
    d->rootNodeId.clear();
    d->namespaceIndex = 1;
}

QString OpcUaServer::invalidSettings() const
{
    // An empty address, like "0.0.0.0", means every interface.
    return NetworkSettingCheck::firstProblem(
        {NetworkSettingCheck::address(data.customData, OpcUaServerSettings::kIpKey, OpcUaServerSettings::kDefaultIp,
                                      NetworkSettingCheck::EmptyAddress::Allowed),
         NetworkSettingCheck::port(data.customData, OpcUaServerSettings::kPortKey,
                                   quint16(OpcUaServerSettings::kDefaultPort))});
}

void OpcUaServer::ConnectToPeer()
{
    if (!startServer()) {
        data.status = ConnectionState::ConnectionError;
        Q_EMIT ProtocolStatusChanged(data.name, QStringLiteral("Error"), false);
        return;
    }
    const OpcUaServerSettings settings = OpcUaServerSettings::fromCustomData(data.customData);
    d->iterateIntervalMs = settings.iterateIntervalMs;
    d->iterateTimer->setTimerType(Qt::CoarseTimer);
    d->iterateTimer->start(settings.iterateIntervalMs);
    watchServerActivity(quint16(settings.port));
    reportConnected();
}

void OpcUaServer::watchServerActivity(quint16 port)
{
    const int descriptor = OpcUaEventLoopDescriptor::find(port);
    if (descriptor < 0) {
        qCDebug(lcOpcUa) << data.name << "serves requests at the iterate interval only";
        return;
    }
    d->activity = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(d->activity, &QSocketNotifier::activated, this, &OpcUaServer::serveActivity);
}

void OpcUaServer::serveActivity()
{
    iterate();
    // Events the stack leaves in its loop (a socket it is closing only at a later
    // iteration) would wake the notifier again at once: it rests until the next timer
    // iteration, which is due within the iterate interval.
    if (d->activity && OpcUaEventLoopDescriptor::hasEvents(int(d->activity->socket()))) {
        d->activity->setEnabled(false);
        d->iterateTimer->setTimerType(Qt::CoarseTimer);
        d->iterateTimer->start(d->iterateIntervalMs);
    }
}

void OpcUaServer::DisconnectFromPeer()
{
    stopServer();
    reportConnectionLost();
}

void OpcUaServer::IterateServer()
{
    iterate();
    if (d->activity && !d->activity->isEnabled())
        d->activity->setEnabled(true);
}

void OpcUaServer::iterate()
{
    if (data.status != ConnectionState::Connected || !d->server || !d->server.isRunning())
        return;
    // The stack takes a recv() of 0 bytes (the peer has closed) for a passing error when
    // errno still holds EAGAIN or EINTR from an earlier call, as this thread's event loop
    // leaves it, and then keeps the socket open and its event pending: every wake-up finds
    // it again. Clearing errno lets it see the close and close the socket.
    errno = 0;
    qint64 next = UA_Server_run_iterate(d->server.get(), false);
    const qint64 guard_next = d->sessionGuard->sweep();
    if (!d->activity)
        return; // requests are only seen at the timer's fixed period
    if (guard_next >= 0)
        next = std::min(next, guard_next);
    if (!d->sessionGuard->hasSessions()) {
        // No session, so no subscription: the stack's timed work is housekeeping, done
        // within the second; the wake-ups of every resting server fall together.
        d->iterateTimer->setTimerType(Qt::VeryCoarseTimer);
        d->iterateTimer->start(kIdleIterationMs);
        return;
    }
    d->iterateTimer->setTimerType(Qt::CoarseTimer);
    d->iterateTimer->start(int(std::clamp<qint64>(next, d->iterateIntervalMs, kIdleIterationMs)));
}

// ---- tag variables -------------------------------------------------------------------

void OpcUaServer::syncTagNodes()
{
    if (!d->server)
        return;
    const QStringList known = d->tagNodeIds.keys();
    for (const QString &tag_name : known) {
        if (!data.tags.contains(tag_name))
            removeTagNode(tag_name, d->tagNodeIds.value(tag_name));
    }
    for (auto it = data.tags.cbegin(); it != data.tags.cend(); ++it) {
        if (!d->tagNodeIds.contains(it.key())) {
            addTagNode(it.key());
        } else if (const auto context = d->tagContexts.find(it.key()); context != d->tagContexts.end()) {
            context->second->value = it->value;
        }
    }
}

bool OpcUaServer::removeTagNode(const QString &tag_name, const QString &node_id_text)
{
    OpcUaNodeId node_id;
    if (!parseNodeId(node_id_text, d->namespaceIndex, node_id)) {
        report(QStringLiteral("Failed to parse OPC UA node id while removing tag"), QString(),
               QStringLiteral("tag=%1 node=%2").arg(tag_name, node_id_text));
        return false;
    }
    const UA_StatusCode deleted = UA_Server_deleteNode(d->server.get(), *node_id, true);
    if (deleted != UA_STATUSCODE_GOOD) {
        reportStatus(QStringLiteral("Failed to delete OPC UA node for removed tag"), deleted,
                     QStringLiteral("tag=%1 status=%2").arg(tag_name, statusCodeText(deleted)));
        const UA_StatusCode detached = UA_Server_setNodeContext(d->server.get(), *node_id, nullptr);
        if (detached != UA_STATUSCODE_GOOD) {
            // The node may still call the callbacks with this context: keep it alive.
            reportStatus(QStringLiteral("Failed to detach OPC UA node context after delete failure"), detached,
                         QStringLiteral("tag=%1 status=%2").arg(tag_name, statusCodeText(detached)));
            return false;
        }
    }
    d->tagContexts.erase(tag_name);
    d->tagNodeIds.remove(tag_name);
    d->ownWrites.remove(tag_name);
    return true;
}

void OpcUaServer::addTagNode(const QString &tag_name)
{
    const TagData tag = data.tags.value(tag_name);
    const QString node_id_text = OpcUaServerSettings::tagNodeIdText(tag, tag_name, d->namespaceIndex);
    OpcUaNodeId node_id;
    if (!parseNodeId(node_id_text, d->namespaceIndex, node_id)) {
        report(QStringLiteral("Failed to parse OPC UA node id"), QString(),
               QStringLiteral("tag=%1 node=%2").arg(tag_name, node_id_text));
        return;
    }

    OpcUaNodeId parent_id;
    UA_NodeId reference_type = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
    if (parseNodeId(d->rootNodeId, d->namespaceIndex, parent_id) && d->rootNodeId != kObjectsFolder) {
        reference_type = UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT);
    } else {
        parent_id.reset();
        *parent_id = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
    }

    OpcUaVariableAttributes attributes = OpcUaVariableAttributes::adopt(UA_VariableAttributes_default);
    attributes->displayName = localizedText(tag_name);
    attributes->dataType = UA_NODEID_NUMERIC(0, UA_NS0ID_STRING);
    attributes->valueRank = UA_VALUERANK_SCALAR;
    attributes->accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    attributes->userAccessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    const QByteArray initial = tag.value.toUtf8();
    const UA_String initial_view = stringView(initial);
    UA_Variant_setScalarCopy(&attributes->value, &initial_view, &UA_TYPES[UA_TYPES_STRING]);

    auto context = std::make_unique<TagNodeContext>();
    context->owner = this;
    context->tagName = tag_name;
    context->value = tag.value;

    UA_DataSource source;
    source.read = &OpcUaServer::readNodeValue;
    source.write = &OpcUaServer::writeNodeValue;
    const OpcUaQualifiedName browse_name = qualifiedName(d->namespaceIndex, tag_name);
    OpcUaNodeId added_id;
    const UA_StatusCode status = UA_Server_addDataSourceVariableNode(
        d->server.get(), *node_id, *parent_id, reference_type, *browse_name,
        UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), *attributes, source, context.get(), added_id.get());
    if (status != UA_STATUSCODE_GOOD) {
        reportStatus(QStringLiteral("Failed to add OPC UA variable node for tag"), status,
                     QStringLiteral("tag=%1 status=%2").arg(tag_name, statusCodeText(status)));
        return;
    }
    d->tagNodeIds.insert(tag_name, node_id_text);
    d->tagContexts[tag_name] = std::move(context);
}

// ---- values --------------------------------------------------------------------------

UA_StatusCode OpcUaServer::readNodeValue(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *,
                                         void *node_context, UA_Boolean, const UA_NumericRange *,
                                         UA_DataValue *value)
{
    if (!node_context || !value)
        return UA_STATUSCODE_BADINTERNALERROR;
    const auto *context = static_cast<const TagNodeContext *>(node_context);
    const QByteArray utf8 = context->value.toUtf8();
    const UA_String view = stringView(utf8);
    const UA_StatusCode copied = UA_Variant_setScalarCopy(&value->value, &view, &UA_TYPES[UA_TYPES_STRING]);
    if (copied != UA_STATUSCODE_GOOD)
        return copied;
    value->hasValue = true;
    value->hasStatus = true;
    value->status = UA_STATUSCODE_GOOD;
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode OpcUaServer::writeNodeValue(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *,
                                          void *node_context, const UA_NumericRange *, const UA_DataValue *value)
{
    if (!node_context || !value || !value->hasValue)
        return UA_STATUSCODE_BADINVALIDARGUMENT;
    auto *context = static_cast<TagNodeContext *>(node_context);
    const QString text = variantText(value->value);
    context->value = text;
    if (context->owner)
        context->owner->onNodeWritten(context->tagName, text);
    return UA_STATUSCODE_GOOD;
}

void OpcUaServer::onNodeWritten(const QString &tag_name, const QString &value)
{
    if (data.status != ConnectionState::Connected || d->ownWrites.contains(tag_name))
        return;
    const auto it = data.tags.find(tag_name);
    if (it != data.tags.end())
        UpdateTagValue(value, *it);
}

void OpcUaServer::onWritesRefused(int count, UA_StatusCode status, const QString &address)
{
    dropValues(DroppedValues::Reason::Refused, count);
    if (!d->refusedWrites.pass())
        return;
    reportStatus(QStringLiteral("OPC UA write refused"), status,
                 QStringLiteral("status=%1 address=%2").arg(statusCodeText(status), address));
}

void OpcUaServer::WriteValue(const QString &tag_name, const QString &value)
{
    if (!d->server || data.status != ConnectionState::Connected) {
        dropWrite(DroppedValues::Reason::NotConnected, tag_name);
        return;
    }
    if (!data.tags.contains(tag_name)) {
        dropWrite(DroppedValues::Reason::NoTarget, tag_name);
        return;
    }
    if (!d->tagNodeIds.contains(tag_name)) {
        // A tag made by a value routed to it gets its variable now; only this tag is looked
        // at, whatever the number of tags (the others got theirs when the server started, or
        // cannot have one).
        addTagNode(tag_name);
        if (!d->tagNodeIds.contains(tag_name)) {
            if (d->failedWrites.pass(QStringLiteral("no node ") + tag_name))
                report(QStringLiteral("Write failed: OPC UA server node was not created"), QString(),
                       QStringLiteral("tag=%1").arg(tag_name));
            dropWrite(DroppedValues::Reason::NoTarget, tag_name);
            return;
        }
    }
    // Clients read what the variable holds: a write that fails leaves it as it was.
    TagNodeContext *context = nullptr;
    if (const auto found = d->tagContexts.find(tag_name); found != d->tagContexts.end())
        context = found->second.get();
    const QString served = context ? context->value : QString();
    if (context)
        context->value = value;
    const auto dropped = [&](DroppedValues::Reason reason) {
        if (context)
            context->value = served;
        dropWrite(reason, tag_name);
    };

    const QString node_id_text = d->tagNodeIds.value(tag_name);
    OpcUaNodeId node_id;
    if (!parseNodeId(node_id_text, d->namespaceIndex, node_id)) {
        if (d->failedWrites.pass(QStringLiteral("node id ") + tag_name))
            report(QStringLiteral("Write failed: invalid OPC UA node id"), QString(),
                   QStringLiteral("tag=%1 node=%2").arg(tag_name, node_id_text));
        dropped(DroppedValues::Reason::NoTarget);
        return;
    }
    const QByteArray utf8 = value.toUtf8();
    const UA_String view = stringView(utf8);
    OpcUaVariant variant;
    UA_Variant_setScalarCopy(variant.get(), &view, &UA_TYPES[UA_TYPES_STRING]);

    // The stack calls writeNodeValue before writeValue returns; the entry tells
    // onNodeWritten that this write is ours and must not come back as a tag value.
    d->ownWrites.insert(tag_name);
    const UA_StatusCode status = UA_Server_writeValue(d->server.get(), *node_id, *variant);
    d->ownWrites.remove(tag_name);
    if (status != UA_STATUSCODE_GOOD) {
        if (d->failedWrites.pass(QStringLiteral("status ") + QString::number(status)))
            reportStatus(QStringLiteral("Write failed: open62541 writeValue returned an error"), status,
                         statusCodeText(status));
        dropped(DroppedValues::Reason::WriteFailed);
    }
}

// ---- reports -------------------------------------------------------------------------

void OpcUaServer::report(const QString &message, const QString &code, const QString &details) const
{
    logEvent(message, code, details);
}

void OpcUaServer::reportStatus(const QString &message, UA_StatusCode status, const QString &details) const
{
    report(message, statusNumber(status), details);
}
