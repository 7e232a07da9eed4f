// A register's values as the HistoryChecker sees them, from the register peer's own record:
// each value set there is told by its number, never by its text (texts come back: a register
// toggles). What the register went through (values set, values written to it), the values a
// client read there by text (what a write of that text may be), and the values it took.
// Thread: any; a plain value.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "HistoryChecker.h"
#include "RegisterPeer.h"

class RegisterHistory
{
public:
    // source: the name of the register's values ("r1").
    RegisterHistory(const QString &source, const QList<RegisterPeer::Event> &events);

    // Value number seq set there (no source when none was).
    HistoryChecker::Value value(int seq) const { return values_.value(seq, HistoryChecker::Value()); }
    // The values a client read there, by text, in the order they were set: what a write of
    // that text elsewhere may be.
    const QHash<QString, QList<HistoryChecker::Value>> &read() const { return read_; }
    // The register as an end: values set arose there, values written were handed to it (by
    // text: any value read of it).
    QList<HistoryChecker::Entry> entries() const;
    // The entry of each event (events that are no entry: the next one's), and one past the
    // last.
    const QList<int> &entryAtEvent() const { return entryAtEvent_; }

private:
    QList<RegisterPeer::Event> events_;
    QHash<int, HistoryChecker::Value> values_;
    QHash<QString, QList<HistoryChecker::Value>> read_;
    QList<int> entryAtEvent_;
};
