/*
 * Runs a mosquitto broker as a child process whose config, password file and log live in dir_.
 * runInNamespace() and requirePassword() must come before start(), which writes the config and
 * waits until the broker logs that it runs. Most other methods learn what the broker did by
 * re-reading its log file: client ports, SUBACKs and ended connections. pause() and resume()
 * freeze it with signals, cutClient() destroys one client's socket with ss -K, and mosquitto_pub
 * and mosquitto_sub publish and subscribe for the test. The destructor kills the broker.
 */
#include "MosquittoBroker.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <csignal>

#include "TestSupport.h"

MosquittoBroker::MosquittoBroker(quint16 port) : port_(port)
{
    // Into a file, not a pipe: a broker that logs every message must never wait for the
    // test's thread to read its log.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(dir_.filePath(QStringLiteral("broker.log")));
}

MosquittoBroker::~MosquittoBroker()
{
    kill();
}

void MosquittoBroker::runInNamespace(const QString &network_namespace, const QString &address)
{
    namespace_ = network_namespace;
    address_ = address;
}

bool MosquittoBroker::requirePassword(const QString &user, const QString &password)
{
    passwordFile_ = dir_.filePath(QStringLiteral("passwords"));
    return QProcess::execute(QStringLiteral("mosquitto_passwd"),
                             {QStringLiteral("-c"), QStringLiteral("-b"), passwordFile_, user, password})
        == 0;
}

bool MosquittoBroker::start()
{
    const QString config_path = dir_.filePath(QStringLiteral("mosquitto.conf"));
    QFile config(config_path);
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // log_type all is needed: start(), cutClient(), waitForSubscriptions() and waitForClientGone()
    // all parse lines of this log.
    QByteArray text = "listener " + QByteArray::number(port_) + ' ' + address_.toLatin1() + "\n"
                      "log_dest stderr\nlog_type all\n"
                      // Run as root, the broker would otherwise switch to a user that cannot
                      // read the files of this folder.
                      "user root\n";
    if (persistenceFolder_.isEmpty())
        text += "persistence false\n";
    else
        text += "persistence true\npersistence_location " + QFile::encodeName(persistenceFolder_) + "/\n";
    if (passwordFile_.isEmpty())
        text += "allow_anonymous true\n";
    else
        text += "allow_anonymous false\npassword_file " + QFile::encodeName(passwordFile_) + '\n';
    // extraConfig_ goes last, after the listener, persistence and authentication lines.
    config.write(text + extraConfig_);
    config.close();

    const QString program = TestSupport::findProgram(QStringLiteral("mosquitto"));
    const QString broker = program.isEmpty() ? QStringLiteral("/usr/sbin/mosquitto") : program;
    // With a namespace, ip netns exec starts the broker inside it, so its listener binds address_
    // there.
    if (namespace_.isEmpty())
        process_.start(broker, {QStringLiteral("-c"), config_path});
    else
        process_.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), namespace_, broker,
                                              QStringLiteral("-c"), config_path});
    if (!process_.waitForStarted(5000))
        return false;
    // Started is not enough: a broker that cannot bind its port exits, so start() waits up to 10 s
    // for " running" in the log and checks the process is still up.
    return QTest::qWaitFor([this] { return log().contains(QStringLiteral(" running")); }, 10000)
        && process_.state() == QProcess::Running;
}

void MosquittoBroker::kill()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    process_.waitForFinished(5000);
}

bool MosquittoBroker::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return true;
    // SIGTERM rather than kill, so stop() reports whether the broker exited normally within 10 s.
    process_.terminate();
    return process_.waitForFinished(10000) && process_.exitStatus() == QProcess::NormalExit;
}

QString MosquittoBroker::log() const
{
    QFile file(dir_.filePath(QStringLiteral("broker.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool MosquittoBroker::pause()
{
    // SIGSTOP freezes the broker with its sockets still open, so clients see a silent broker
    // rather than a closed connection; resume() sends SIGCONT.
    return process_.state() == QProcess::Running && ::kill(pid_t(process_.processId()), SIGSTOP) == 0;
}

bool MosquittoBroker::resume()
{
    return process_.state() == QProcess::Running && ::kill(pid_t(process_.processId()), SIGCONT) == 0;
}

bool MosquittoBroker::cutClient(const QString &client_id, QString *why) const
{
    const QRegularExpression opened(QStringLiteral("New client connected from %1:(\\d+) as %2 \\(")
                                        .arg(QRegularExpression::escape(address_), QRegularExpression::escape(client_id)));
    QString client_port;
    for (QRegularExpressionMatchIterator it = opened.globalMatch(log()); it.hasNext();)
        client_port = it.next().captured(1);
    if (client_port.isEmpty()) {
        *why = QStringLiteral("the broker logged no connection of %1").arg(client_id);
        return false;
    }
    QProcess ss;
    ss.setProcessChannelMode(QProcess::MergedChannels);
    // The filter names the client's side of the one connection, from its port to the broker's
    // port; client and broker share address_.
    ss.start(QStringLiteral("ss"), {QStringLiteral("-K"), QStringLiteral("-tn"), QStringLiteral("src"), address_,
                                    QStringLiteral("sport"), QStringLiteral("="), u':' + client_port,
                                    QStringLiteral("dst"), address_, QStringLiteral("dport"), QStringLiteral("="),
                                    u':' + QString::number(port_)});
    if (!ss.waitForFinished(10000) || ss.exitCode() != 0) {
        *why = QStringLiteral("ss -K did not run: %1").arg(QString::fromLocal8Bit(ss.readAll()).trimmed());
        return false;
    }
    // ss lists the sockets it destroyed.
    const QString listed = QString::fromLocal8Bit(ss.readAll());
    // A zero exit code alone does not show a socket was destroyed, so the listing must contain the
    // client's address and port.
    if (!listed.contains(address_ + u':' + client_port)) {
        *why = QStringLiteral("ss -K destroyed no socket (needs root and a kernel with socket destruction): %1")
                   .arg(listed.trimmed());
        return false;
    }
    return true;
}

bool MosquittoBroker::waitForSubscriptions(const QString &client_id, int count) const
{
    // The trailing newline keeps id "qf-peer-1" from also matching the SUBACKs of "qf-peer-12".
    const QString ack = QStringLiteral("Sending SUBACK to ") + client_id + u'\n';
    // The count covers the whole log, so it is the number of SUBACKs ever sent to this id, not new
    // ones since the call.
    return QTest::qWaitFor([&] { return log().count(ack) >= count; }, 10000);
}

bool MosquittoBroker::waitForClientGone(const QString &client_id, int timeout_ms) const
{
    const QString id = QRegularExpression::escape(client_id);
    const QRegularExpression opened(QStringLiteral("New client connected from \\S+ as %1 \\(").arg(id));
    // mosquitto logs one of these for each connection it ends.
    const QRegularExpression ended(
        QStringLiteral("Client %1 (disconnected|closed its connection|has exceeded timeout|been disconnected)"
                       "|Bad socket read/write on client %1:")
            .arg(id));
    // Gone means every logged connection of the id has a matching end line, and there was at least
    // one: two connections and one end keep it waiting.
    return QTest::qWaitFor(
        [&] {
            const QString text = log();
            const qsizetype connections = text.count(opened);
            return connections > 0 && text.count(ended) >= connections;
        },
        timeout_ms);
}

QStringList MosquittoBroker::hostArgs() const
{
    return {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port_)};
}

bool MosquittoBroker::publish(const QString &topic, const QByteArray &payload, bool retained) const
{
    QStringList args = hostArgs() << QStringLiteral("-t") << topic;
    if (retained)
        args << QStringLiteral("-r");
    // A null payload sends an empty message with -n (with retained set, this clears the topic's
    // retained copy); an empty but non-null payload goes through -m "".
    if (payload.isNull())
        args << QStringLiteral("-n");
    else
        args << QStringLiteral("-m") << QString::fromUtf8(payload);
    QProcess client;
    client.start(QStringLiteral("mosquitto_pub"), args);
    return client.waitForFinished(10000) && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
}

std::unique_ptr<QProcess> MosquittoBroker::subscribeOnce(const QString &topic) const
{
    return subscribe(topic, 1);
}

std::unique_ptr<QProcess> MosquittoBroker::subscribe(const QString &topic, int count) const
{
    // The broker's own log tells when the subscription is in place.
    static int subscribers = 0;
    // The counter gives each subscriber of the test process its own id, so its SUBACK can be found
    // in the log.
    const QString id = QStringLiteral("qf-peer-%1").arg(++subscribers);
    auto subscriber = std::make_unique<QProcess>();
    // -C makes mosquitto_sub exit after count messages; -v prints each as "topic payload".
    subscriber->start(QStringLiteral("mosquitto_sub"), hostArgs() << QStringLiteral("-i") << id
                                                                  << QStringLiteral("-t") << topic
                                                                  << QStringLiteral("-C") << QString::number(count)
                                                                  << QStringLiteral("-v"));
    // On failure the subscriber is killed and a null pointer returned.
    if (!subscriber->waitForStarted(5000) || !waitForSubscriptions(id, 1)) {
        subscriber->kill();
        subscriber->waitForFinished(5000);
        subscriber.reset();
    }
    return subscriber;
}

QString MosquittoBroker::receivedMessage(QProcess &subscriber)
{
    const QStringList lines = receivedMessages(subscriber);
    return lines.isEmpty() ? QString() : lines.last();
}

QStringList MosquittoBroker::receivedMessages(QProcess &subscriber)
{
    // Waits with the event loop running: the messages may still have to be routed on this
    // thread.
    if (!QTest::qWaitFor([&] { return subscriber.state() == QProcess::NotRunning; }, 10000))
        return QStringList();
    // Only reached once the subscriber has exited after its count of messages; one "topic payload"
    // line per message.
    return QString::fromUtf8(subscriber.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}
