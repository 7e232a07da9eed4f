/*
 * Samples a Linux process through /proc. sample() takes CPU ticks from the stat file and resident
 * and peak memory from the status file. It sums context switches over every thread's status file,
 * counts the descriptor links and reads the soft open-file limit. loadAverage() reads the
 * machine-wide load. An unreadable file becomes an empty array that the parsers read as zero, so a
 * process that has exited yields a sample of zeros rather than an error.
 */
#include "ProcessFigures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <unistd.h>

namespace {

QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The value in kB or count of a "Key:   value" line of a status file.
qint64 statusField(const QByteArray &status, const QByteArray &key)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

} // namespace

ProcessSample ProcessFigures::sample(qint64 pid)
{
    ProcessSample figures;
    const QString base = QStringLiteral("/proc/%1").arg(pid);
    const QByteArray stat = readProcFile(base + QStringLiteral("/stat"));
    // Fields after the command name in parentheses: utime and stime are 14 and 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // Clock ticks per second: 250 utime plus 50 stime ticks at 100 ticks per second give 3.0
    // seconds.
    const double ticks = double(sysconf(_SC_CLK_TCK));
    if (fields.size() > 13)
        figures.cpuSeconds = (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / ticks;

    const QByteArray status = readProcFile(base + QStringLiteral("/status"));
    figures.rssKb = statusField(status, "VmRSS");
    figures.peakRssKb = statusField(status, "VmHWM");
    const QStringList tasks = QDir(base + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        const QByteArray task_status = readProcFile(base + QStringLiteral("/task/") + task + QStringLiteral("/status"));
        figures.contextSwitches += statusField(task_status, "voluntary_ctxt_switches")
                                   + statusField(task_status, "nonvoluntary_ctxt_switches");
    }
    // System lets descriptors for sockets and pipes, whose links point at no file, be counted too.
    figures.openFiles = QDir(base + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
    const QString limits = QString::fromLatin1(readProcFile(base + QStringLiteral("/limits")));
    const auto match = QRegularExpression(QStringLiteral("Max open files\\s+(\\d+)")).match(limits);
    figures.softFileLimit = match.hasMatch() ? match.captured(1).toLongLong() : 0;
    return figures;
}

QString ProcessFigures::loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}
