/*
 * Weighs one connection's writes and peer reports by the echo mode given at construction, which
 * selects every branch. written records the place a write takes and the echo it expects. report
 * and its variants turn a peer's report into a Verdict against those records. The other methods
 * settle, expire or drop whatever is still waiting. Places live in places_, waiting echoes in
 * echoes, and the two order rules in broker_ and markedOrder_; what a session end leaves over
 * lives in ends_.
 */
#include "ValueOrder.h"

#include <QDeadlineTimer>

namespace {
qint64 monotonicMs()
{
    // QDeadlineTimer::current() reads a monotonic clock, so these milliseconds never step back
    // when the wall clock is changed.
    return QDeadlineTimer::current().deadline();
}

PendingEchoes::Reporting reportingOf(PeerEcho echo)
{
    // Only AsReading gets its own reporting; every other mode reports in order.
    return echo == PeerEcho::AsReading ? PendingEchoes::Reporting::AsReading : PendingEchoes::Reporting::InOrder;
}
} // namespace

ValueOrder::ValueOrder(PeerEcho echo) : echo_(echo), echoes(reportingOf(echo)), wall_(&monotonicMs)
{
    speech_.restart(wall_());
    // The lambda reads wall_ on each call, so a later setClock swaps the time source without
    // setting up echoes' clock again.
    if (echo_ == PeerEcho::AsReading)
        echoes.setClock([this] { return speech_.at(wall_()); });
}

void ValueOrder::setClock(std::function<qint64()> now)
{
    // Outside AsReading the clock goes straight to echoes. In AsReading only wall_ changes, and
    // speech_ restarts from the new clock's current time.
    if (echo_ != PeerEcho::AsReading) {
        echoes.setClock(std::move(now));
        return;
    }
    wall_ = std::move(now);
    speech_.restart(wall_());
}

void ValueOrder::peerHeard()
{
    if (echo_ == PeerEcho::AsReading)
        speech_.heard(wall_());
}

bool ValueOrder::writeNeeded(const QString &tag, const QString &held_value, const QString &value) const
{
    // In Stores mode the newest value still waiting to be stored decides alone: with held "1" and
    // "2" waiting, a new "1" needs a write.
    if (echo_ == PeerEcho::Stores) {
        // What waits to be stored is what the peer will hold.
        if (const std::optional<QString> newest = echoes.newestValue(tag))
            return *newest != value;
    }
    // Otherwise a write is needed when the text differs, or when the peer is not known to hold the
    // tag's value.
    return held_value != value || !peerHasTagValue(tag);
}

quint64 ValueOrder::written(const QString &tag, const QString &value, const ValueProvenance &provenance)
{
    // A value the tag held already, given to the peer again.
    bool again = false;
    ValueProvenance write = provenance;
    // places_ chooses the place, a new one for origin 0, and sets again when that place is at or
    // below the held one.
    write.origin = places_.written(tag, provenance.origin, &again);
    switch (echo_) {
    case PeerEcho::Never:
        // The peer holds the value now, and will not say so.
        places_.hold(tag, write.origin);
        break;
    case PeerEcho::Answers:
        break;
    case PeerEcho::Stores:
        // Stored later, and said so by the driver, whoever sent it.
        echoes.remember(tag, value, write);
        break;
    case PeerEcho::AtOnce:
    case PeerEcho::InOrder:
    case PeerEcho::AsReading:
        // With marked order on, markedOrder_ takes the write and adds what it skips to skipped_;
        // echoes is left untouched.
        if (marked_) {
            markedOrder_.written(tag, value, write, again, &skipped_);
            break;
        }
        if (write.sender.isEmpty())
            echoes.forget(tag);
        else
            echoes.remember(tag, value, write, again);
        // Only InOrder feeds broker_, passing the echo count after this write; what broker_
        // answers is added to skipped_.
        if (echo_ == PeerEcho::InOrder)
            skipped_ += broker_.written(tag, value, !write.sender.isEmpty(), again, echoes.writeCount());
        break;
    }
    return write.origin;
}

ValueOrder::Report ValueOrder::takeEcho(const QString &tag, const QString &value)
{
    // Modes that never echo have nothing to take.
    if (echo_ == PeerEcho::Never || echo_ == PeerEcho::Answers)
        return Report();
    if (marked_) {
        // Under marked order the write is recorded as lost at markedOrder_'s current write count.
        markedOrder_.writeLost(tag, markedOrder_.writeCount());
        return Report();
    }
    PendingEchoes::Echo echo = echoes.take(tag, value);
    // InOrder: a write that went nowhere leaves the broker on what it had.
    if (echo_ == PeerEcho::InOrder && !echoes.waiting(tag))
        broker_.untouch(tag);
    return Report{std::move(echo.provenance), false};
}

ValueOrder::Report ValueOrder::reported(const QString &tag, const QString &value)
{
    if (echo_ == PeerEcho::Never || echo_ == PeerEcho::Answers)
        return Report();
    PendingEchoes::Echo echo = echoes.take(tag, value);
    Report report{std::move(echo.provenance), false};
    // A taken echo is stale when it is recent and its place lies below the held one; for example,
    // an echo at 4 while the tag holds 6.
    report.stale = echo.recent && report.provenance.origin < heldOrigin(tag);
    return report;
}

void ValueOrder::reportedHeld(const QString &tag, const QString &value)
{
    // A report equal to the held value discards the matching waiting echo, if the tag has any
    // waiting.
    if (echoes.waiting(tag))
        echoes.discard(tag, value);
}

ValueOrder::Verdict ValueOrder::report(const QString &tag, const QString &held_value, const QString &value,
                                       Source source, quint64 answered, qint64 peer_time, quint64 arose)
{
    // reportBy classifies the report. peersOwn then gives a New value with no sender and no origin
    // the place it arose at, or refuses it.
    return peersOwn(tag, reportBy(tag, held_value, value, source, answered, peer_time, arose), arose);
}

ValueOrder::Verdict ValueOrder::reportMarked(const QString &tag, const QString &held_value, const QString &value,
                                             quint64 echo_of)
{
    // Without marked order the echo mark is ignored, and the report is weighed like any other.
    if (!marked_)
        return report(tag, held_value, value, Source::Report);
    return peersOwn(tag, markedOrder_.report(tag, held_value, value, echo_of), 0);
}

ValueOrder::Verdict ValueOrder::reportOfOutage(const QString &tag, const QString &held_value, const QString &value,
                                               quint64 arose, qint64 peer_time)
{
    if (!marked_) {
        Verdict verdict = report(tag, held_value, value, Source::Report, 0, peer_time, arose);
        // A New verdict means the tag took the retained copy, which the session-end catch-up needs
        // to know.
        if (verdict.kind == Verdict::New)
            ends_.copyTaken(tag);
        return verdict;
    }
    // It gives no order among the writes: it is weighed by its place alone, which the values
    // written since the connection was down (arose just before the first of them) overtake; it
    // arose before this session began at the latest, so a write of this session overtakes it.
    if (arose == 0 || arose > sessionPlace_)
        arose = sessionPlace_;
    // After the clamp above, with sessionPlace_ 10, an arose of 0 or 14 becomes 10, while 8 stays
    // 8.
    Verdict verdict;
    // A value held back at the session's end is overtaken by this report, and is counted as such.
    verdict.overtaken = ends_.reportCame(tag);
    // A newer place overtakes the report: with newest 12 and arose 10, the report is dropped and
    // counted.
    if (arose != 0 && arose < places_.newest(tag)) {
        ++verdict.overtaken;
        return verdict;
    }
    // A differing text is new. So is the same text while a write of ours may not have reached the
    // broker. Otherwise the tag keeps its value, and the report is flagged peersOwn.
    if (value != held_value || ends_.writeUnseen(tag)) {
        verdict.kind = Verdict::New;
        ends_.copyTaken(tag);
    } else {
        verdict.peersOwn = true;
    }
    return peersOwn(tag, std::move(verdict), arose);
}

ValueOrder::Verdict ValueOrder::peersOwn(const QString &tag, Verdict verdict, quint64 arose) const
{
    // Only a New verdict with neither a sender nor an origin is weighed here; every other verdict
    // passes through unchanged.
    if (verdict.kind != Verdict::New || !verdict.provenance.sender.isEmpty() || verdict.provenance.origin != 0)
        return verdict;
    // A value of the peer's own, at the place it arose when that is known.
    if (places_.aroseBeforeHeld(tag, arose)) {
        // With held 8, a value that arose at 6 is refused and counted overtaken; an arose of 0 is
        // never refused.
        verdict.kind = Verdict::Unchanged;
        ++verdict.overtaken;
        return verdict;
    }
    // The origin becomes arose, which is 0 when the place is unknown.
    verdict.provenance.origin = arose;
    verdict.peersOwn = true;
    return verdict;
}

ValueOrder::Verdict ValueOrder::reportBy(const QString &tag, const QString &held_value, const QString &value,
                                         Source source, quint64 answered, qint64 peer_time, quint64 arose)
{
    // Every report counts as the peer speaking before any other check is made.
    peerHeard();
    // A report carrying the peer's time first settles the writes answered no later than that time.
    if (peer_time != 0 && !answeredAt.empty())
        applyAnswers(tag, peer_time);
    // An answer takes the answered place as its origin, and is new only when its text differs from
    // the held one.
    if (source == Source::Answer)
        return value == held_value ? Verdict() : Verdict::newValue(ValueProvenance{answered, QString(), 0});
    if (source == Source::AfterWrites && echo_ == PeerEcho::AsReading) {
        // The newest waiting text is read before settle consumes the echoes.
        const std::optional<QString> newest = echoes.newestValue(tag);
        PendingEchoes::Echo echo = echoes.settle(tag, value);
        if (value == held_value) {
            // The peer holds the tag's value again, over a newer write of a different text:
            // that value is the peer's own now, and newer than the write.
            return newest && *newest != value ? Verdict::newValue(ValueProvenance()) : Verdict();
        }
        // A recent echo placed below the held value is stale; for example, an echo at 4 while the
        // tag holds 6.
        if (echo.recent && echo.provenance.origin != 0 && echo.provenance.origin < heldOrigin(tag))
            return Verdict::stale(true);
        return Verdict::newValue(std::move(echo.provenance));
    }
    // InOrder leaves the whole verdict to broker_.
    if (echo_ == PeerEcho::InOrder)
        return broker_.report(tag, held_value, value, arose);
    if (value == held_value) {
        reportedHeld(tag, value);
        return Verdict();
    }
    // A differing report is matched against the waiting echoes. A stale match is returned as
    // stale, told whether any echo of the tag still waits.
    Report echo = reported(tag, value);
    if (echo.stale)
        return Verdict::stale(!echoes.waiting(tag));
    return Verdict::newValue(std::move(echo.provenance));
}

void ValueOrder::writeAnswered(const QString &tag, quint64 stamp)
{
    // Only AsReading tracks answers.
    if (echo_ != PeerEcho::AsReading)
        return;
    peerHeard();
    // The answer's stamp is handed to forgetBefore for the tag.
    echoes.forgetBefore(tag, stamp);
}

void ValueOrder::writeAnsweredAt(const QString &tag, quint64 stamp, qint64 peer_time)
{
    peerHeard();
    // An answer is kept only in AsReading, only with a peer time, and only while writes of the tag
    // wait; it is applied once a report at or past that peer time comes.
    if (echo_ != PeerEcho::AsReading || peer_time == 0 || !echoes.waiting(tag))
        return;
    std::deque<Answered> &answers = answeredAt[tag];
    answers.push_back(Answered{peer_time, stamp});
    // No more answers than writes wait: the newest answers void the most.
    while (qsizetype(answers.size()) > echoes.waitingCount(tag))
        answers.pop_front();
}

void ValueOrder::expire()
{
    echoes.expire();
    // The answers of a tag whose echoes have all expired are dropped along with it.
    for (auto it = answeredAt.begin(); it != answeredAt.end();) {
        if (echoes.waiting(it->first))
            ++it;
        else
            it = answeredAt.erase(it);
    }
}

void ValueOrder::applyAnswers(const QString &tag, qint64 peer_time)
{
    const auto found = answeredAt.find(tag);
    if (found == answeredAt.end())
        return;
    std::deque<Answered> &answers = found->second;
    quint64 stamp = 0;
    // Answers are consumed in arrival order while their peer time is at or before the report's.
    // With answers at times 5 (stamp 3) and 9 (stamp 7) and a report at time 7, only stamp 3 is
    // applied.
    while (!answers.empty() && answers.front().peerTime <= peer_time) {
        stamp = qMax(stamp, answers.front().stamp);
        answers.pop_front();
    }
    if (stamp != 0)
        echoes.forgetBefore(tag, stamp);
    // The tag's entry goes once no answer, or no waiting echo, remains.
    if (answers.empty() || !echoes.waiting(tag))
        answeredAt.erase(found);
}

void ValueOrder::writeReturned(const QString &tag)
{
    // In AtOnce mode a returned write drops the echoes still waiting for the tag.
    if (echo_ == PeerEcho::AtOnce && echoes.waiting(tag))
        echoes.forget(tag);
}

qsizetype ValueOrder::sessionEnded()
{
    // Only InOrder has broker and marked state to let go; their two counts are summed and
    // returned.
    const qsizetype let_go = echo_ == PeerEcho::InOrder ? broker_.sessionEnded() + markedOrder_.sessionEnded() : 0;
    // Only InOrder and AtOnce clear their echoes at a session's end; the other modes keep theirs.
    if (echo_ == PeerEcho::InOrder || echo_ == PeerEcho::AtOnce)
        echoes.clear();
    return let_go;
}

void ValueOrder::clear()
{
    // Drops every per-tag record, the skipped count and the tag places alike.
    echoes.clear();
    broker_.clear();
    markedOrder_.clear();
    ends_.clear();
    skipped_ = 0;
    answeredAt.clear();
    places_.clear();
}
