// Seeded random interleavings of a broker that echoes one MQTT tag's writes in order, with a
// pure model of the link around the real ValueOrder: the tag's value, the register at the
// link's other end (a master writes it; what the tag announces is routed to it, unless it is
// the echo of the register's own write, and a value older than the register's is overtaken
// there), the stale echo's rewrite, the proofs a client asks and the catch-up their answers
// bring. No network: the broker is two queues, one per direction, and a queue of other
// clients' publishes, handled in random turns, with stalls (backlogs), echoes of ours dropped,
// proofs answered in their places in the broker's stream, and counters that come round. Some
// runs end sessions (the queues cut: what the broker had not handled of ours is lost, and what
// it had not delivered); the master's writes meanwhile wait in the connection's buffer, and
// the next session subscribes (the broker delivers the copy it retains of the topic, when
// another client retained one and it is new to the program), asks a proof at once, replays
// the buffer, and catches up once that proof is answered.
// Each run knows the author of every report and checks:
//  (a) every value handed to the register is another client's value the program received
//      (live or as the retained copy), each at most once and in the broker's order;
//  (b) the ends (the register, the broker's last message, the tag) end equal (but where the
//      broker dropped the echo of the write it ended on and another report with that write's
//      text (another client's value, an echo of an earlier write of that text) was taken for
//      that echo in its turn: the reports then read the same as
//      for a broker that ended on the value after it, which the program hands on and does not
//      give the broker again, as doing so would hand the client of that value its older value
//      back once it moved on; Outcome::apart; or where the broker ended on a write whose echo
//      was lost with its session, handled after another client's copy it keeps, which the
//      tag took at the reconnect: nothing the program saw orders the two, the copy it showed
//      wins and is not given back, Outcome::copyOverUnseen), on the value
//      that arose last: the master's last write, unless the last other client's value the
//      program received is later. A write is later than such a value when the broker's order
//      shows it: the write's echo came after the value, the write was published after the
//      value came, or a proof asked before the write was answered after the value; else
//      the value is later (against a write whose echo never came, the value the broker
//      showed wins). When other clients send the texts of waiting writes (Kind::LookAlikes,
//      Kind::Mixed) the reports admit several explanations (each report an echo of a write,
//      in order, after the write and within its proofs, or another client's value): the ends
//      must be on a value one of them ends on, or on the master's last write; where neither
//      (Outcome::unreachable), the explanations end on several values (which to hand cannot be
//      known), or on one that could not have been handed to the register without breaking
//      (a) in some explanation. A report in doubt that the program keeps at a session's end
//      may in truth have been an echo of ours whose earlier echoes the broker dropped (the
//      reports cannot tell): it then counts as the value the broker showed
//      (Outcome::keptEchoes);
//  (c) no write is taken in its turn twice, nor after a proof passed it;
//  (e) a retained copy the tag took at a reconnect is not given back to the broker (every
//      subscriber would get it again from us).
// Each seed runs against either kind of broker: one that marks each echo with its write
// (MQTT 5: the program knows the author of every report, and (a) and (b) must hold exactly,
// whatever the texts), and one that does not (MQTT 3.1.1: the text rule, with the leeway
// above where reports look alike). A value held back at a session's end is judged at the
// reconnect (d): kept exactly when no write of the master that the broker handled after it
// is known (its echo, or the echo of an earlier write, came after it; it was made after it
// came; a proof asked before it was answered after the value came; a copy is older than the
// values buffered in its outage by its place) and the tag took or was written nothing newer
// meanwhile, and no report of a later session came first: the reconnect must keep such a
// value, and keep nothing after such a report; a value the reports cannot tell from an echo
// of ours (3.1.1) is kept as the rule says and counted. Half the runs that end sessions end
// one in their last stretch too (at times twice, before the catch-up), with the master's
// writes buffered and a copy retained (at times of the tag's own text) during the outage, so
// that what the reconnect settles is where the ends must meet.
// Thread: any; a run uses objects of its own.
#pragma once

#include <QString>
#include <QStringList>

namespace EchoInterleavings {

enum class Broker {
    Text,   // MQTT 3.1.1: reports told by their text
    Marked, // MQTT 5: each echo bears its write's mark
};

enum class Kind {
    Clear,      // nothing dropped; other clients' texts never those of waiting writes
    Drops,      // echoes dropped; other clients' texts never those of waiting writes
    LookAlikes, // nothing dropped; other clients send texts of waiting writes too
    Mixed,      // both, in small runs
};

struct Outcome
{
    quint64 seed = 0;
    Broker broker = Broker::Text;
    Kind kind = Kind::Clear;
    QString failure; // empty: the run held
    int writes = 0;  // the program's publishes
    int reports = 0;
    int outside = 0; // other clients' values the program received
    int dropped = 0; // echoes of ours the broker dropped
    int handed = 0;  // values the tag handed to the register
    int sessionEnds = 0;
    int copies = 0;     // retained copies delivered at a reconnect
    int keptEchoes = 0; // reports kept at a session's end that were echoes of ours
    int keptAtEnds = 0;    // values held at a session's end the reconnect kept
    int skippedAtEnds = 0; // and those it let go (overtaken)
    bool ambiguous = false; // Lookalikes, Mixed: the explanations end on more than one value
    // The ends are on no value an explanation ends on (see (b)).
    bool unreachable = false;
    // The broker ended on a write of ours whose echo it dropped, another report with its text
    // taken for that echo (see (b)).
    bool apart = false;
    // The broker ended on a write of ours whose echo was lost with its session, handled after
    // the copy it keeps, which the tag took at the reconnect (see (b)).
    bool copyOverUnseen = false;
};

// One run, all of it decided by the seed (its kind too); trace (when given) receives what
// happened, a line an event. last_cut: the run may end a session in its last stretch (see
// above); without, a seed runs as before that was drawn.
Outcome run(quint64 seed, Broker broker, QStringList *trace = nullptr, bool last_cut = true);
QString kindName(Kind kind);
QString brokerName(Broker broker);

} // namespace EchoInterleavings
