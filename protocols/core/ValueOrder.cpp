#include "ValueOrder.h"

#include <QDeadlineTimer>
#include <QHash>
#include <atomic>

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

quint64 ValueOrder::newestOrigin(const QString &tag) const
{
    const auto found = origins.find(tag);
    return found == origins.end() ? 0 : found->second.newest;
}

quint64 ValueOrder::written(const QString &tag, const QString &value, const QString &sender, quint64 origin)
{
    if (origin == 0)
        origin = nextOrigin();
    Origins &entry = origins[tag];
    entry.newest = qMax(entry.newest, origin);
    // A value the tag held already, given to the peer again.
    const bool again = origin <= entry.held;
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
        if (sender.isEmpty())
            echoes.forget(tag);
        else
            echoes.remember(tag, value, sender, origin, again);
        if (echo_ == PeerEcho::InOrder)
            skipped_ += broker_.written(tag, value, !sender.isEmpty(), again, echoes.writeCount());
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
    // InOrder: a write that went nowhere leaves the broker on what it had.
    if (echo_ == PeerEcho::InOrder && !echoes.waiting(tag))
        broker_.untouch(tag);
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
                                       Source source, quint64 answered, qint64 peer_time, quint64 arose)
{
    peerHeard();
    if (peer_time != 0 && !answeredAt.empty())
        applyAnswers(tag, peer_time);
    if (source == Source::Answer)
        return value == held_value ? Verdict() : Verdict{Verdict::New, ValueProvenance{answered, QString(), 0}};
    if (source == Source::AfterWrites && echo_ == PeerEcho::AsReading) {
        const std::optional<QString> newest = echoes.newestValue(tag);
        PendingEchoes::Echo echo = echoes.settle(tag, value);
        if (value == held_value) {
            // The peer holds the tag's value again, over a newer write of a different text:
            // that value is the peer's own now, and newer than the write.
            return newest && *newest != value ? Verdict{Verdict::New, ValueProvenance()} : Verdict();
        }
        if (echo.recent && echo.origin != 0 && echo.origin < heldOrigin(tag))
            return Verdict{Verdict::Stale, ValueProvenance(), true};
        return Verdict{Verdict::New, ValueProvenance{echo.origin, std::move(echo.sender), 0}};
    }
    if (echo_ == PeerEcho::InOrder)
        return reportInOrder(tag, held_value, value, arose);
    if (value == held_value) {
        reportedHeld(tag, value);
        return Verdict();
    }
    Report echo = reported(tag, value);
    if (echo.stale)
        return Verdict{Verdict::Stale, ValueProvenance(), !echoes.waiting(tag)};
    return Verdict{Verdict::New, ValueProvenance{echo.origin, std::move(echo.sender), 0}};
}

ValueOrder::Verdict ValueOrder::reportInOrder(const QString &tag, const QString &held_value, const QString &value,
                                              quint64 arose)
{
    BrokerOrder::Reading reading = broker_.report(tag, held_value, value, arose);
    Verdict verdict;
    verdict.kind = reading.kind == BrokerOrder::Reading::New     ? Verdict::New
        : reading.kind == BrokerOrder::Reading::Stale            ? Verdict::Stale
                                                                 : Verdict::Unchanged;
    verdict.provenance = std::move(reading.provenance);
    verdict.rewrite = reading.rewrite;
    verdict.letGo = reading.letGo;
    verdict.overtaken = reading.overtaken;
    verdict.echoed = reading.echoed;
    return verdict;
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

qsizetype ValueOrder::sessionEnded()
{
    const qsizetype let_go = echo_ == PeerEcho::InOrder ? broker_.sessionEnded() : 0;
    if (echo_ == PeerEcho::InOrder || echo_ == PeerEcho::AtOnce)
        echoes.clear();
    return let_go;
}

void ValueOrder::clear()
{
    echoes.clear();
    broker_.clear();
    skipped_ = 0;
    answeredAt.clear();
    origins.clear();
}
