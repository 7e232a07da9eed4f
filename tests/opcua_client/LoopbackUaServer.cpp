#include "LoopbackUaServer.h"

#include <open62541/server_config_default.h>

#include "OpcUaOwned.h"
#include "OpcUaServer.h"
#include "OpcUaText.h"

namespace {
OpcUaNodeId nodeId(const QString &text)
{
    OpcUaNodeId id;
    OpcUaServer::parseNodeId(text, 1, id);
    return id;
}

UA_StatusCode addVariable(UA_Server *server, const char *name, const void *value, const UA_DataType *type)
{
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    UA_Variant_setScalar(&attributes.value, const_cast<void *>(value), type);
    attributes.dataType = type->typeId;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>(name));
    return UA_Server_addVariableNode(server, UA_NODEID_STRING(1, const_cast<char *>(name)),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                     UA_QUALIFIEDNAME(1, const_cast<char *>(name)),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
}
} // namespace

LoopbackUaServer::LoopbackUaServer(quint16 port) : port_(port)
{
    iterateTimer_.setInterval(5);
    connect(&iterateTimer_, &QTimer::timeout, this, [this] {
        if (server_.isRunning())
            UA_Server_run_iterate(server_.get(), false);
    });
}

QString LoopbackUaServer::url() const
{
    return QStringLiteral("opc.tcp://127.0.0.1:%1").arg(port_);
}

bool LoopbackUaServer::start()
{
    if (!server_.create())
        return false;
    UA_ServerConfig *config = server_.config();
    if (UA_ServerConfig_setMinimalCustomBuffer(config, port_, nullptr, 0, 0) != UA_STATUSCODE_GOOD)
        return false;
    auto *urls = static_cast<UA_String *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    urls[0] = UA_String_fromChars(url().toUtf8().constData());
    UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config->serverUrls = urls;
    config->serverUrlsSize = 1;

    UA_String text = UA_STRING(const_cast<char *>("hello"));
    const UA_Int32 number = 7;
    const UA_Boolean flag = false;
    if (addVariable(server_.get(), "Text", &text, &UA_TYPES[UA_TYPES_STRING]) != UA_STATUSCODE_GOOD ||
        addVariable(server_.get(), "Number", &number, &UA_TYPES[UA_TYPES_INT32]) != UA_STATUSCODE_GOOD ||
        addVariable(server_.get(), "Flag", &flag, &UA_TYPES[UA_TYPES_BOOLEAN]) != UA_STATUSCODE_GOOD)
        return false;
    if (server_.startup() != UA_STATUSCODE_GOOD)
        return false;
    iterateTimer_.start();
    return true;
}

void LoopbackUaServer::stop()
{
    iterateTimer_.stop();
    server_.reset();
}

QString LoopbackUaServer::valueText(const QString &node_id)
{
    OpcUaVariant value;
    if (!server_.get() || UA_Server_readValue(server_.get(), *nodeId(node_id), value.get()) != UA_STATUSCODE_GOOD)
        return QString();
    return variantText(*value);
}

UA_StatusCode LoopbackUaServer::setText(const QString &node_id, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    const UA_String view = stringView(utf8);
    UA_Variant value;
    UA_Variant_setScalar(&value, const_cast<UA_String *>(&view), &UA_TYPES[UA_TYPES_STRING]);
    return UA_Server_writeValue(server_.get(), *nodeId(node_id), value);
}
