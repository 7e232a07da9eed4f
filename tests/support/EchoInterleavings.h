// Seeded random interleavings of a broker that echoes one MQTT tag's writes in order, with a
// pure model of the link around the real ValueOrder: the tag's value, the register at the
// link's other end (a master writes it; what the tag announces is routed to it, unless it is
// the echo of the register's own write, and a value older than the register's is overtaken
// there), the stale echo's rewrite, the proofs a client asks and the catch-up their answers
// bring. No network: the broker is two queues, one per direction, and a queue of other
// clients' publishes, handled in random turns, with stalls (backlogs), echoes of ours dropped,
// proofs answered in their places in the broker's stream, and counters that come round.
// Each run knows the author of every report and checks:
//  (a) every value handed to the register is the text of another client's value, no more
//      often than other clients sent it;
//  (b) the ends (the register, the broker's last message, the tag) end equal. On the value
//      that arose last (a master's write when it writes the register, another client's value
//      when the program receives it) when the reports and proofs admit one truth: the runs
//      whose other clients never send the text of a write the program waits for
//      (Kind::Clear, Kind::Drops). Otherwise on a value some explanation of the reports and
//      proofs ends on (found by trying every one: each report an echo of a write, in order,
//      after the write and within its proofs, or another client's value), or on the master's
//      last write; where neither (Outcome::unreachable), the explanations end on several values
//      (which to hand cannot be known), or on one that could not have been handed to the
//      register without breaking (a) in some explanation;
//  (c) no write is taken in its turn twice, nor after a proof passed it.
// Thread: any; a run uses objects of its own.
#pragma once

#include <QString>
#include <QStringList>

namespace EchoInterleavings {

enum class Kind {
    Clear,      // nothing dropped; other clients' texts never those of waiting writes
    Drops,      // echoes dropped; other clients' texts never those of waiting writes
    LookAlikes, // nothing dropped; other clients send texts of waiting writes too
    Mixed,      // both, in small runs
};

struct Outcome
{
    quint64 seed = 0;
    Kind kind = Kind::Clear;
    QString failure; // empty: the run held
    int writes = 0;  // the program's publishes
    int reports = 0;
    int outside = 0; // other clients' values
    int dropped = 0; // echoes of ours the broker dropped
    int handed = 0;  // values the tag handed to the register
    bool ambiguous = false; // Lookalikes, Mixed: the explanations end on more than one value
    // The ends are on no value an explanation ends on (see (b)).
    bool unreachable = false;
};

// One run, all of it decided by the seed (its kind too); trace (when given) receives what
// happened, a line an event.
Outcome run(quint64 seed, QStringList *trace = nullptr);
QString kindName(Kind kind);

} // namespace EchoInterleavings
