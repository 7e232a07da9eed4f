#include "LoopbackUaServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server_config_default.h>

#include "OpcUaOwned.h"
#include "OpcUaServer.h"
#include "OpcUaText.h"

namespace {
// The parse status is ignored, so text that does not parse yields the null node id that
// parseNodeId leaves behind.
OpcUaNodeId nodeId(const QString &text)
{
    OpcUaNodeId id;
    OpcUaServer::parseNodeId(text, 1, id);
    return id;
}

// UA_Variant_setScalar only points the attributes at the caller's value. UA_Server_addVariableNode
// copies the attributes into the new node, so the caller's locals may go out of scope afterwards.
// The node id and browse name are both the name as a string in namespace 1, placed under the
// Objects folder through Organizes. dataType is set to the value's type so the declared type
// matches the value.
UA_StatusCode addVariable(UA_Server *server, const char *name, const void *value, const UA_DataType *type)
{
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    UA_Variant_setScalar(&attributes.value, const_cast<void *>(value), type);
    attributes.dataType = type->typeId;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    // The const_casts only satisfy macros that take char pointers; nothing here writes through
    // them.
    attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>(name));
    return UA_Server_addVariableNode(server, UA_NODEID_STRING(1, const_cast<char *>(name)),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                     UA_QUALIFIEDNAME(1, const_cast<char *>(name)),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
}
} // namespace

// Each tick runs one non-blocking iteration (false means do not wait). It checks isRunning first,
// so ticks before startup or after stop do nothing.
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

// The minimal configuration gets no certificate (nullptr), so only the None security policy is
// offered.
bool LoopbackUaServer::start()
{
    if (!server_.create())
        return false;
    UA_ServerConfig *config = server_.config();
    if (UA_ServerConfig_setMinimalCustomBuffer(config, port_, nullptr, 0, 0) != UA_STATUSCODE_GOOD)
        return false;
    return addVariablesAndStart();
}

// The certificate and key enable the encrypting policies alongside None. The trust list holds just
// the one client certificate, and the issuer and revocation lists are empty (nullptr with count
// 0).
bool LoopbackUaServer::startSecured(const QByteArray &certificate, const QByteArray &key,
                                    const QByteArray &trusted_client, const QString &user, const QString &password,
                                    bool clear_password_policy)
{
    if (!server_.create())
        return false;
    UA_ServerConfig *config = server_.config();
    const UA_ByteString cert = stringView(certificate);
    const UA_ByteString private_key = stringView(key);
    const UA_ByteString trusted = stringView(trusted_client);
    if (UA_ServerConfig_setDefaultWithSecurityPolicies(config, port_, &cert, &private_key, &trusted, 1, nullptr, 0,
                                                       nullptr, 0) != UA_STATUSCODE_GOOD)
        return false;
    // The UTF-8 copies live in named locals so the login's string views point into buffers that
    // stay alive during UA_AccessControl_default.
    const QByteArray user_utf8 = user.toUtf8();
    const QByteArray password_utf8 = password.toUtf8();
    UA_UsernamePasswordLogin login;
    login.username = stringView(user_utf8);
    login.password = stringView(password_utf8);
    // Anonymous sessions are refused (false), and exactly one login is accepted. The user token
    // policies name the URI of the last security policy in the config.
    if (UA_AccessControl_default(config, false, &config->securityPolicies[config->securityPoliciesSize - 1].policyUri,
                                 1, &login) != UA_STATUSCODE_GOOD)
        return false;
    // The login's token policy, with the policy that encrypts the password replaced by None.
    const UA_UserTokenPolicy *login_policy = nullptr;
    // Keeps the last username token policy found. If there is none, login_policy stays null and
    // the endpoint rewrite below does nothing.
    for (size_t i = 0; i < config->accessControl.userTokenPoliciesSize; ++i) {
        if (config->accessControl.userTokenPolicies[i].tokenType == UA_USERTOKENTYPE_USERNAME)
            login_policy = &config->accessControl.userTokenPolicies[i];
    }
    // Only with clear_password_policy: each None-mode endpoint's token list is freed and replaced
    // by a single copy of the username policy, whose security policy URI is set to None. This lets
    // a client send the password in clear there. Because the copy is allocated with UA_new, it can
    // be freed later as an array of one.
    for (size_t i = 0; clear_password_policy && login_policy && i < config->endpointsSize; ++i) {
        UA_EndpointDescription &endpoint = config->endpoints[i];
        if (endpoint.securityMode != UA_MESSAGESECURITYMODE_NONE)
            continue;
        auto *policy = static_cast<UA_UserTokenPolicy *>(UA_new(&UA_TYPES[UA_TYPES_USERTOKENPOLICY]));
        UA_UserTokenPolicy_copy(login_policy, policy);
        // Clearing first frees the copied URI before it is replaced by the newly allocated None
        // URI.
        UA_String_clear(&policy->securityPolicyUri);
        policy->securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
        UA_Array_delete(endpoint.userIdentityTokens, endpoint.userIdentityTokensSize,
                        &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
        endpoint.userIdentityTokens = policy;
        endpoint.userIdentityTokensSize = 1;
    }
    return addVariablesAndStart();
}

// The subject holds an organization and a common name. The alternative names are DNS localhost and
// "URI:" plus uri, with uri_entry kept alive in a local through the call. The key size of 2048
// bits goes in through the parameter map, which is deleted before the status check so it is freed
// on failure too. The DER output lands in owned byte strings and is copied into the QByteArrays.
bool LoopbackUaServer::makeCertificate(const QString &uri, QByteArray &certificate, QByteArray &key)
{
    UA_String subject[2] = {UA_STRING_STATIC("O=Quenderfall Tests"), UA_STRING_STATIC("CN=loopback")};
    const QByteArray uri_entry = ("URI:" + uri).toUtf8();
    UA_String alt_names[2] = {UA_STRING_STATIC("DNS:localhost"), stringView(uri_entry)};
    UA_UInt16 key_bits = 2048;
    UA_KeyValueMap *params = UA_KeyValueMap_new();
    UA_KeyValueMap_setScalar(params, UA_QUALIFIEDNAME(0, const_cast<char *>("key-size-bits")), &key_bits,
                             &UA_TYPES[UA_TYPES_UINT16]);
    OpcUaOwned<UA_ByteString, UA_TYPES_BYTESTRING> der_key;
    OpcUaOwned<UA_ByteString, UA_TYPES_BYTESTRING> der_certificate;
    const UA_StatusCode status = UA_CreateCertificate(UA_Log_Stdout, subject, 2, alt_names, 2, UA_CERTIFICATEFORMAT_DER,
                                                      params, der_key.get(), der_certificate.get());
    UA_KeyValueMap_delete(params);
    if (status != UA_STATUSCODE_GOOD)
        return false;
    certificate = QByteArray(reinterpret_cast<const char *>(der_certificate->data), qsizetype(der_certificate->length));
    key = QByteArray(reinterpret_cast<const char *>(der_key->data), qsizetype(der_key->length));
    return true;
}

// Writes the extension files and the minimal "openssl ca" setup first: index.txt is the database
// that records the revocation, and crlnumber numbers the list. Then it runs each openssl step in
// order.
bool LoopbackUaServer::makeCertificateChain(const QString &dir)
{
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(QDir(dir).filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    // Arguments are split on single spaces, so no argument may contain a blank, which is why the
    // subjects are written as /CN=root and the like. A crash, a timeout of 60 s or a non-zero exit
    // each count as failure.
    const auto openssl = [&](const QString &arguments) {
        QProcess process;
        process.setWorkingDirectory(dir);
        process.start(QStringLiteral("openssl"), arguments.split(u' '));
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    };
    const QString authority = QStringLiteral("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    if (!write("authority.ext", authority.toUtf8())
        || !write("server.ext", "basicConstraints=CA:FALSE\n"
                                "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment\n"
                                "extendedKeyUsage=serverAuth,clientAuth\n"
                                "subjectAltName=URI:urn:open62541.server.application,DNS:localhost\n")
        || !write("ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\n"
                            "default_md=sha256\ndefault_crl_days=30\n")
        || !write("index.txt", "") || !write("crlnumber", "01\n"))
        return false;
    // The order matters: a self-signed root, then an intermediate signed by the root with CA
    // extensions, then the server signed by the intermediate with server.ext. After that the
    // server certificate is revoked in the intermediate's database, the revocation list is
    // generated, and finally everything is converted to DER.
    const QStringList steps = {
        "req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj /CN=root "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
        "req -newkey rsa:2048 -nodes -keyout intermediate.key -out intermediate.csr -subj /CN=intermediate",
        "x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -CAcreateserial -out intermediate.pem "
        "-days 30 -extfile authority.ext",
        "req -newkey rsa:2048 -nodes -keyout server.pem.key -out server.csr -subj /CN=server",
        "x509 -req -in server.csr -CA intermediate.pem -CAkey intermediate.key -CAcreateserial -out server.pem "
        "-days 30 -extfile server.ext",
        "ca -config ca.cnf -revoke server.pem -keyfile intermediate.key -cert intermediate.pem",
        "ca -config ca.cnf -gencrl -keyfile intermediate.key -cert intermediate.pem -out revoked.crl.pem",
        "crl -in revoked.crl.pem -outform DER -out revoked.crl",
        "x509 -in root.pem -outform DER -out root.der",
        "x509 -in intermediate.pem -outform DER -out intermediate.der",
        "x509 -in server.pem -outform DER -out server.der",
        "rsa -in server.pem.key -outform DER -out server.key",
    };
    // std::all_of stops at the first failing step, so later steps never run on files an earlier
    // step did not make.
    return std::all_of(steps.cbegin(), steps.cend(), openssl);
}

// The new URL array is built before the old one is freed and replaced, leaving exactly one
// advertised URL with port_. If any variable fails to be added, it returns false before startup.
bool LoopbackUaServer::addVariablesAndStart()
{
    UA_ServerConfig *config = server_.config();
    auto *urls = static_cast<UA_String *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    // UA_String_fromChars copies the bytes before the temporary QByteArray is destroyed at the end
    // of the statement.
    urls[0] = UA_String_fromChars(url().toUtf8().constData());
    UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config->serverUrls = urls;
    config->serverUrlsSize = 1;

    // UA_STRING without a copy suffices here, because the added node keeps its own copy of the
    // value.
    UA_String text = UA_STRING(const_cast<char *>("hello"));
    const UA_Int32 number = 7;
    const UA_Boolean flag = false;
    const UA_Double ratio = 0.5;
    if (addVariable(server_.get(), "Text", &text, &UA_TYPES[UA_TYPES_STRING]) != UA_STATUSCODE_GOOD ||
        addVariable(server_.get(), "Number", &number, &UA_TYPES[UA_TYPES_INT32]) != UA_STATUSCODE_GOOD ||
        addVariable(server_.get(), "Flag", &flag, &UA_TYPES[UA_TYPES_BOOLEAN]) != UA_STATUSCODE_GOOD ||
        addVariable(server_.get(), "Ratio", &ratio, &UA_TYPES[UA_TYPES_DOUBLE]) != UA_STATUSCODE_GOOD)
        return false;
    // One variable of each other number type, named after it, holding 7.
    const UA_SByte sbyte = 7;
    const UA_Byte byte = 7;
    const UA_Int16 int16 = 7;
    const UA_UInt16 uint16 = 7;
    const UA_UInt32 uint32 = 7;
    const UA_Int64 int64 = 7;
    const UA_UInt64 uint64 = 7;
    const UA_Float real = 7;
    // Pairs each name with the address of its local and its type index. The name is also the node
    // id string, e.g. "Int16" becomes ns=1;s=Int16.
    const struct
    {
        const char *name;
        const void *value;
        int type;
    } numbers[] = {{"SByte", &sbyte, UA_TYPES_SBYTE},    {"Byte", &byte, UA_TYPES_BYTE},
                   {"Int16", &int16, UA_TYPES_INT16},    {"UInt16", &uint16, UA_TYPES_UINT16},
                   {"UInt32", &uint32, UA_TYPES_UINT32}, {"Int64", &int64, UA_TYPES_INT64},
                   {"UInt64", &uint64, UA_TYPES_UINT64}, {"Float", &real, UA_TYPES_FLOAT}};
    for (const auto &number_type : numbers) {
        if (addVariable(server_.get(), number_type.name, number_type.value, &UA_TYPES[number_type.type])
            != UA_STATUSCODE_GOOD)
            return false;
    }
    // The timer starts only after a successful startup.
    if (server_.startup() != UA_STATUSCODE_GOOD)
        return false;
    iterateTimer_.start();
    return true;
}

// The timer stops before server_ is reset, so no tick reaches the server while it is torn down.
void LoopbackUaServer::stop()
{
    iterateTimer_.stop();
    server_.reset();
}

// Returns empty text when server_.get() is null or the read fails. Empty text can also come from
// variantText itself, e.g. for arrays.
QString LoopbackUaServer::valueText(const QString &node_id)
{
    OpcUaVariant value;
    if (!server_.get() || UA_Server_readValue(server_.get(), *nodeId(node_id), value.get()) != UA_STATUSCODE_GOOD)
        return QString();
    return variantText(*value);
}

// Builds a String variant without a copy: value points at view, which points into utf8, and both
// live until UA_Server_writeValue returns. The returned status is the server's answer to the
// write.
UA_StatusCode LoopbackUaServer::setText(const QString &node_id, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    const UA_String view = stringView(utf8);
    UA_Variant value;
    UA_Variant_setScalar(&value, const_cast<UA_String *>(&view), &UA_TYPES[UA_TYPES_STRING]);
    return UA_Server_writeValue(server_.get(), *nodeId(node_id), value);
}
