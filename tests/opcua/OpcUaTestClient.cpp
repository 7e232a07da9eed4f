/*
 * Gives tests a blocking OPC UA client built on open62541, which connects, browses, reads and
 * writes nodes named by their text form. Construction makes the client, turns its default logger
 * quiet when that logger can be cleared, and sets a ten-second timeout. createSessionsOnly opens
 * only a secure channel and sends raw CreateSession requests without activating them.
 * currentSessionCount reads the server's own diagnostics.
 */
#include "OpcUaTestClient.h"

#include <QtGlobal>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include "OpcUaText.h"

namespace {
// Discards every message; it is installed as the default logger's callback.
void quietLog(void *, UA_LogLevel, UA_LogCategory, const char *, va_list) {}

// Returns the open62541 text form of a node id, or an empty string if printing fails.
QString nodeIdText(const UA_NodeId &id)
{
    OpcUaString text;
    if (UA_NodeId_print(&id, text.get()) != UA_STATUSCODE_GOOD)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char *>(text->data), qsizetype(text->length));
}

// UA_String carries no terminating zero, so its explicit length bounds the conversion.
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
    // The open62541 client timeout is in milliseconds.
    config->timeout = 10000;
}

OpcUaTestClient::~OpcUaTestClient()
{
    UA_Client_delete(client_);
}

UA_StatusCode OpcUaTestClient::connect(const QString &endpoint_url)
{
    // The temporary UTF-8 array lives until the end of the full expression, which covers the whole
    // connect call.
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

// Returns -1 when the lookup fails, for example when the server lists no such namespace URI.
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
    // Browses one node forward along hierarchical references and their subtypes, asking for every
    // result field; a maximum of 0 references per node means no limit.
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
    // Gives an empty list when the service fails or the response does not hold exactly one result.
    if (response->responseHeader.serviceResult != UA_STATUSCODE_GOOD || response->resultsSize != 1)
        return references;
    const UA_BrowseResult &result = response->results[0];
    for (size_t i = 0; i < result.referencesSize; ++i) {
        const UA_ReferenceDescription &ref = result.references[i];
        // The reference type is kept only when it is numeric, and is 0 otherwise.
        references.append({stringText(ref.browseName.name), nodeIdText(ref.nodeId.nodeId),
                           ref.referenceTypeId.identifierType == UA_NODEIDTYPE_NUMERIC
                               ? ref.referenceTypeId.identifier.numeric
                               : 0});
    }
    return references;
}

// isString and text are set only for a good read of a scalar String; for any other value only the
// status is filled in.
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
    // setScalarCopy copies the viewed bytes into the variant.
    UA_Variant_setScalarCopy(variant.get(), &view, &UA_TYPES[UA_TYPES_STRING]);
    return writeVariant(node_id, *variant);
}

UA_StatusCode OpcUaTestClient::writeVariant(const QString &node_id, const UA_Variant &value)
{
    return UA_Client_writeValueAttribute(client_, *nodeId(node_id), &value);
}

// Puts noSession on this client's config, which stays set afterwards. Returns how many of count
// sessions the server created, and reports the largest revised timeout among them, or 0 when none
// were created.
int OpcUaTestClient::createSessionsOnly(const QString &endpoint_url, int count, double requested_timeout_ms,
                                        double *granted_timeout_ms)
{
    if (granted_timeout_ms)
        *granted_timeout_ms = 0;
    UA_Client_getConfig(client_)->noSession = true;
    if (UA_Client_connectSecureChannel(client_, endpoint_url.toUtf8().constData()) != UA_STATUSCODE_GOOD)
        return 0;
    int created = 0;
    for (int i = 0; i < count; ++i) {
        UA_CreateSessionRequest request;
        UA_CreateSessionRequest_init(&request);
        request.requestedSessionTimeout = requested_timeout_ms;
        // The strings allocated here are released by UA_CreateSessionRequest_clear below.
        request.endpointUrl = UA_STRING_ALLOC(endpoint_url.toUtf8().constData());
        request.sessionName = UA_STRING_ALLOC("hog");
        request.clientNonce = UA_BYTESTRING_NULL;
        OpcUaOwned<UA_CreateSessionResponse, UA_TYPES_CREATESESSIONRESPONSE> response;
        __UA_Client_Service(client_, &request, &UA_TYPES[UA_TYPES_CREATESESSIONREQUEST], response.get(),
                            &UA_TYPES[UA_TYPES_CREATESESSIONRESPONSE]);
        UA_CreateSessionRequest_clear(&request);
        // A refused request is not counted and does not change the reported timeout.
        if (response->responseHeader.serviceResult != UA_STATUSCODE_GOOD)
            continue;
        ++created;
        if (granted_timeout_ms)
            *granted_timeout_ms = qMax(*granted_timeout_ms, response->revisedSessionTimeout);
    }
    return created;
}

// Returns -1 when the read fails or the value is not a scalar UInt32.
int OpcUaTestClient::currentSessionCount()
{
    OpcUaVariant value;
    const UA_NodeId node = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SERVERDIAGNOSTICSSUMMARY_CURRENTSESSIONCOUNT);
    if (UA_Client_readValueAttribute(client_, node, value.get()) != UA_STATUSCODE_GOOD
        || !UA_Variant_hasScalarType(value.get(), &UA_TYPES[UA_TYPES_UINT32]))
        return -1;
    return int(*static_cast<const UA_UInt32 *>(value->data));
}
