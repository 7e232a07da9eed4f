#include "BrokerOrder.h"

#include <QHash>

#include "PendingEchoes.h"
#include "SessionEnds.h"
#include "TagPlaces.h"

ReportVerdict BrokerOrder::report(const QString &tag, const QString &held_value, const QString &value, quint64 arose)
{
    ReportVerdict reading;
    // A report of the new session came after what the last one held at its end.
    reading.overtaken = ends_.reportCame(tag);
    if (!touched_.empty()) {
        const auto found = touched_.find(tag);
        if (found != touched_.end()) {
            found->second.lastReported = value;
            found->second.reportedSinceWrite = true;
            found->second.reportedAfterWrites = !echoes_.waiting(tag);
        }
    }
    if (!echoes_.waiting(tag)) {
        reading.peersValue = true;
        // What is still held for the tag (the echo of a rewrite left it) came before this.
        if (!held_.empty())
            reading.overtaken += held_.forget(tag);
        // The tag's value again is news when a write of the last session may have reached the
        // broker: the broker has it after that write, and the catch-up must not go over it.
        if (value != held_value || ends_.writeUnseen(tag))
            reading.kind = ReportVerdict::New;
        else
            reading.peersOwn = true; // another client's value, with the tag's text
        return reading;
    }
    // A write made after a proof still unanswered cannot have been echoed yet: a report of it
    // is in doubt until that answer.
    const PendingEchoes::Echo echo = echoes_.take(
        tag, value, proofsAsked_.empty() ? std::numeric_limits<quint64>::max() : proofsAsked_.front());
    if (echo.doubtful || echo.provenance.sender.isEmpty()) {
        const EchoDoubts::Arrival arrival{
            ValueProvenance::arrivingNow(QString(), arose != 0 ? arose : TagPlaces::nextOrigin()), echoes_.writeCount()};
        if (echo.doubtful)
            reading.letGo = held_.add(tag, value, arrival, echo.stamp);
        else { // another client's value, handled before the echoes still to come
            reading.peersValue = true;
            reading.overtaken += held_.hold(tag, value, arrival);
        }
        return reading;
    }
    // An echo in its turn: everything held for the tag came before it, and arose before it
    // unless it gave the broker again a value that arose earlier (a rewrite) and no write
    // waiting behind it is a value that arose when it was made (the broker handles those
    // after it, and so after what is held).
    reading.echoed = echo.stamp;
    if (!held_.empty())
        reading.overtaken += held_.reportedInTurn(tag, echo.stamp,
                                                  echo.stamp != 0 ? echoes_.oldestStampOf(tag, value) : std::nullopt,
                                                  !echo.again || newestNewOf(tag) > echo.stamp);
    if (value == held_value)
        return reading;
    if (echo.provenance.origin < places_.held(tag)) {
        reading.kind = ReportVerdict::Stale;
        reading.rewrite = !echoes_.waiting(tag);
        return reading;
    }
    reading.kind = ReportVerdict::New;
    reading.provenance = std::move(echo.provenance);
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

std::vector<CatchUp> BrokerOrder::forgetWrittenUpTo(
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
        if (write.provenance.origin > places_.held(write.tag)) {
            // Nothing newer arose since: the broker holds what was written last.
            places_.hold(write.tag, write.provenance.origin);
            if (write.value != value)
                steps.push_back(CatchUp{CatchUp::Take, write.tag, write.value, write.provenance});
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
            if (write && write->provenance.origin > places_.held(report.tag)) {
                places_.hold(report.tag, write->provenance.origin);
                holds(report.tag) = report.text;
                steps.push_back(CatchUp{CatchUp::Take, report.tag, report.text, write->provenance});
            }
            continue;
        }
        // A write of the tag made after it came, or after the proof (still waiting), is one
        // the broker handled after it; so is one whose echo came after it.
        const bool older = report.arrival.provenance.origin < last_echo.value(report.tag)
            || newestNewOf(report.tag) > qMin(report.arrival.stamp, stamp)
            || report.arrival.provenance.origin <= places_.held(report.tag);
        if (older) {
            skipped[report.tag] += report.reports;
            continue;
        }
        skipped[report.tag] += report.reports - 1;
        places_.hold(report.tag, report.arrival.provenance.origin);
        holds(report.tag) = report.text;
        steps.push_back(CatchUp{CatchUp::Take, report.tag, report.text, report.arrival.provenance});
    }
    for (auto it = skipped.cbegin(); it != skipped.cend(); ++it) {
        if (it.value() > 0)
            steps.push_back(CatchUp{CatchUp::Skip, it.key(), QString(), ValueProvenance(), it.value()});
    }
}

std::vector<CatchUp> BrokerOrder::proofsUnanswered(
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
    for (EchoDoubts::Settled &report : held_.takeAll())
        let_go += ends_.held(report.tag, std::move(report.text), report.arrival.provenance,
                             newestNewOf(report.tag) > report.arrival.stamp, report.write != 0)
            + report.reports - 1;
    for (PendingEchoes::Forgotten &write : echoes_.forgetUpTo(std::numeric_limits<quint64>::max()))
        ends_.unseen(write.tag, std::move(write.value), std::move(write.provenance));
    touched_.clear();
    proofsAsked_.clear();
    return let_go;
}

void BrokerOrder::clear()
{
    held_.clear();
    proofsAsked_.clear();
    touched_.clear();
    newestNew_.clear();
}
