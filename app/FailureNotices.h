// Which connections' failures the user has been told of in the outage under way. A
// connection that cannot reach its peer keeps trying (its attempts report "Error" or
// "Disconnected" again and again), so a failure is told once per outage: again only after
// the connection was up, or after the user's own start, change or removal of it.
// Thread: the GUI thread's UserMessages uses it; no thread of its own.
#pragma once

#include <QSet>
#include <QString>

class FailureNotices
{
public:
    // Whether a failure the connection reports now is news to the user.
    bool isNews(const QString &name) const { return !told.contains(name); }
    // The user was told (a box, a tray note or a warning line): later failures of the same
    // outage are not news.
    void toldOf(const QString &name) { told.insert(name); }
    // The outage ended: the connection came up, or the user started, changed or removed it.
    void ended(const QString &name) { told.remove(name); }
    // The user started or replaced every connection.
    void endedAll() { told.clear(); }

private:
    QSet<QString> told;
};
