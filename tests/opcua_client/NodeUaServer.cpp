/*
 * Drives the node-opcua script server.js, in the source tree's tests/opcua/node_server, as a child
 * process for the client tests. Commands go to its stdin as text lines ("set", "sync"). It reports
 * back one JSON object per line on stdout, which readOutput splits and sorts by "event" into
 * flags, counters and lists. start waits for "ready", and sync waits until answers catch up with
 * requests. pause and resume freeze and thaw the process with SIGSTOP and SIGCONT.
 */
#include "NodeUaServer.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>
#include <csignal>

#include "TestSupport.h"

namespace {
QString serverFolder()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/opcua/node_server");
}
} // namespace

NodeUaServer::NodeUaServer(quint16 port, const QString &advertised_host) : port_(port), host_(advertised_host)
{
    process_.setWorkingDirectory(serverFolder());
    // Keeping stderr separate leaves stdout to the JSON lines and lets start print stderr when
    // startup fails.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] { readOutput(); });
}

NodeUaServer::~NodeUaServer()
{
    kill();
}

QString NodeUaServer::missingPrerequisite()
{
    if (TestSupport::findProgram(QStringLiteral("node")).isEmpty())
        return QStringLiteral("node is not installed (scripts/install-deps.sh installs nodejs)");
    if (!QFileInfo::exists(serverFolder() + QStringLiteral("/node_modules/node-opcua-server")))
        return QStringLiteral("node-opcua-server is not installed in %1 (run scripts/install-deps.sh, or set "
                              "QF_SOURCE_DIR to the source tree)")
            .arg(serverFolder() + QStringLiteral("/node_modules"));
    return QString();
}

bool NodeUaServer::start()
{
    // Resetting state keeps a restart from seeing the previous run's ready flag or a leftover
    // partial line.
    ready_ = false;
    pending_.clear();
    process_.start(TestSupport::findProgram(QStringLiteral("node")),
                   {QStringLiteral("server.js"), QString::number(port_), host_, pki_.path(),
                    QString::number(write_delay_ms_)});
    if (!process_.waitForStarted(10000))
        return false;
    // The first start makes the server's certificate, which takes a while.
    const bool up = QTest::qWaitFor([this] { return ready_ || process_.state() == QProcess::NotRunning; }, 120000);
    if (!up || !ready_)
        qWarning().noquote() << "node-opcua server did not start:" << process_.readAllStandardError();
    return ready_;
}

void NodeUaServer::kill()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    process_.waitForFinished(10000);
}

bool NodeUaServer::pause()
{
    return process_.state() == QProcess::Running && ::kill(pid_t(process_.processId()), SIGSTOP) == 0;
}

bool NodeUaServer::resume()
{
    return process_.state() == QProcess::Running && ::kill(pid_t(process_.processId()), SIGCONT) == 0;
}

void NodeUaServer::set(const QString &node_id, const QString &value)
{
    process_.write(QStringLiteral("set %1 %2\n").arg(node_id, value).toUtf8());
}

bool NodeUaServer::sync()
{
    process_.write("sync\n");
    const qint64 asked = ++syncs_asked_;
    // Waits until the number of "synced" answers reaches this request's number.
    return QTest::qWaitFor([this, asked] { return syncs_answered_ >= asked; }, 30000);
}

QList<QJsonObject> NodeUaServer::writes()
{
    return writes_;
}

// pending_ keeps a trailing partial line until the next read completes it. A line that is not a
// JSON object parses to an empty object with no event and is dropped, like any unknown event.
void NodeUaServer::readOutput()
{
    pending_ += process_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QJsonObject line = QJsonDocument::fromJson(pending_.left(end)).object();
        pending_.remove(0, end + 1);
        const QString event = line.value(QStringLiteral("event")).toString();
        if (event == QLatin1String("ready")) {
            ready_ = true;
        } else if (event == QLatin1String("synced")) {
            ++syncs_answered_;
        } else if (event == QLatin1String("monitored")) {
            monitored_.append(line.value(QStringLiteral("node")).toString());
        } else if (event == QLatin1String("set")) {
            QJsonObject set = line;
            set.remove(QStringLiteral("event"));
            sets_.append(set);
        } else if (event == QLatin1String("answered")) {
            ++answered_writes_;
        } else if (event == QLatin1String("changed")) {
            QJsonObject write = line;
            write.remove(QStringLiteral("event"));
            writes_.append(write);
        }
    }
}
