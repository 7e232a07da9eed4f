// A mosquitto broker run by a test on 127.0.0.1 at a port of its own, with a generated
// configuration in a temporary folder (anonymous clients, or a password file), and the
// command-line clients as independent peers. The broker is killed when the object goes.
// Thread: the test's main thread only.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <memory>

class MosquittoBroker
{
public:
    explicit MosquittoBroker(quint16 port);
    ~MosquittoBroker();

    // Later starts run the broker inside a network namespace (through "ip netns exec"),
    // listening on address instead of 127.0.0.1.
    void runInNamespace(const QString &network_namespace, const QString &address);
    // Later starts accept only this user and password.
    bool requirePassword(const QString &user, const QString &password);
    // Starts the broker and waits until it serves its listener.
    bool start();
    // Kills the broker at once; start() runs it again on the same port.
    void kill();
    // Later starts keep the broker's retained messages and sessions in folder, where a stop
    // (not a kill) saves them: the broker comes back with them.
    void keepPersistence(const QString &folder) { persistenceFolder_ = folder; }
    // Ends the broker as its service would (SIGTERM), saving what it keeps.
    bool stop();
    // Lines added to the configuration of later starts (the broker's own limits).
    void addConfig(const QByteArray &lines) { extraConfig_ += lines; }
    // Stops the running broker (SIGSTOP) as a broker that hangs, and lets it go on (SIGCONT).
    bool pause();
    bool resume();

    quint16 port() const { return port_; }
    // Everything the broker logged since it was last started.
    QString log() const;
    // Waits until the broker has acknowledged count subscriptions of the client id.
    bool waitForSubscriptions(const QString &client_id, int count) const;
    // Waits until the client id has connected and the broker has ended every connection of it
    // that it logged. The broker reads a connection to its end before it logs the end, so
    // everything the client sent has been handed on by then (the broker handles one packet
    // per connection in turn: a packet of another client can overtake what is still unread
    // of this one).
    bool waitForClientGone(const QString &client_id, int timeout_ms) const;

    // Cuts the connection of the client id the broker logged last at the client's own end, as
    // a lost network would: its socket is destroyed (ss -K, which needs root), so the client
    // sees it aborted and the broker a reset, which throws away what the broker had not read
    // of it yet. False with the reason in why.
    bool cutClient(const QString &client_id, QString *why) const;

    // Publishes with mosquitto_pub and waits until it is done; a null payload sends an
    // empty message.
    bool publish(const QString &topic, const QByteArray &payload, bool retained = false) const;
    // Starts mosquitto_sub for one message on the topic and waits until it is subscribed;
    // null when it could not subscribe.
    std::unique_ptr<QProcess> subscribeOnce(const QString &topic) const;
    // The same for count messages.
    std::unique_ptr<QProcess> subscribe(const QString &topic, int count) const;
    // The "topic payload" line of the message a subscribeOnce process received.
    static QString receivedMessage(QProcess &subscriber);
    // The "topic payload" lines of every message a subscriber received, once it has ended.
    static QStringList receivedMessages(QProcess &subscriber);

private:
    QStringList hostArgs() const;

    quint16 port_;
    QTemporaryDir dir_;
    QString passwordFile_;
    QByteArray extraConfig_;
    QString persistenceFolder_;
    QString namespace_;
    QString address_ = QStringLiteral("127.0.0.1");
    QProcess process_;
};
