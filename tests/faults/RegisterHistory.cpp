/*
 * Rebuilds a register peer's event stream in HistoryChecker terms. Each Set that carries a test
 * number becomes a numbered Value of source. Reads are grouped by text, and every event is mapped
 * to an entry index. The constructor does this work once; entries() replays the stored events.
 */
#include "RegisterHistory.h"

#include <QSet>

using Value = HistoryChecker::Value;
using Entry = HistoryChecker::Entry;
using Event = RegisterPeer::Event;

RegisterHistory::RegisterHistory(const QString &source, const QList<Event> &events) : events_(events)
{
    QSet<int> read;
    for (const Event &event : events) {
        // Sets with seq 0 were never queued by the test, and neither loop here nor entries() uses
        // them.
        if (event.kind == Event::Kind::Set && event.seq > 0) {
            Value value;
            value.source = source;
            value.seq = event.seq;
            value.text = QString::number(event.value);
            values_.insert(event.seq, value);
        } else if (event.kind == Event::Kind::Read && event.seq > 0 && !read.contains(event.seq)) {
            read.insert(event.seq);
            read_[QString::number(event.value)] << values_.value(event.seq);
        }
    }
    int entries = 0;
    for (const Event &event : events) {
        entryAtEvent_ << entries;
        // Counts exactly what entries() emits, so entryAtEvent_[i] is the index of event i's
        // entry, or of the next one.
        if ((event.kind == Event::Kind::Set && event.seq > 0) || event.kind == Event::Kind::Write)
            ++entries;
    }
    entryAtEvent_ << entries;
}

QList<Entry> RegisterHistory::entries() const
{
    QList<Entry> entries;
    for (const Event &event : events_) {
        if (event.kind == Event::Kind::Set && event.seq > 0) {
            entries << Entry{Entry::Kind::Arose, values_.value(event.seq), {}};
        } else if (event.kind == Event::Kind::Write) {
            Value written;
            written.text = QString::number(event.value);
            entries << Entry{Entry::Kind::Handed, written, {}};
        }
    }
    return entries;
}
