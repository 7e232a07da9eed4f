// Pure helpers of the OPC UA client connection: settings texts, endpoint selection, the
// strict reading of node id texts and the library's log with the password cut out (the
// conversion of a value text for a node's data type is tst_ua_value_conversion's).
#include <QtTest>

#include "MessageCapture.h"
#include "OpcUaClient.h"
#include "OpcUaLibraryLog.h"
#include "OpcUaText.h"
#include "PeerText.h"

namespace {
// Builds an endpoint with only its security policy URI and mode set; everything else keeps
// UaEndpoint's defaults unless a test sets it afterwards.
UaEndpoint endpoint(const QString &policy_uri, UA_MessageSecurityMode mode)
{
    UaEndpoint e;
    e.securityPolicyUri = policy_uri;
    e.securityMode = mode;
    return e;
}
// The full policy URIs; the selection rows pass only the part after the hash ("None",
// "Basic256Sha256") and expect it to match these.
const QString kNone = QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#None");
const QString kBasic = QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
// Handed to the library logger so its lines reach Qt's message handler, where MessageCapture
// collects them.
Q_LOGGING_CATEGORY(lcLibraryLogTest, "test.opcua.library")
// How the library's line of a server's error message starts, up to the reason it quotes.
constexpr char kErrorLead[] = "Received an ERR response with StatusCode BadUserAccessDenied and the following reason: ";
} // namespace

class TestOpcUaClientHelpers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void settingTexts()
    {
        QCOMPARE(OpcUaClient::authTypeFromText("Certificate"), OpcUaAuthKind::Certificate);
        // Auth texts match case-sensitively: "certificate" is not recognised and falls back to
        // Anonymous, as the empty text does.
        QCOMPARE(OpcUaClient::authTypeFromText("certificate"), OpcUaAuthKind::Anonymous);
        QCOMPARE(OpcUaClient::authTypeFromText("Username & Password"), OpcUaAuthKind::UserNamePassword);
        QCOMPARE(OpcUaClient::authTypeFromText(""), OpcUaAuthKind::Anonymous);
        QCOMPARE(OpcUaClient::securityModeFromText(""), UA_MESSAGESECURITYMODE_NONE);
        QCOMPARE(OpcUaClient::securityModeFromText("None"), UA_MESSAGESECURITYMODE_NONE);
        QCOMPARE(OpcUaClient::securityModeFromText("Sign"), UA_MESSAGESECURITYMODE_SIGN);
        QCOMPARE(OpcUaClient::securityModeFromText("SignAndEncrypt"), UA_MESSAGESECURITYMODE_SIGNANDENCRYPT);
        // Unlike the auth type, a mis-cased security mode does not fall back: it gives INVALID,
        // while only the empty text means None.
        QCOMPARE(OpcUaClient::securityModeFromText("sign"), UA_MESSAGESECURITYMODE_INVALID);
    }

    // The library quotes the reason of a server's error message: a server that quotes the
    // login's password there (plain or as Base64 of "user:password") has it cut out of the
    // line before it is printed, also where the line is too long to be shown whole.
    void libraryLogCutsThePassword_data()
    {
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QByteArray("login op/pw-7Rk2q refused") << "login op/*** refused";
        // The logger must also spot the Base64 of "user:password", and the expected text shows the
        // whole encoded token replaced by "***".
        QTest::newRow("basic") << "Basic " + QByteArray("op:pw-7Rk2q").toBase64() << "Basic ***";
        // The password from the line's 506th byte on, across the 512 the line is shown in.
        const QByteArray padding(506 - qsizetype(qstrlen(kErrorLead)), 'x');
        // Lead plus padding fill the first 506 bytes, so the 8-byte password would run to byte
        // 514, past the 512 shown; the line must still end in "***" with none of it left.
        QTest::newRow("across the length shown") << padding + "pw-7Rk2q" << QString::fromLatin1(padding + "***");
    }
    void libraryLogCutsThePassword()
    {
        QFETCH(QByteArray, reason);
        QFETCH(QString, shown);
        UA_Logger *logger = newOpcUaLibraryLogger(&lcLibraryLogTest, PeerText::credentialSecrets("op", "pw-7Rk2q"));
        QVERIFY(logger);
        MessageCapture::install();
        // MessageCapture may already hold lines from earlier rows, so they are counted first and
        // exactly one more is expected after the log call.
        const qsizetype before = MessageCapture::messages().filter("following reason").size();
        UA_LOG_ERROR(logger, UA_LOGCATEGORY_CLIENT, "%s%.*s", kErrorLead, int(reason.size()), reason.constData());
        MessageCapture::uninstall();
        // Releases the logger made by newOpcUaLibraryLogger once capturing has stopped.
        logger->clear(logger);
        const QStringList lines = MessageCapture::messages().filter("following reason");
        QCOMPARE(lines.size(), before + 1);
        // endsWith because the captured line starts with whatever the handler and logger put
        // before the lead.
        QVERIFY2(lines.last().endsWith("reason: " + shown), qPrintable(lines.last()));
    }

    void endpointSelection_data()
    {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("expected");
        // Endpoints 1 and 2 both match Basic256Sha256 with Sign; expecting 1 shows the first match
        // in list order wins.
        QTest::newRow("first of two matches") << "Basic256Sha256" << int(UA_MESSAGESECURITYMODE_SIGN) << 1;
        QTest::newRow("none") << "None" << int(UA_MESSAGESECURITYMODE_NONE) << 0;
        // The policy text is compared case-sensitively, so "none" matches nothing.
        QTest::newRow("case differs") << "none" << int(UA_MESSAGESECURITYMODE_NONE) << -1;
        QTest::newRow("empty policy") << "" << int(UA_MESSAGESECURITYMODE_NONE) << -1;
        // A URI with no hash is matched by giving the whole URI.
        QTest::newRow("uri without hash") << "urn:custom" << int(UA_MESSAGESECURITYMODE_SIGN) << 3;
        // INVALID matches no endpoint, even endpoint 0, whose policy is None.
        QTest::newRow("invalid mode") << "None" << int(UA_MESSAGESECURITYMODE_INVALID) << -1;
    }
    void endpointSelection()
    {
        QFETCH(QString, policy);
        QFETCH(int, mode);
        QFETCH(int, expected);
        const QList<UaEndpoint> endpoints = {
            endpoint(kNone, UA_MESSAGESECURITYMODE_NONE), endpoint(kBasic, UA_MESSAGESECURITYMODE_SIGN),
            endpoint(kBasic, UA_MESSAGESECURITYMODE_SIGN), endpoint("urn:custom", UA_MESSAGESECURITYMODE_SIGN)};
        QCOMPARE(OpcUaClient::selectEndpoint(endpoints, policy, UA_MessageSecurityMode(mode)), expected);
        // An empty endpoint list gives -1 for every row.
        QCOMPARE(OpcUaClient::selectEndpoint({}, policy, UA_MessageSecurityMode(mode)), -1);
    }

    // A password is refused only where it would travel in clear: a None channel whose
    // first user-name token policy names no encrypting policy.
    void clearPassword_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("tokens"); // "<type>:<policy uri>" per token policy
        QTest::addColumn<bool>("refused");
        const QString user = QStringLiteral("user:");
        const int none = int(UA_MESSAGESECURITYMODE_NONE);
        // With Sign the channel protects the password, so even an empty token policy URI is not
        // refused.
        QTest::newRow("sign, token policy empty") << int(UA_MESSAGESECURITYMODE_SIGN) << QStringList{user} << false;
        QTest::newRow("sign and encrypt") << int(UA_MESSAGESECURITYMODE_SIGNANDENCRYPT) << QStringList{user + kNone}
                                          << false;
        // The anonymous token is passed over; the first user-name token names an encrypting
        // policy.
        QTest::newRow("none, token policy encrypts") << none << QStringList{"anonymous:", user + kBasic} << false;
        QTest::newRow("none, token policy none") << none << QStringList{user + kNone} << true;
        QTest::newRow("none, token policy empty") << none << QStringList{user} << true;
        // Only the first user-name token policy is looked at; the encrypting second one does not
        // help.
        QTest::newRow("none, first user policy counts") << none << QStringList{user, user + kBasic} << true;
        // With no user-name token policy at all, the password is refused.
        QTest::newRow("none, no password policy") << none << QStringList{"anonymous:" + kBasic} << true;
    }
    void clearPassword()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, tokens);
        QFETCH(bool, refused);
        // The endpoint's own policy is always kNone, so only the mode and the token policies vary
        // the outcome.
        UaEndpoint e = endpoint(kNone, UA_MessageSecurityMode(mode));
        auto description = std::make_shared<OpcUaEndpointDescription>();
        // The array is allocated through the library so it matches UA_TYPES' layout; its size
        // field is set next to match.
        description->get()->userIdentityTokens = static_cast<UA_UserTokenPolicy *>(
            UA_Array_new(size_t(tokens.size()), &UA_TYPES[UA_TYPES_USERTOKENPOLICY]));
        description->get()->userIdentityTokensSize = size_t(tokens.size());
        for (qsizetype i = 0; i < tokens.size(); ++i) {
            UA_UserTokenPolicy &policy = description->get()->userIdentityTokens[i];
            // Any type text other than "user" becomes an anonymous token.
            const QString type = tokens.at(i).section(':', 0, 0);
            policy.tokenType = type == "user" ? UA_USERTOKENTYPE_USERNAME : UA_USERTOKENTYPE_ANONYMOUS;
            // section(':', 1, -1) keeps everything after the first colon, so the URI's own "http:"
            // colon stays in it, and "user:" gives an empty URI.
            policy.securityPolicyUri = UA_STRING_ALLOC(tokens.at(i).section(':', 1, -1).toUtf8().constData());
        }
        e.description = description;
        // A non-empty reason text means the password is refused.
        QCOMPARE(!OpcUaClient::clearPasswordReason(e).isEmpty(), refused);
    }

    void nodeIdTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("node"); // printed standard form; empty: refused
        QTest::newRow("numeric") << "ns=3;i=1001" << "ns=3;i=1001";
        QTest::newRow("numeric, namespace 0") << "i=2258" << "i=2258";
        // Blanks around the whole text are trimmed, but blanks inside the prefix are refused (see
        // the later row).
        QTest::newRow("string with blanks around") << "  ns=2;s=Pump 1 " << "ns=2;s=Pump 1";
        // Everything after "s=" is the identifier, including ';' and '='.
        QTest::newRow("string keeps ; and =") << "ns=1;s=a;b=c" << "ns=1;s=a;b=c";
        QTest::newRow("guid") << "ns=4;g=09087e75-8e5e-499b-954f-f2a9603db28a"
                              << "ns=4;g=09087e75-8e5e-499b-954f-f2a9603db28a";
        QTest::newRow("bytes") << "ns=1;b=AQID" << "ns=1;b=AQID";
        // The UInt16 and UInt32 maxima; the rows with one more are refused.
        QTest::newRow("largest namespace and number") << "ns=65535;i=4294967295" << "ns=65535;i=4294967295";
        QTest::newRow("blank") << "  " << "";
        QTest::newRow("bare text") << "Flow rate" << "";
        // Prefixes are matched case-sensitively.
        QTest::newRow("upper-case prefix") << "NS=2;S=X" << "";
        QTest::newRow("blanks inside the prefix") << "ns = 2; s=X" << "";
        QTest::newRow("empty string id") << "ns=2;s=" << "";
        QTest::newRow("namespace too large") << "ns=65536;i=1" << "";
        QTest::newRow("number too large") << "i=4294967296" << "";
        QTest::newRow("signed number") << "i=-1" << "";
        QTest::newRow("number with text") << "i=12a" << "";
        QTest::newRow("malformed guid") << "g=1234" << "";
        QTest::newRow("malformed base64") << "b=@@@" << "";
        QTest::newRow("unknown kind") << "ns=1;x=5" << "";
        QTest::newRow("namespace only") << "ns=1" << "";
        // Only the index form "ns=" is read; the namespace-URI form is refused.
        QTest::newRow("namespace uri form") << "nsu=urn:x;s=A" << "";
    }
    void nodeIdTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, node);
        OpcUaNodeId id;
        QCOMPARE(parseStandardNodeId(text, id), !node.isEmpty());
        OpcUaString printed;
        // A refused text leaves id as the null node, which prints as "i=0"; the comparison below
        // relies on that.
        UA_NodeId_print(id.get(), printed.get());
        QCOMPARE(QString::fromUtf8(reinterpret_cast<const char *>(printed->data), qsizetype(printed->length)),
                 node.isEmpty() ? QStringLiteral("i=0") : node);
    }
};

// Runs without a GUI application object; none of these helpers need one.
QTEST_GUILESS_MAIN(TestOpcUaClientHelpers)
#include "tst_opcua_client_helpers.moc"
