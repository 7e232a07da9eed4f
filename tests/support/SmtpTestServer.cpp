/*
 * Drives a Python SMTP test server as a child process. start() builds its command line from
 * Options, waits for its "READY <port>" line on standard output, and keeps any bytes after that
 * line in pending. Every later output line is one JSON record of an accepted message, which
 * readOutput() parses into received while waitForMessages() blocks on the process's output. The
 * server's standard error goes straight to the test's own.
 */
#include "SmtpTestServer.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "TestSupport.h"

SmtpTestServer::~SmtpTestServer()
{
    stop();
}

QString SmtpTestServer::start(const Options &options)
{
    // Indexed by Mode, so its order must follow the enum: StartTls 0, ImplicitTls 1, Plain 2.
    static const char *modes[] = {"starttls", "implicit", "plain"};
    const quint16 port = options.port ? options.port : TestSupport::freeTcpPort();
    QStringList arguments = {TestSupport::sourceDir() + QStringLiteral("/tests/support/smtp_test_server.py"),
                             QStringLiteral("--port"), QString::number(port), QStringLiteral("--mode"),
                             QString::fromLatin1(modes[int(options.mode)]), QStringLiteral("--user"), options.user,
                             QStringLiteral("--password"), options.password};
    // Only the two TLS modes take a certificate and a key.
    if (options.mode != Mode::Plain)
        arguments << QStringLiteral("--cert") << options.certificatePath << QStringLiteral("--key") << options.keyPath;
    if (options.codeOnlyDataReply)
        arguments << QStringLiteral("--code-only");
    if (!options.hangAt.isEmpty())
        arguments << QStringLiteral("--hang-at") << options.hangAt;
    if (!options.closeAt.isEmpty())
        arguments << QStringLiteral("--close-at") << options.closeAt;
    if (!options.closeAfter.isEmpty())
        arguments << QStringLiteral("--close-after") << options.closeAfter;
    if (!options.garbleAt.isEmpty())
        arguments << QStringLiteral("--garble-at") << options.garbleAt;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!process.waitForStarted(5000))
        return QStringLiteral("cannot start the SMTP test server: %1").arg(process.errorString());
    // One deadline covers the whole wait, however many reads the first line takes.
    const QDeadlineTimer deadline(15000);
    while (!pending.contains('\n')) {
        if (deadline.hasExpired() || !process.waitForReadyRead(int(deadline.remainingTime())))
            return QStringLiteral("the SMTP test server did not report READY");
        pending += process.readAllStandardOutput();
    }
    const int end = pending.indexOf('\n');
    const QByteArray line = pending.left(end).trimmed();
    // Bytes after the READY line stay in pending for readOutput().
    pending.remove(0, end + 1);
    if (!line.startsWith("READY "))
        return QStringLiteral("unexpected output of the SMTP test server: %1").arg(QString::fromUtf8(line));
    // "READY 2525" gives mid(6) = "2525" and port 2525; text that is no number gives 0.
    listenPort = line.mid(6).toUShort();
    return QString();
}

void SmtpTestServer::stop()
{
    // A second call, or a call before start(), does nothing.
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

bool SmtpTestServer::waitForMessages(int count, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Records already buffered are counted before any wait, so a count already reached returns
    // true at once.
    readOutput();
    while (received.size() < count) {
        if (deadline.hasExpired() || !process.waitForReadyRead(int(deadline.remainingTime())))
            return false;
        readOutput();
    }
    return true;
}

void SmtpTestServer::readOutput()
{
    pending += process.readAllStandardOutput();
    int end;
    while ((end = pending.indexOf('\n')) >= 0) {
        // A line that is not a JSON object yields an empty object, so the message's fields stay
        // empty strings.
        const QJsonObject record = QJsonDocument::fromJson(pending.left(end)).object();
        pending.remove(0, end + 1);
        Message message;
        message.mailFrom = record.value(QStringLiteral("mail_from")).toString();
        for (const QJsonValue &recipient : record.value(QStringLiteral("rcpt_tos")).toArray())
            message.recipients.append(recipient.toString());
        message.data = record.value(QStringLiteral("data")).toString();
        received.append(message);
    }
}
