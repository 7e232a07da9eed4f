// The mark of a run under way: a file "running-<pid>" in the program's data folder, made at
// the start and removed at the end of a clean stop. A mark found at the start whose process
// is gone tells that a run ended without its stop (killed, crashed, the power lost): what it
// held only in memory (values waiting in inboxes and disconnected buffers, writes on their
// way) was lost without a count. That is logged once (protocol "Application", type "APP",
// code "UNCLEAN_STOP") and the mark is removed. Marks of processes still running belong to
// other runs on the same folder and are left alone.
// Thread: the main thread; begin() at the start, end() once the stop's steps are done.
#pragma once

#include <QString>

class RunMarker
{
public:
    // folder: where the marks live (made when missing).
    explicit RunMarker(QString folder);

    // Logs the runs that did not stop cleanly and marks this one; answers how many there were.
    int begin();
    // Removes this run's mark.
    void end();

    // The program's data folder.
    static QString defaultFolder();

private:
    QString folder_;
    QString path_;
};
