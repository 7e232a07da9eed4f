// An open62541 server for the OPC UA client tests, listening on 127.0.0.1 and iterated
// by a timer of the test's main thread. Its namespace 1 holds the variables
// "ns=1;s=Text" (String "hello"), "ns=1;s=Number" (Int32 7), "ns=1;s=Flag" (Boolean
// false), "ns=1;s=Ratio" (Double 0.5), and for each other number type one variable named
// after the type holding 7 ("ns=1;s=SByte", "ns=1;s=Byte", "ns=1;s=Int16", "ns=1;s=UInt16",
// "ns=1;s=UInt32", "ns=1;s=Int64", "ns=1;s=UInt64", "ns=1;s=Float"), all readable and
// writable.
// Thread: used on the test's main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "OpcUaServerHandle.h"

class LoopbackUaServer : public QObject
{
    Q_OBJECT
public:
    explicit LoopbackUaServer(quint16 port);

    bool start();
    // Also offers Basic256Sha256 (sign, sign and encrypt) with this certificate and key,
    // trusts only trusted_client, and accepts only the login user / password (no
    // anonymous sessions). On its None endpoint the login's token policy names an
    // encrypting policy (the password travels encrypted with the server's certificate),
    // or, with clear_password_policy, the policy None (it would travel in clear).
    bool startSecured(const QByteArray &certificate, const QByteArray &key, const QByteArray &trusted_client,
                      const QString &user, const QString &password, bool clear_password_policy = false);
    // A self-signed certificate (DER) and its key for the application URI uri.
    static bool makeCertificate(const QString &uri, QByteArray &certificate, QByteArray &key);
    // With the openssl command: in dir, a root authority "root.der", an intermediate one
    // "intermediate.der" signed by it, the server's certificate "server.der" (the default
    // server application URI) signed by the intermediate with its key "server.key" (DER),
    // and "revoked.crl", the intermediate's revocation list naming the server's certificate.
    static bool makeCertificateChain(const QString &dir);
    void stop();
    // Stops answering (no more iterations) until stop or a new start.
    void pause() { iterateTimer_.stop(); }
    bool isRunning() const { return server_.isRunning(); }
    QString url() const;
    quint16 port() const { return port_; }

    // Text of a variable's value as the server holds it (empty when it cannot be read).
    QString valueText(const QString &node_id);
    UA_StatusCode setText(const QString &node_id, const QString &text);

private:
    bool addVariablesAndStart();

    quint16 port_;
    OpcUaServerHandle server_;
    QTimer iterateTimer_;
};
