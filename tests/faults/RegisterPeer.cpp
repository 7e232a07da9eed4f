/*
 * Drives a pymodbus server as a child process and turns its printed lines into an ordered event
 * log. readOutput() parses stdout on every readyRead and before every query, pairing each SET line
 * with the oldest number queued by set(). kill() and restart() bring the server down and back,
 * with the held content restored without a new event. takenFrom() walks the log to decide which
 * reads a client surely took, ignoring reads heard in windows opened by answersMayBeLate().
 */
#include "RegisterPeer.h"

#include <QDir>
#include <QTest>
#include <algorithm>
#include <csignal>

#include "TestSupport.h"

RegisterPeer::~RegisterPeer()
{
    // A server stopped by pause() is continued first, then killed and reaped.
    if (process_.state() != QProcess::NotRunning) {
        ::kill(pid_t(process_.processId()), SIGCONT);
        process_.kill();
        process_.waitForFinished(10000);
    }
}

QString RegisterPeer::start(quint16 port, int seq, int first)
{
    port_ = port;
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Connected once only: restart() calls start() again on the same QProcess.
    if (!listening_)
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] { readOutput(); });
    listening_ = true;
    ready_ = false;
    // A partial line left by a killed process must not join the new process's output.
    pending_.clear();
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QDir(TestSupport::sourceDir()).filePath(QStringLiteral("tests/modbus/pymodbus_server.py")),
                    QStringLiteral("--port"), QString::number(port), QStringLiteral("--print-writes"),
                    QStringLiteral("--print-reads"), QStringLiteral("--print-closes")});
    if (!process_.waitForStarted(10000))
        return QStringLiteral("python3 did not start: ") + process_.errorString();
    // On restart the held content is written without queuing a number, so readOutput() swallows
    // its SET echo instead of logging a new value.
    if (restoring_)
        process_.write("set 1 0 " + QByteArray::number(first) + '\n');
    else
        set(seq, first);
    // A fresh start waits for READY and the first value's event; a restart's log is already
    // non-empty, so it waits for the restoring SET to be swallowed.
    if (!QTest::qWaitFor([this] { return ready_ && !events_.isEmpty() && !restoring_; }, 30000))
        return QStringLiteral("the pymodbus server did not start (python3-pymodbus installed?)");
    return QString();
}

void RegisterPeer::kill()
{
    // Collects lines printed before the kill; the second call picks up whatever was still buffered
    // when the process ended.
    readOutput();
    if (process_.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process_.processId()), SIGCONT);
    process_.kill();
    process_.waitForFinished(10000);
    readOutput();
    // Values asked for and not set never arose.
    settingSeqs_.clear();
    // The clients' connections ended with it.
    Event closed;
    closed.kind = Event::Kind::Closed;
    events_.append(closed);
}

QString RegisterPeer::restart()
{
    restoring_ = true;
    return start(port_, 0, holds());
}

void RegisterPeer::set(int seq, int value)
{
    settingSeqs_ << seq;
    process_.write("set 1 0 " + QByteArray::number(value) + '\n');
}

bool RegisterPeer::pause()
{
    // Marked paused even if the signal fails, so resume() still opens a late-answer window.
    paused_ = true;
    return process_.state() == QProcess::Running && ::kill(pid_t(process_.processId()), SIGSTOP) == 0;
}

bool RegisterPeer::resume()
{
    // Requests queued while the server hung get answered right after it continues.
    if (paused_)
        answersMayBeLate();
    paused_ = false;
    return process_.state() == QProcess::Running && ::kill(pid_t(process_.processId()), SIGCONT) == 0;
}

void RegisterPeer::readOutput()
{
    pending_ += process_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QList<QByteArray> words = pending_.left(end).trimmed().split(' ');
        pending_.remove(0, end + 1);
        Event event;
        event.ms = clock_.elapsed();
        if (words.size() == 1 && words.at(0) == "READY") {
            ready_ = true;
            continue;
        }
        if (words.size() == 1 && words.at(0) == "CLOSED") {
            event.kind = Event::Kind::Closed;
            events_.append(event);
            continue;
        }
        // "SET|WRITE|READ <unit> <address> <value>": register 0 of unit 1 only.
        if (words.size() != 4 || words.at(1) != "1" || words.at(2) != "0")
            continue;
        event.value = words.at(3).toInt();
        // The echo of the restore write is dropped, and heldSeq_ keeps the number held before the
        // kill.
        if (words.at(0) == "SET" && restoring_) {
            restoring_ = false;
            continue;
        }
        if (words.at(0) == "SET") {
            event.kind = Event::Kind::Set;
            // Numbers pair with SET lines first in, first out; a SET nobody queued gets 0.
            event.seq = settingSeqs_.isEmpty() ? 0 : settingSeqs_.takeFirst();
            heldSeq_ = event.seq;
        } else if (words.at(0) == "WRITE") {
            event.kind = Event::Kind::Write;
            // A client's write leaves no test number held, so the reads that follow carry seq 0.
            heldSeq_ = 0;
        } else if (words.at(0) == "READ") {
            event.kind = Event::Kind::Read;
            event.seq = heldSeq_;
        } else {
            continue;
        }
        // A write is answered with the register read back: no read of the client's.
        if (event.kind == Event::Kind::Read && !events_.isEmpty() && events_.constLast().kind == Event::Kind::Write
            && events_.constLast().value == event.value)
            continue;
        events_.append(event);
    }
}

QList<RegisterPeer::Event> RegisterPeer::events()
{
    readOutput();
    return events_;
}

QList<int> RegisterPeer::taken()
{
    QList<int> values;
    for (const Taken &taken : takenAt())
        values << taken.value;
    return values;
}

void RegisterPeer::answersMayBeLate()
{
    readOutput();
    // Opens a window, starting now, that takenFrom() treats as late for kLateAnswersMs.
    lateFrom_ << clock_.elapsed();
}

QList<RegisterPeer::Taken> RegisterPeer::takenAt()
{
    readOutput();
    return takenFrom(events_, lateFrom_);
}

QList<RegisterPeer::Taken> RegisterPeer::takenFrom(const QList<Event> &events, const QList<qint64> &late_from)
{
    // A read is late when it is heard within kLateAnswersMs after any marked moment. For example,
    // with a mark at 5000 ms, reads heard from 5000 through 7000 ms are late.
    const auto late = [&](qint64 ms) {
        return std::any_of(late_from.cbegin(), late_from.cend(),
                           [ms](qint64 from) { return ms >= from && ms <= from + kLateAnswersMs; });
    };
    QList<Taken> values;
    qsizetype sure = -1;    // the read the client surely had last
    qsizetype pending = -1; // the last read, not followed up yet
    // Called for a read once a later read follows it with no Closed between: the client asked
    // again, so that answer arrived.
    const auto followedUp = [&](qsizetype at) {
        const Event &read = events.at(at);
        // A change for the client surely: what it surely had before was another text, and
        // whatever it may have had since with this text was this value.
        bool change = read.seq > 0 && (sure < 0 || events.at(sure).value != read.value);
        // Example: the sure read gave 5, then value seq 4 with text 7 is read. A write of 7
        // between them could have given the client the written 7, so seq 4 is not counted.
        for (qsizetype j = qMax<qsizetype>(0, sure + 1); j < at && change; ++j) {
            const Event &between = events.at(j);
            if ((between.kind == Event::Kind::Read || between.kind == Event::Kind::Write) && between.value == read.value
                && !(between.kind == Event::Kind::Read && between.seq == read.seq))
                change = false;
        }
        if (change)
            values.append(Taken{read.value, int(at), read.seq});
        // sure moves to every followed-up read, whether it was counted or not.
        sure = at;
    };
    for (qsizetype i = 0; i < events.size(); ++i) {
        const Event &event = events.at(i);
        if (event.kind == Event::Kind::Closed) {
            // A read whose connection ended may never have been answered, so it is dropped.
            pending = -1;
            continue;
        }
        if (event.kind != Event::Kind::Read)
            continue;
        if (pending >= 0)
            followedUp(pending);
        // A late read still confirms the read before it, but is never pending itself.
        pending = late(event.ms) ? -1 : i;
    }
    return values;
}

int RegisterPeer::holds()
{
    readOutput();
    for (qsizetype i = events_.size() - 1; i >= 0; --i) {
        if (events_.at(i).kind == Event::Kind::Set || events_.at(i).kind == Event::Kind::Write)
            return events_.at(i).value;
    }
    return -1;
}

int RegisterPeer::holdsSeq()
{
    readOutput();
    // heldSeq_ survives kill() and restart(), because the restoring SET does not touch it.
    return heldSeq_;
}
