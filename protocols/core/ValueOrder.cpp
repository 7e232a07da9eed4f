#include "ValueOrder.h"

#include <QDeadlineTimer>
#include <QHash>
#include <atomic>
#include <limits>

namespace {
std::atomic<quint64> valueOrigins{0};

qint64 monotonicMs()
{
    return QDeadlineTimer::current().deadline();
}

PendingEchoes::Reporting reportingOf(PeerEcho echo)
{
    return echo == PeerEcho::AsReading ? PendingEchoes::Reporting::AsReading : PendingEchoes::Reporting::InOrder;
}
} // namespace

ValueOrder::ValueOrder(PeerEcho echo) : echo_(echo), echoes(reportingOf(echo)), wall_(&monotonicMs)
{
    speech_.restart(wall_());
    if (echo_ == PeerEcho::AsReading)
        echoes.setClock([this] { return speech_.at(wall_()); });
}

void ValueOrder::setClock(std::function<qint64()> now)
{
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

quint64 ValueOrder::nextOrigin()
{
    return valueOrigins.fetch_add(2, std::memory_order_relaxed) + 2;
}

bool ValueOrder::overtaken(const QString &tag, quint64 origin) const
{
    if (origin == 0)
        return false;
    const auto found = origins.find(tag);
    return found != origins.end() && found->second.newest > origin;
}

bool ValueOrder::peerHasTagValue(const QString &tag) const
{
    const auto found = origins.find(tag);
    return found == origins.end() || (!found->second.unreported && found->second.newest <= found->second.held);
}

bool ValueOrder::writeNeeded(const QString &tag, const QString &held_value, const QString &value) const
{
    if (echo_ == PeerEcho::Stores) {
        // What waits to be stored is what the peer will hold.
        if (const std::optional<QString> newest = echoes.newestValue(tag))
            return *newest != value;
    }
    return held_value != value || !peerHasTagValue(tag);
}

quint64 ValueOrder::heldOrigin(const QString &tag) const
{
    const auto found = origins.find(tag);
    return found == origins.end() ? 0 : found->second.held;
}

quint64 ValueOrder::written(const QString &tag, const QString &value, const QString &sender, quint64 origin)
{
    if (origin == 0)
        origin = nextOrigin();
    Origins &entry = origins[tag];
    entry.newest = qMax(entry.newest, origin);
    switch (echo_) {
    case PeerEcho::Never:
        // The peer holds the value now, and will not say so.
        entry.held = origin;
        entry.unreported = false;
        break;
    case PeerEcho::Answers:
        break;
    case PeerEcho::Stores:
        // Stored later, and said so by the driver, whoever sent it.
        echoes.remember(tag, value, sender, origin);
        break;
    case PeerEcho::AtOnce:
    case PeerEcho::InOrder:
    case PeerEcho::AsReading:
        if (sender.isEmpty()) {
            echoes.forget(tag);
            doubts.forget(tag);
            touched.erase(tag);
        } else {
            echoes.remember(tag, value, sender, origin);
            if (echo_ == PeerEcho::InOrder) {
                entry.lastWritten = value;
                entry.reportedSinceWrite = false;
                touched.insert(tag);
            }
        }
        break;
    }
    return origin;
}

void ValueOrder::held(const QString &tag, quint64 origin)
{
    Origins &entry = origins[tag];
    entry.newest = qMax(entry.newest, origin);
    entry.held = origin;
    entry.unreported = false;
}

void ValueOrder::heldAgain(const QString &tag, quint64 origin)
{
    const auto found = origins.find(tag);
    if (found != origins.end() && origin > found->second.held && peerHasTagValue(tag))
        held(tag, origin);
}

void ValueOrder::heldUnreported(const QString &tag)
{
    origins[tag].unreported = true;
}

ValueOrder::Report ValueOrder::takeEcho(const QString &tag, const QString &value)
{
    if (echo_ == PeerEcho::Never || echo_ == PeerEcho::Answers)
        return Report();
    PendingEchoes::Echo echo = echoes.take(tag, value);
    return Report{std::move(echo.sender), echo.origin, false};
}

ValueOrder::Report ValueOrder::reported(const QString &tag, const QString &value)
{
    if (echo_ == PeerEcho::Never || echo_ == PeerEcho::Answers)
        return Report();
    PendingEchoes::Echo echo = echoes.take(tag, value);
    Report report{std::move(echo.sender), echo.origin, false};
    report.stale = echo.recent && echo.origin < heldOrigin(tag);
    return report;
}

void ValueOrder::reportedHeld(const QString &tag, const QString &value)
{
    if (echoes.waiting(tag))
        echoes.discard(tag, value);
}

ValueOrder::Verdict ValueOrder::report(const QString &tag, const QString &held_value, const QString &value,
                                       Source source, quint64 answered, qint64 peer_time)
{
    peerHeard();
    if (peer_time != 0 && !answeredAt.empty())
        applyAnswers(tag, peer_time);
    if (source == Source::Answer)
        return value == held_value ? Verdict() : Verdict{Verdict::New, QString(), answered};
    if (source == Source::AfterWrites && echo_ == PeerEcho::AsReading) {
        const std::optional<QString> newest = echoes.newestValue(tag);
        PendingEchoes::Echo echo = echoes.settle(tag, value);
        if (value == held_value) {
            // The peer holds the tag's value again, over a newer write of a different text:
            // that value is the peer's own now, and newer than the write.
            return newest && *newest != value ? Verdict{Verdict::New, QString(), 0} : Verdict();
        }
        if (echo.recent && echo.origin != 0 && echo.origin < heldOrigin(tag))
            return Verdict{Verdict::Stale, QString(), 0, true};
        return Verdict{Verdict::New, std::move(echo.sender), echo.origin};
    }
    if (echo_ == PeerEcho::InOrder)
        return reportInOrder(tag, held_value, value);
    if (value == held_value) {
        reportedHeld(tag, value);
        return Verdict();
    }
    Report echo = reported(tag, value);
    if (echo.stale)
        return Verdict{Verdict::Stale, QString(), 0, !echoes.waiting(tag)};
    return Verdict{Verdict::New, std::move(echo.sender), echo.origin};
}

ValueOrder::Verdict ValueOrder::reportInOrder(const QString &tag, const QString &held_value, const QString &value)
{
    Verdict verdict;
    if (!touched.empty() && touched.count(tag) != 0) {
        Origins &entry = origins[tag];
        entry.lastReported = value;
        entry.reportedSinceWrite = true;
    }
    if (!echoes.waiting(tag)) {
        if (value != held_value)
            verdict.kind = Verdict::New;
        return verdict;
    }
    // A write made after a proof still unanswered cannot have been echoed yet: a report of it
    // is in doubt until that answer.
    const PendingEchoes::Echo echo =
        echoes.take(tag, value, proofsAsked.empty() ? std::numeric_limits<quint64>::max() : proofsAsked.front());
    quint64 held = heldOrigin(tag);
    const QString *holds = &held_value;
    if (echo.doubtful) {
        verdict.letGo = doubts.add(tag, value, nextOrigin(), echo.stamp);
    } else if (echo.stamp != 0) {
        verdict.echoed = echo.stamp;
        if (!doubts.empty() && doubts.doubted(tag, echo.stamp)) {
            const std::optional<EchoDoubts::Settled> settled =
                doubts.reportedInTurn(tag, echo.stamp, echoes.oldestStampOf(tag, value));
            if (settled && settled->arrival > held) {
                verdict.ownBefore = settled->text;
                verdict.ownBeforeOrigin = held = settled->arrival;
                holds = &*verdict.ownBefore;
            }
        }
    }
    if (value == *holds) {
        // Another client's value, while writes of ours are on their way: it arose now, after
        // them, and the tag's value again is news (it takes its place, and every end hears it).
        if (echo.sender.isEmpty() && echo.origin == 0 && !verdict.ownBefore)
            verdict.kind = Verdict::New;
        return verdict;
    }
    if (!echo.sender.isEmpty() && echo.origin < held) {
        verdict.kind = Verdict::Stale;
        verdict.rewrite = !echoes.waiting(tag);
        return verdict;
    }
    verdict.kind = Verdict::New;
    verdict.sender = echo.sender;
    verdict.origin = echo.origin;
    return verdict;
}

std::vector<ValueOrder::CatchUp> ValueOrder::forgetWrittenUpTo(quint64 stamp,
                                                               const std::function<QString(const QString &)> &held_value)
{
    std::vector<CatchUp> steps;
    // The tags' values as the steps leave them.
    QHash<QString, QString> holding;
    const auto holds = [&](const QString &tag) -> QString & {
        auto it = holding.find(tag);
        if (it == holding.end())
            it = holding.insert(tag, held_value(tag));
        return *it;
    };
    while (!proofsAsked.empty() && proofsAsked.front() <= stamp)
        proofsAsked.pop_front();
    const auto may_echo = [this, stamp](const QString &tag, const QString &text, quint64 write, qsizetype most) {
        return echoes.waitingOfTextBetween(tag, text, write, stamp, most);
    };
    for (EchoDoubts::SettledOf &other : doubts.proven(stamp, may_echo)) {
        if (other.doubt.arrival <= heldOrigin(other.tag))
            continue; // a newer value came since
        held(other.tag, other.doubt.arrival);
        holds(other.tag) = other.doubt.text;
        steps.push_back(CatchUp{CatchUp::Take, std::move(other.tag), std::move(other.doubt.text), QString(),
                                other.doubt.arrival});
    }
    for (PendingEchoes::Forgotten &write : echoes.forgetUpTo(stamp)) {
        Origins &entry = origins[write.tag];
        QString &value = holds(write.tag);
        if (write.origin > entry.held) {
            // Nothing newer arose since: the peer holds what was written last.
            held(write.tag, write.origin);
            if (write.value != value)
                steps.push_back(CatchUp{CatchUp::Take, write.tag, write.value, write.sender, write.origin});
            value = write.value;
        }
    }
    // A tag written since an answer last found nothing of it waiting (its newest write was
    // made before this proof was asked, or it would still wait, see take's limit): the peer
    // ends on that write, or on a report that came after it (the peer may have handled either
    // last: a report taken for the write's echo may have been another client's value with its
    // text, the echo dropped). The peer is given the tag's value again unless both are the
    // tag's value.
    for (auto it = touched.begin(); it != touched.end();) {
        const Origins &entry = origins[*it];
        if (echoes.waiting(*it)) {
            ++it;
            continue;
        }
        const QString &value = holds(*it);
        if (value != entry.lastWritten || (entry.reportedSinceWrite && value != entry.lastReported))
            steps.push_back(CatchUp{CatchUp::Rewrite, *it, QString(), QString(), 0});
        it = touched.erase(it);
    }
    return steps;
}

void ValueOrder::proofAsked()
{
    // Answered in order; the oldest goes first when too many wait (a bound that only loosens).
    if (proofsAsked.size() >= kMaxProofsAsked)
        proofsAsked.pop_front();
    proofsAsked.push_back(echoes.writeCount());
}

std::vector<ValueOrder::CatchUp> ValueOrder::afterReconnect()
{
    std::vector<CatchUp> steps;
    for (auto &[tag, unseen] : unseenAtEnd) {
        const auto found = origins.find(tag);
        const Origins entry = found == origins.end() ? Origins() : found->second;
        if (entry.newest > unseen.newest)
            continue; // a newer value arose or was written since, and settles the peer
        if (unseen.origin > entry.held)
            steps.push_back(CatchUp{CatchUp::Resend, tag, std::move(unseen.value), std::move(unseen.sender), unseen.origin});
        else
            steps.push_back(CatchUp{CatchUp::Rewrite, tag, QString(), QString(), 0});
    }
    unseenAtEnd.clear();
    return steps;
}

void ValueOrder::writeAnswered(const QString &tag, quint64 stamp)
{
    if (echo_ != PeerEcho::AsReading)
        return;
    peerHeard();
    echoes.forgetBefore(tag, stamp);
}

void ValueOrder::writeAnsweredAt(const QString &tag, quint64 stamp, qint64 peer_time)
{
    peerHeard();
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
    while (!answers.empty() && answers.front().peerTime <= peer_time) {
        stamp = qMax(stamp, answers.front().stamp);
        answers.pop_front();
    }
    if (stamp != 0)
        echoes.forgetBefore(tag, stamp);
    if (answers.empty() || !echoes.waiting(tag))
        answeredAt.erase(found);
}

void ValueOrder::writeReturned(const QString &tag)
{
    if (echo_ == PeerEcho::AtOnce && echoes.waiting(tag))
        echoes.forget(tag);
}

void ValueOrder::sessionEnded()
{
    if (echo_ == PeerEcho::InOrder) {
        for (PendingEchoes::Forgotten &write : echoes.forgetUpTo(std::numeric_limits<quint64>::max())) {
            const Origins &entry = origins[write.tag];
            unseenAtEnd[write.tag] = Unseen{std::move(write.value), std::move(write.sender), write.origin, entry.newest};
        }
        doubts.clear();
        touched.clear();
        proofsAsked.clear();
    }
    if (echo_ == PeerEcho::InOrder || echo_ == PeerEcho::AtOnce)
        echoes.clear();
}

void ValueOrder::clear()
{
    echoes.clear();
    doubts.clear();
    touched.clear();
    proofsAsked.clear();
    unseenAtEnd.clear();
    answeredAt.clear();
    origins.clear();
}
