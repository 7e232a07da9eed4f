// The ends register r1's values reach at the program's own servers: its Modbus TCP server
// (holding register 0 of unit 1), read by a master the rig runs (a Qt Modbus TCP client), and
// its OPC UA server (a String variable), read by a node-opcua client the rig runs
// (tests/opcua/node_client/watch.js). Neither reader is told of each write: each reads what
// the server holds, again and again, through the program's restarts, so its history is the
// texts it read, one entry for each change (a sampled end for the HistoryChecker). A server
// holds nothing until the program hands it a value: the register's 0 and the variable's empty
// text read before a connection's first other text are no value.
// Thread: the test's main thread only; the master reads from its event loop.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "HistoryChecker.h"

class QModbusTcpClient;

class ServerEnds
{
public:
    static const QString kModbus; // the connections' names
    static const QString kUa;

    ServerEnds();
    ~ServerEnds();

    // Picks the servers' ports; empty, or why the ends cannot be had (node-opcua missing).
    QString prepare();
    // Adds the servers' connections to config (buffering while disconnected, in buffers of
    // buffer_size), and r1's links to them to r1_links.
    void configure(QJsonObject &config, QJsonArray &r1_links, int buffer_size) const;
    // Starts both readers (once the program runs); they keep trying while a server is away.
    void startReading();

    // The ends' histories: the texts each reader saw (any value of r1 of that text, from
    // catalog); last, the last value the program took, must be the one each shows at the end.
    QList<HistoryChecker::End> ends(const QHash<QString, QList<HistoryChecker::Value>> &catalog,
                                    const HistoryChecker::Value &last, const QString &source) const;

private:
    // What one reader saw: one entry for each change; fresh while its connection has read no
    // other text than the server's empty one, which it shows when it read it last.
    struct Reader
    {
        QStringList texts;
        bool fresh = true;
        bool showsNothing = false;
        void saw(const QString &text, const QString &empty);
        QStringList shown(const QString &empty) const;
    };
    void poll();
    void readWatcher();

    quint16 modbusPort_ = 0;
    quint16 uaPort_ = 0;
    std::unique_ptr<QModbusTcpClient> master_;
    QTimer poll_;
    bool asking_ = false;
    QElapsedTimer tried_; // the master's last try to connect
    Reader modbus_;
    QProcess watcher_;
    QTemporaryDir pki_;
    QByteArray pending_;
    Reader ua_;
};
