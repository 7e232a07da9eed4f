#include "BrokerOrder.h"

#include <QHash>

#include "PendingEchoes.h"
#include "ValueOrder.h"

BrokerOrder::Reading BrokerOrder::report(const QString &tag, const QString &held_value, const QString &value,
                                         quint64 arose)
{
    Reading reading;
    // A report of the new session came after what the last one held at its end.
    if (!heldAtEnd_.empty() && heldAtEnd_.erase(tag) != 0)
        reading.overtaken = 1;
    if (!touched_.empty()) {
        const auto found = touched_.find(tag);
        if (found != touched_.end()) {
            found->second.lastReported = value;
            found->second.reportedSinceWrite = true;
            found->second.reportedAfterWrites = !echoes_.waiting(tag);
        }
    }
    if (!echoes_.waiting(tag)) {
        // What is still held for the tag (the echo of a rewrite left it) came before this.
        if (!held_.empty())
            reading.overtaken += held_.forget(tag);
        // The tag's value again is news when a write of the last session may have reached the
        // broker: the broker has it after that write, and the catch-up must not go over it.
        if (value != held_value || (!unseenAtEnd_.empty() && unseenAtEnd_.count(tag) != 0))
            reading.kind = Reading::New;
        return reading;
    }
    // A write made after a proof still unanswered cannot have been echoed yet: a report of it
    // is in doubt until that answer.
    const PendingEchoes::Echo echo = echoes_.take(
        tag, value, proofsAsked_.empty() ? std::numeric_limits<quint64>::max() : proofsAsked_.front());
    if (echo.doubtful || echo.sender.isEmpty()) {
        const EchoDoubts::Arrival arrival{
            ValueProvenance::arrivingNow(QString(), arose != 0 ? arose : ValueOrder::nextOrigin()), echoes_.writeCount()};
        if (echo.doubtful)
            reading.letGo = held_.add(tag, value, arrival, echo.stamp);
        else // another client's value, handled before the echoes still to come
            reading.overtaken += held_.hold(tag, value, arrival);
        return reading;
    }
    // An echo in its turn: everything held for the tag came before it, and arose before it
    // unless it gave the broker again a value that arose earlier.
    reading.echoed = echo.stamp;
    if (!held_.empty())
        reading.overtaken += held_.reportedInTurn(
            tag, echo.stamp, echo.stamp != 0 ? echoes_.oldestStampOf(tag, value) : std::nullopt, !echo.again);
    if (value == held_value)
        return reading;
    if (echo.origin < order_.heldOrigin(tag)) {
        reading.kind = Reading::Stale;
        reading.rewrite = !echoes_.waiting(tag);
        return reading;
    }
    reading.kind = Reading::New;
    reading.provenance = ValueProvenance{echo.origin, echo.sender, 0};
    return reading;
}

qsizetype BrokerOrder::written(const QString &tag, const QString &value, bool for_sender, bool again,
                               quint64 stamp)
{
    if (!for_sender) {
        touched_.erase(tag);
        return held_.forget(tag);
    }
    if (!again)
        newestNew_[tag] = stamp;
    Touched &entry = touched_[tag];
    entry.lastWritten = value;
    entry.reportedSinceWrite = false;
    return 0;
}

std::vector<BrokerOrder::CatchUp> BrokerOrder::forgetWrittenUpTo(
    quint64 stamp, const std::function<QString(const QString &)> &held_value)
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
    while (!proofsAsked_.empty() && proofsAsked_.front() <= stamp)
        proofsAsked_.pop_front();
    if (!held_.empty())
        settleHeld(stamp, stamp, false, steps, holds);
    for (PendingEchoes::Forgotten &write : echoes_.forgetUpTo(stamp)) {
        QString &value = holds(write.tag);
        if (write.origin > order_.heldOrigin(write.tag)) {
            // Nothing newer arose since: the broker holds what was written last.
            order_.held(write.tag, write.origin);
            if (write.value != value)
                steps.push_back(CatchUp{CatchUp::Take, write.tag, write.value, ValueProvenance{write.origin, write.sender, 0}});
            value = write.value;
        }
    }
    // A tag written since an answer last found nothing of it waiting (its newest write was
    // made before this proof was asked, or it would still wait, see take's limit): the broker
    // ends on that write, or on a report that came after it (it may have handled either last:
    // a report taken for the write's echo may have been another client's value with its text,
    // the echo dropped), or surely on a report that came with nothing of the tag on its way.
    // The broker is given the tag's value again unless that is where it ends (giving another
    // client's value again would hand that client its older value back once it moved on).
    for (auto it = touched_.begin(); it != touched_.end();) {
        if (echoes_.waiting(it->first)) {
            ++it;
            continue;
        }
        const QString &value = holds(it->first);
        const Touched &entry = it->second;
        const bool ends_on_value = entry.reportedSinceWrite && entry.reportedAfterWrites
            ? value == entry.lastReported
            : value == entry.lastWritten && (!entry.reportedSinceWrite || value == entry.lastReported);
        if (!ends_on_value)
            steps.push_back(CatchUp{CatchUp::Rewrite, it->first, QString(), ValueProvenance()});
        it = touched_.erase(it);
    }
    return steps;
}

void BrokerOrder::settleHeld(quint64 stamp, quint64 covered, bool take_echoes, std::vector<CatchUp> &steps,
                             const std::function<QString &(const QString &)> &holds)
{
    const auto may_echo = [this, covered](const QString &tag, const QString &text, quint64 write, qsizetype most) {
        return echoes_.waitingOfTextBetween(tag, text, write, covered, most);
    };
    const std::vector<EchoDoubts::Settled> settled = held_.proven(stamp, may_echo);
    // Per tag, where the last report that stays an echo came, and the values skipped.
    QHash<QString, quint64> last_echo;
    QHash<QString, qsizetype> skipped;
    for (const EchoDoubts::Settled &report : settled) {
        if (report.echo || report.withEcho)
            last_echo[report.tag] = qMax(last_echo.value(report.tag), report.arrival.provenance.origin);
    }
    for (const EchoDoubts::Settled &report : settled) {
        if (report.echo) {
            // Taken for the write's echo: the tag takes it unless it holds a newer value.
            const std::optional<PendingEchoes::Echo> write =
                take_echoes ? echoes_.waitingWrite(report.tag, report.write) : std::nullopt;
            if (write && write->origin > order_.heldOrigin(report.tag)) {
                order_.held(report.tag, write->origin);
                holds(report.tag) = report.text;
                steps.push_back(CatchUp{CatchUp::Take, report.tag, report.text, ValueProvenance{write->origin, write->sender, 0}});
            }
            continue;
        }
        // A write of the tag made after it came, or after the proof (still waiting), is one
        // the broker handled after it; so is one whose echo came after it.
        const bool older = report.arrival.provenance.origin < last_echo.value(report.tag)
            || newestNewOf(report.tag) > qMin(report.arrival.stamp, stamp)
            || report.arrival.provenance.origin <= order_.heldOrigin(report.tag);
        if (older) {
            skipped[report.tag] += report.reports;
            continue;
        }
        skipped[report.tag] += report.reports - 1;
        order_.held(report.tag, report.arrival.provenance.origin);
        holds(report.tag) = report.text;
        steps.push_back(CatchUp{CatchUp::Take, report.tag, report.text, report.arrival.provenance});
    }
    for (auto it = skipped.cbegin(); it != skipped.cend(); ++it) {
        if (it.value() > 0)
            steps.push_back(CatchUp{CatchUp::Skip, it.key(), QString(), ValueProvenance(), it.value()});
    }
}

std::vector<BrokerOrder::CatchUp> BrokerOrder::proofsUnanswered(
    const std::function<QString(const QString &)> &held_value)
{
    std::vector<CatchUp> steps;
    proofsAsked_.clear();
    QHash<QString, QString> holding;
    if (!held_.empty())
        settleHeld(std::numeric_limits<quint64>::max(), std::numeric_limits<quint64>::max(), true, steps,
                   [&](const QString &tag) -> QString & {
                       auto it = holding.find(tag);
                       if (it == holding.end())
                           it = holding.insert(tag, held_value(tag));
                       return *it;
                   });
    return steps;
}

void BrokerOrder::proofAsked()
{
    // Answered in order; the oldest goes first when too many wait (a bound that only loosens).
    if (proofsAsked_.size() >= kMaxProofsAsked)
        proofsAsked_.pop_front();
    proofsAsked_.push_back(echoes_.writeCount());
}

qsizetype BrokerOrder::sessionEnded()
{
    qsizetype let_go = 0;
    // By arrival: the newest report of each tag stays.
    for (EchoDoubts::Settled &report : held_.takeAll()) {
        const auto [found, created] = heldAtEnd_.try_emplace(report.tag);
        let_go += (created ? 0 : 1) + report.reports - 1;
        found->second = HeldAtEnd{std::move(report.text), report.arrival.provenance,
                                  newestNewOf(report.tag) > report.arrival.stamp};
    }
    for (PendingEchoes::Forgotten &write : echoes_.forgetUpTo(std::numeric_limits<quint64>::max()))
        unseenAtEnd_[write.tag] = Unseen{std::move(write.value), ValueProvenance{write.origin, std::move(write.sender), 0},
                                         order_.newestOrigin(write.tag)};
    touched_.clear();
    proofsAsked_.clear();
    return let_go;
}

std::vector<BrokerOrder::CatchUp> BrokerOrder::afterReconnect()
{
    std::vector<CatchUp> steps;
    std::unordered_set<QString, NameHash> kept;
    for (auto &[tag, report] : heldAtEnd_) {
        if (report.laterWrite || report.provenance.origin <= order_.newestOrigin(tag)) {
            steps.push_back(CatchUp{CatchUp::Skip, tag, QString(), ValueProvenance(), 1});
            continue;
        }
        order_.held(tag, report.provenance.origin);
        steps.push_back(CatchUp{CatchUp::Take, tag, std::move(report.text), report.provenance});
        // The broker may have handled a write of ours after it: it is given the value again.
        steps.push_back(CatchUp{CatchUp::Rewrite, tag, QString(), ValueProvenance()});
        kept.insert(tag);
    }
    heldAtEnd_.clear();
    for (auto &[tag, unseen] : unseenAtEnd_) {
        if (kept.count(tag) != 0 || order_.newestOrigin(tag) > unseen.newest)
            continue; // a newer value arose or was written since, and settles the broker
        if (unseen.provenance.origin > order_.heldOrigin(tag))
            steps.push_back(CatchUp{CatchUp::Resend, tag, std::move(unseen.value), std::move(unseen.provenance)});
        else
            steps.push_back(CatchUp{CatchUp::Rewrite, tag, QString(), ValueProvenance()});
    }
    unseenAtEnd_.clear();
    return steps;
}

void BrokerOrder::clear()
{
    held_.clear();
    proofsAsked_.clear();
    touched_.clear();
    unseenAtEnd_.clear();
    heldAtEnd_.clear();
    newestNew_.clear();
}
