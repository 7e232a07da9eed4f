// A real SMTP server for tests: aiosmtpd (Debian's python3-aiosmtpd, run by /usr/bin/python3)
// with AUTH LOGIN on 127.0.0.1, in one of three modes, and a few ways to misbehave. Each
// accepted message comes back as a record.
// Thread: used on the test's main thread only; the server is a child process.
#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

class SmtpTestServer
{
public:
    enum class Mode { StartTls, ImplicitTls, Plain };

    struct Options
    {
        Mode mode = Mode::StartTls;
        quint16 port = 0; // a free port when 0
        QString certificatePath;
        QString keyPath;
        QString user = QStringLiteral("reports@example.test");
        QString password = QStringLiteral("s3cret pass ");
        bool codeOnlyDataReply = false; // "250" alone after the end of DATA
        QString hangAt; // "MAIL", "RCPT" or "DATA": that command is never answered
        QString closeAt; // "MAIL", "RCPT" or "DATA": the server closes the connection there
        QString closeAfter; // ... closes it right after its reply to that command
        QString garbleAt; // ... sends bytes that are no TLS record before its reply
    };

    struct Message
    {
        QString mailFrom;
        QStringList recipients;
        QString data;
    };

    ~SmtpTestServer();

    // Starts the server and waits until it listens; empty on success, else why it failed.
    QString start(const Options &options);
    void stop();
    quint16 port() const { return listenPort; }

    // Waits until at least count messages have arrived (up to timeoutMs).
    bool waitForMessages(int count, int timeoutMs = 10000);
    const QList<Message> &messages() const { return received; }

private:
    void readOutput();

    QProcess process;
    QByteArray pending;
    QList<Message> received;
    quint16 listenPort = 0;
};
