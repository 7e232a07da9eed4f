// Figures of a running process read from /proc (Linux): CPU seconds of all its threads,
// resident and peak resident memory, open descriptors, context switches of all threads.
// Thread: any; every call reads /proc afresh.
#pragma once

#include <QString>

struct ProcessSample
{
    double cpuSeconds = 0;
    qint64 rssKb = 0;
    qint64 peakRssKb = 0;
    int openFiles = 0;
    qint64 contextSwitches = 0;
    qint64 softFileLimit = 0;
};

class ProcessFigures
{
public:
    static ProcessSample sample(qint64 pid);
    // The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
    static QString loadAverage();
};
