#include "OpcUaTestClient.h"

#include <QtGlobal>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include "OpcUaText.h"

namespace {
void quietLog(void *, UA_LogLevel, UA_LogCategory, const char *, va_list) {}

QString nodeIdText(const UA_NodeId &id)
{
    OpcUaString text;
    if (UA_NodeId_print(&id, text.get()) != UA_STATUSCODE_GOOD)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char *>(text->data), qsizetype(text->length));
}

QString stringText(const UA_String &text)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(text.data), qsizetype(text.length));
}
} // namespace

OpcUaTestClient::OpcUaTestClient() : client_(UA_Client_new())
{
    UA_ClientConfig *config = UA_Client_getConfig(client_);
    // The default logger is allocated per client; silence it in place.
    if (config->logging && config->logging->clear)
        config->logging->log = &quietLog;
    config->timeout = 10000;
}

OpcUaTestClient::~OpcUaTestClient()
{
    UA_Client_delete(client_);
}

UA_StatusCode OpcUaTestClient::connect(const QString &endpoint_url)
{
    return UA_Client_connect(client_, endpoint_url.toUtf8().constData());
}

void OpcUaTestClient::disconnect()
{
    UA_Client_disconnect(client_);
}

OpcUaNodeId OpcUaTestClient::nodeId(const QString &text)
{
    OpcUaNodeId id;
    const QByteArray utf8 = text.toUtf8();
    UA_NodeId_parse(id.get(), stringView(utf8));
    return id;
}

int OpcUaTestClient::namespaceIndex(const QString &uri)
{
    const QByteArray utf8 = uri.toUtf8();
    UA_String view = stringView(utf8);
    UA_UInt16 index = 0;
    if (UA_Client_NamespaceGetIndex(client_, &view, &index) != UA_STATUSCODE_GOOD)
        return -1;
    return index;
}

QList<OpcUaTestClient::Reference> OpcUaTestClient::browse(const QString &node_id)
{
    OpcUaOwned<UA_BrowseRequest, UA_TYPES_BROWSEREQUEST> request;
    request->requestedMaxReferencesPerNode = 0;
    request->nodesToBrowse = UA_BrowseDescription_new();
    request->nodesToBrowseSize = 1;
    UA_NodeId_copy(nodeId(node_id).get(), &request->nodesToBrowse[0].nodeId);
    request->nodesToBrowse[0].browseDirection = UA_BROWSEDIRECTION_FORWARD;
    request->nodesToBrowse[0].referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
    request->nodesToBrowse[0].includeSubtypes = true;
    request->nodesToBrowse[0].resultMask = UA_BROWSERESULTMASK_ALL;

    OpcUaOwned<UA_BrowseResponse, UA_TYPES_BROWSERESPONSE> response =
        OpcUaOwned<UA_BrowseResponse, UA_TYPES_BROWSERESPONSE>::adopt(UA_Client_Service_browse(client_, *request));
    QList<Reference> references;
    if (response->responseHeader.serviceResult != UA_STATUSCODE_GOOD || response->resultsSize != 1)
        return references;
    const UA_BrowseResult &result = response->results[0];
    for (size_t i = 0; i < result.referencesSize; ++i) {
        const UA_ReferenceDescription &ref = result.references[i];
        references.append({stringText(ref.browseName.name), nodeIdText(ref.nodeId.nodeId),
                           ref.referenceTypeId.identifierType == UA_NODEIDTYPE_NUMERIC
                               ? ref.referenceTypeId.identifier.numeric
                               : 0});
    }
    return references;
}

OpcUaTestClient::Value OpcUaTestClient::read(const QString &node_id)
{
    OpcUaVariant variant;
    Value value;
    value.status = UA_Client_readValueAttribute(client_, *nodeId(node_id), variant.get());
    if (value.status == UA_STATUSCODE_GOOD && UA_Variant_hasScalarType(variant.get(), &UA_TYPES[UA_TYPES_STRING])) {
        value.isString = true;
        value.text = stringText(*static_cast<const UA_String *>(variant->data));
    }
    return value;
}

UA_StatusCode OpcUaTestClient::writeString(const QString &node_id, const QByteArray &utf8)
{
    const UA_String view = stringView(utf8);
    OpcUaVariant variant;
    UA_Variant_setScalarCopy(variant.get(), &view, &UA_TYPES[UA_TYPES_STRING]);
    return writeVariant(node_id, *variant);
}

UA_StatusCode OpcUaTestClient::writeVariant(const QString &node_id, const UA_Variant &value)
{
    return UA_Client_writeValueAttribute(client_, *nodeId(node_id), &value);
}
