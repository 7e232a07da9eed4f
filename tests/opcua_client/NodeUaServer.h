// The node-opcua server of tests/opcua/node_server run by a test as an independent peer:
// it listens on 127.0.0.1 at a port of the test's, names itself by a host name the test
// chooses, and reports every value a client writes (see server.js).
// Thread: the test's main thread only.
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class NodeUaServer
{
public:
    NodeUaServer(quint16 port, const QString &advertised_host);
    ~NodeUaServer();

    // Empty when node and the server's packages are there; else why the test is skipped.
    static QString missingPrerequisite();

    // Makes the server slow to answer from its next start: it takes clients' writes one at a
    // time, applying each at once and answering it this long after.
    void setWriteDelay(int ms) { write_delay_ms_ = ms; }
    // Starts the server and waits until it listens.
    bool start();
    // Kills it at once; start() runs it again on the same port.
    void kill();
    // Stops the process where it stands (SIGSTOP), as a server that hangs: its system still
    // takes connections and bytes, the server answers nothing. resume() lets it go on.
    bool pause();
    bool resume();
    // Sets a value from the server's side (a monitored change for clients).
    void set(const QString &node_id, const QString &value);
    // Waits until every line the server printed so far is read (false if it does not answer).
    bool sync();
    // The client writes the server reported, in order: {"node","dataType","value"}.
    QList<QJsonObject> writes();
    // The values set from the server's side as the server applied them, in order: {"node","value"}.
    QList<QJsonObject> sets() const { return sets_; }
    // The nodes of the monitored items clients made, in order: the node's value is sampled
    // for an item right after it is listed.
    QStringList monitored() const { return monitored_; }
    // The slowed writes the server has answered so far (see setWriteDelay).
    qint64 answeredWrites() const { return answered_writes_; }

    QString url() const { return QStringLiteral("opc.tcp://127.0.0.1:%1").arg(port_); }

private:
    void readOutput();

    quint16 port_;
    QString host_;
    QTemporaryDir pki_;
    QProcess process_;
    QByteArray pending_;
    bool ready_ = false;
    qint64 syncs_asked_ = 0;
    qint64 syncs_answered_ = 0;
    int write_delay_ms_ = 0;
    qint64 answered_writes_ = 0;
    QList<QJsonObject> writes_;
    QList<QJsonObject> sets_;
    QStringList monitored_;
};
