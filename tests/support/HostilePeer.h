// A peer that misbehaves on purpose: tests/support/hostile_peer.py (an SMTP server or an HTTP
// service, by mode) run by /usr/bin/python3 on 127.0.0.1. Its lines tell the test what
// happened: "CONNECTED", "REQUEST <target>", "SENT <bytes>".
// Thread: used on the test's main thread only; the peer is a child process.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

class HostilePeer
{
public:
    ~HostilePeer();

    // Starts the peer in a mode of hostile_peer.py, with the mode's further arguments; empty on
    // success, else why it failed.
    QString start(const QString &mode, const QStringList &arguments = {});
    quint16 port() const { return listenPort; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(listenPort); }

    // The peer's next line, or empty after timeoutMs.
    QString nextLine(int timeoutMs = 15000);
    // The byte count of the next "SENT" line (other lines are skipped), or -1.
    qint64 nextSent(int timeoutMs = 15000);

private:
    QProcess process;
    quint16 listenPort = 0;
};
