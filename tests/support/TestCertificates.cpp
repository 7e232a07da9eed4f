/*
 * Builds a small PKI with the openssl command in three runs: a self-signed CA, a server key with
 * its signing request, and the server certificate that the CA signs from that request with an
 * extensions file. Every run writes into dir, which goes away with the object. The first run that
 * fails ends create() with openssl's own message.
 */
#include "TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

QString TestCertificates::create(const QString &commonName)
{
    if (!dir.isValid())
        return QStringLiteral("no temporary folder");
    // A fresh P-256 key for each request, written unencrypted (-nodes) so a server can load it
    // without a pass phrase.
    const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The CA is self-signed, valid for two days, and marked critical as a CA that may sign
    // certificates and revocation lists.
    QString error = openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                            + QStringList{QStringLiteral("-keyout"), dir.filePath(QStringLiteral("ca.key")),
                                          QStringLiteral("-out"), caCertificatePath(), QStringLiteral("-days"),
                                          QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                                          QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                          QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    if (!error.isEmpty())
        return error;
    error = openssl(QStringList{QStringLiteral("req")} + ecKey
                    + QStringList{QStringLiteral("-keyout"), serverKeyPath(), QStringLiteral("-out"),
                                  dir.filePath(QStringLiteral("server.csr")), QStringLiteral("-subj"),
                                  QStringLiteral("/CN=localhost")});
    if (!error.isEmpty())
        return error;
    QFile extensions(dir.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly))
        return extensions.errorString();
    extensions.write("basicConstraints=CA:FALSE\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    extensions.close();
    // -CAcreateserial also writes a serial file next to ca.crt in dir.
    return openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    dir.filePath(QStringLiteral("server.csr")), QStringLiteral("-CA"), caCertificatePath(),
                    QStringLiteral("-CAkey"), dir.filePath(QStringLiteral("ca.key")), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-out"), serverCertificatePath(), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), extensions.fileName()});
}

QSslCertificate TestCertificates::caCertificate() const
{
    const auto certificates = QSslCertificate::fromPath(caCertificatePath());
    // A null certificate when the file is missing or holds no PEM certificate.
    return certificates.isEmpty() ? QSslCertificate() : certificates.first();
}

void TestCertificates::trustProcessWide() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Changes only the default, so configurations taken from it afterwards carry the CA; copies
    // taken earlier keep their old list.
    configuration.addCaCertificate(caCertificate());
    QSslConfiguration::setDefaultConfiguration(configuration);
}

QString TestCertificates::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // Fails on a timeout (30 s), a crash or a non-zero exit; the message names the subcommand and
    // carries the merged output, errors included.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("openssl %1 failed: %2").arg(arguments.first(), QString::fromLocal8Bit(process.readAll()));
    return QString();
}
