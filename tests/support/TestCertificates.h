// Throw-away TLS certificates for tests, made with the openssl command in a temporary folder:
// a CA and a server certificate it signed for "localhost" and 127.0.0.1.
// Thread: used on the test's main thread only.
#pragma once

#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

class TestCertificates
{
public:
    // Makes the CA and the server certificate; empty on success, else why it failed.
    QString create(const QString &commonName = QStringLiteral("Quenderfall Test CA"));

    QString caCertificatePath() const { return dir.filePath(QStringLiteral("ca.crt")); }
    QString serverCertificatePath() const { return dir.filePath(QStringLiteral("server.crt")); }
    QString serverKeyPath() const { return dir.filePath(QStringLiteral("server.key")); }
    QSslCertificate caCertificate() const;

    // Adds the CA to the process-wide default TLS configuration, which every socket that
    // does not set its own configuration verifies peers against.
    void trustProcessWide() const;

private:
    QString openssl(const QStringList &arguments);
    QTemporaryDir dir;
};
