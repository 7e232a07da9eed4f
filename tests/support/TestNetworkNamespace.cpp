/*
 * Sets up and tears down a test network namespace by running the ip command once per step.
 * create() picks a free /30 and unique names, then adds the namespace and the veth pair, and
 * remove() deletes what create() recorded. start() runs a program inside through ip netns exec,
 * and runInside() joins the namespace on a helper thread for in-process sockets. Both need name_,
 * which only create() sets.
 */
#include "TestNetworkNamespace.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

namespace {
QString ipProgram()
{
    // Falls back to the usual iproute2 path when the search finds nothing; create() reports it if
    // that path is missing too.
    const QString found = TestSupport::findProgram(QStringLiteral("ip"));
    return found.isEmpty() ? QStringLiteral("/usr/sbin/ip") : found;
}
} // namespace

TestNetworkNamespace::~TestNetworkNamespace()
{
    remove();
}

bool TestNetworkNamespace::ip(const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ipProgram(), arguments);
    // A hung ip is killed and reaped so no child outlives the call, and the step counts as failed.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output)
        *output = text;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool TestNetworkNamespace::create(QString *why)
{
    if (::geteuid() != 0) {
        *why = QStringLiteral("creating a network namespace needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN)");
        return false;
    }
    if (!QFile::exists(ipProgram())) {
        *why = QStringLiteral("iproute2's ip is not installed");
        return false;
    }
    QString taken;
    // The IPv4 addresses already in use, searched below so the drawn subnet does not clash with
    // them.
    if (!ip({QStringLiteral("-4"), QStringLiteral("addr")}, &taken)) {
        *why = QStringLiteral("ip -4 addr failed: ") + taken;
        return false;
    }
    // A /30 of 198.18.0.0/15 that no interface of this namespace uses yet.
    quint32 base = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        base = (198u << 24) | (18u << 16) | (QRandomGenerator::global()->bounded(1u << 15) << 2);
        // Matches " 198.18.0." as ip prints it after "inet", so any used address in the same /24
        // rejects the draw; after 64 collisions the last draw is kept anyway.
        const QString probe =
            QStringLiteral(" %1.%2.%3.").arg(base >> 24).arg((base >> 16) & 0xff).arg((base >> 8) & 0xff);
        if (!taken.contains(probe))
            break;
    }
    const auto text = [](quint32 a) {
        return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xff).arg((a >> 8) & 0xff).arg(a & 0xff);
    };
    subnet_ = text(base) + QStringLiteral("/30");
    hostAddress_ = text(base + 1);
    peerAddress_ = text(base + 2);

    // The PID in base 36 plus two zero-padded random base-36 digits: PID 12345 and a draw of 7
    // give "9ix07". The short prefixes keep link names within Linux's 15-character limit on
    // interface names.
    const QString tag = QStringLiteral("%1%2").arg(QCoreApplication::applicationPid(), 0, 36).arg(
        QRandomGenerator::global()->bounded(36 * 36), 2, 36, QChar(u'0'));
    name_ = QStringLiteral("qftest") + tag;
    hostLink_ = QStringLiteral("qfh") + tag;
    const QString peerLink = QStringLiteral("qfp") + tag;

    QString output;
    // The pair is made in the test's namespace and one end is then moved in; each end gets its
    // address and is brought up only after it is in place, and lo is brought up so the namespace
    // has a working loopback.
    const QList<QStringList> steps{
        {QStringLiteral("netns"), QStringLiteral("add"), name_},
        {QStringLiteral("link"), QStringLiteral("add"), hostLink_, QStringLiteral("type"), QStringLiteral("veth"),
         QStringLiteral("peer"), QStringLiteral("name"), peerLink},
        {QStringLiteral("link"), QStringLiteral("set"), peerLink, QStringLiteral("netns"), name_},
        {QStringLiteral("addr"), QStringLiteral("add"), hostAddress_ + QStringLiteral("/30"), QStringLiteral("dev"),
         hostLink_},
        {QStringLiteral("link"), QStringLiteral("set"), hostLink_, QStringLiteral("up")},
        {QStringLiteral("-n"), name_, QStringLiteral("addr"), QStringLiteral("add"),
         peerAddress_ + QStringLiteral("/30"), QStringLiteral("dev"), peerLink},
        {QStringLiteral("-n"), name_, QStringLiteral("link"), QStringLiteral("set"), peerLink, QStringLiteral("up")},
        {QStringLiteral("-n"), name_, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
         QStringLiteral("up")},
    };
    for (const QStringList &step : steps) {
        if (!ip(step, &output)) {
            *why = QStringLiteral("ip %1 failed: %2").arg(step.join(u' '), output.trimmed());
            // Undoes the steps that succeeded before the failure is reported.
            remove();
            return false;
        }
    }
    return true;
}

void TestNetworkNamespace::remove()
{
    // Deleting the namespace deletes the peer end and with it the whole veth pair.
    if (!hostLink_.isEmpty())
        ip({QStringLiteral("link"), QStringLiteral("del"), hostLink_});
    // Results of both deletions are ignored; clearing the names makes a later call, the
    // destructor's included, run no ip at all.
    if (!name_.isEmpty())
        ip({QStringLiteral("netns"), QStringLiteral("del"), name_});
    hostLink_.clear();
    name_.clear();
}

std::unique_ptr<QProcess> TestNetworkNamespace::start(const QString &program, const QStringList &arguments) const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Returns at once; the process may still be starting or may have failed to start, which the
    // caller has to check.
    process->start(ipProgram(),
                   QStringList{QStringLiteral("netns"), QStringLiteral("exec"), name_, program} + arguments);
    return process;
}

bool TestNetworkNamespace::runInside(const std::function<void()> &work) const
{
    bool joined = false;
    // setns changes only the calling thread's namespace, so a throwaway thread joins it while the
    // test thread keeps its own, and the switch ends with that thread.
    std::thread helper([&] {
        // ip netns add makes the namespace reachable as a file under /run/netns.
        const QByteArray path = QFile::encodeName(QStringLiteral("/run/netns/") + name_);
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // joined is read only after join() below, which orders this write before that read.
        joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (joined)
            work();
    });
    helper.join();
    // False when the namespace file could not be opened or joined; work then never ran.
    return joined;
}
