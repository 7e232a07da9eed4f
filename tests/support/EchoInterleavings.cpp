#include "EchoInterleavings.h"

#include <QHash>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "ValueOrder.h"

namespace EchoInterleavings {
namespace {

const QString kTag = QStringLiteral("t");
const QString kRegisterKey = QStringLiteral("register::hr");
const QString kTagKey = QStringLiteral("topic::t");
const QString kFirst = QStringLiteral("first");

// A publish of the program, in the order made (its stamp grows with it).
struct Write
{
    QString text;
    quint64 stamp = 0;
    qint64 madeAt = 0;
};

// What the program sends the broker: a publish, or a proof (an unsubscribe it answers once
// it has handled everything before it).
struct ToBroker
{
    int write = -1; // -1: a proof
    quint64 stamp = 0;
};

// What the broker sends the program.
struct ToProgram
{
    enum Type { Echo, Outside, Answer } type = Echo;
    int write = -1;     // Echo
    int outside = -1;   // Outside: which of the other clients' publishes
    quint64 stamp = 0;  // Answer
};

struct Report
{
    QString text;
    qint64 at = 0;
};

struct Proof
{
    quint64 stamp = 0;
    qint64 at = 0;
};

// Every explanation of the reports: each the echo of a write (in the order of the writes,
// received after the write was made, before the answer of every proof that covers the
// write and after that of every proof that does not), or another client's value. Answers
// the values they end on: the last other client's value when it came after the master's last
// write, else that write.
class Explanations
{
public:
    Explanations(const std::vector<Write> &writes, const std::vector<Report> &reports,
                 const std::vector<Proof> &proofs)
        : writes_(writes), reports_(reports), proofs_(proofs)
    {
    }

    std::set<QString> finals(const QString &last_master, qint64 last_master_at)
    {
        std::set<QString> ends;
        for (const int last_outside : lastOutside(0, 0)) {
            if (last_outside >= 0 && reports_.at(size_t(last_outside)).at > last_master_at)
                ends.insert(reports_.at(size_t(last_outside)).text);
            else
                ends.insert(last_master);
        }
        return ends;
    }

    // The fewest reports of text that any explanation takes for other clients' values.
    int fewestOutside(const QString &text)
    {
        std::map<std::pair<size_t, size_t>, int> fewest;
        const std::function<int(size_t, size_t)> count = [&](size_t report, size_t write) -> int {
            if (report == reports_.size())
                return 0;
            const std::pair<size_t, size_t> key{report, write};
            const auto known = fewest.find(key);
            if (known != fewest.end())
                return known->second;
            int best = count(report + 1, write) + (reports_.at(report).text == text ? 1 : 0);
            for (size_t w = write; w < writes_.size(); ++w) {
                if (echoPossible(report, w))
                    best = std::min(best, count(report + 1, w + 1));
            }
            return fewest.emplace(key, best).first->second;
        };
        return count(0, 0);
    }

private:
    bool echoPossible(size_t report, size_t write) const
    {
        const Write &w = writes_.at(write);
        const Report &r = reports_.at(report);
        if (w.text != r.text || w.madeAt >= r.at)
            return false;
        for (const Proof &proof : proofs_) {
            if ((proof.at < r.at) == (w.stamp <= proof.stamp))
                return false;
        }
        return true;
    }

    // The possible last reports taken for another client's value, from report on, with the
    // writes from write on left for their echoes (-1: none).
    const std::set<int> &lastOutside(size_t report, size_t write)
    {
        const std::pair<size_t, size_t> key{report, write};
        const auto known = memo.find(key);
        if (known != memo.end())
            return known->second;
        std::set<int> found;
        if (report == reports_.size()) {
            found.insert(-1);
        } else {
            for (const int later : lastOutside(report + 1, write))
                found.insert(later >= 0 ? later : int(report));
            for (size_t w = write; w < writes_.size(); ++w) {
                if (echoPossible(report, w)) {
                    const std::set<int> &rest = lastOutside(report + 1, w + 1);
                    found.insert(rest.begin(), rest.end());
                }
            }
        }
        return memo.emplace(key, std::move(found)).first->second;
    }

    const std::vector<Write> &writes_;
    const std::vector<Report> &reports_;
    const std::vector<Proof> &proofs_;
    std::map<std::pair<size_t, size_t>, std::set<int>> memo;
};

class Run
{
public:
    Run(quint64 seed, QStringList *trace) : rng(seed), trace_(trace)
    {
        outcome.seed = seed;
        outcome.kind = Kind(seed % 4);
        const bool small = outcome.kind == Kind::LookAlikes || outcome.kind == Kind::Mixed;
        static const int periods[] = {0, 0, 2, 3, 5, 16};
        period = periods[uniform(0, 5)];
        if (small) {
            masterBudget = uniform(1, 7);
            outsideBudget = uniform(1, 4);
        } else if (chance(0.05)) {
            // A backlog longer than the writes a tag keeps whole.
            masterBudget = uniform(1100, 2500);
            outsideBudget = uniform(0, 6);
            bigStall = true;
        } else {
            masterBudget = uniform(3, 60);
            outsideBudget = uniform(0, 12);
        }
        if (outcome.kind == Kind::Drops || outcome.kind == Kind::Mixed)
            dropChance = std::uniform_real_distribution<double>(0.05, 0.5)(rng);
        proofChance = std::uniform_real_distribution<double>(0.02, 0.5)(rng);
        regOrigin = ValueOrder::nextOrigin();
        order.held(kTag, ValueOrder::nextOrigin());
    }

    Outcome go()
    {
        if (bigStall) {
            stalled = true;
            while (masterBudget > 0)
                masterWrite();
        }
        while (masterBudget > 0 || outsideBudget > 0) {
            step();
            if (!outcome.failure.isEmpty())
                return outcome;
        }
        drain();
        if (outcome.failure.isEmpty())
            judge();
        outcome.writes = int(writes.size());
        outcome.reports = int(reports.size());
        return outcome;
    }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    void note(const QString &line)
    {
        if (trace_)
            trace_->append(QStringLiteral("%1 %2 [tag %3, register %4]").arg(clock).arg(line, tagValue, reg));
    }
    void fail(const QString &why)
    {
        if (outcome.failure.isEmpty())
            outcome.failure = why;
    }

    QString masterText(int n) const
    {
        return QStringLiteral("m%1").arg(period == 0 ? n : n % period);
    }

    // One random thing happens.
    void step()
    {
        const bool broker_can = !stalled && (!toBroker.empty() || outsideQueued > 0);
        const double weights[] = {
            masterBudget > 0 ? 3.0 : 0.0,       // a master writes the register
            outsideBudget > 0 ? 1.0 : 0.0,      // another client publishes
            broker_can ? 3.0 : 0.0,             // the broker handles one publish
            !toProgram.empty() ? 3.0 : 0.0,     // the program receives what the broker sent
            0.3,                                // the program's proof timer
            0.15,                               // the broker stalls or goes on
        };
        std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
        switch (pick(rng)) {
        case 0:
            masterWrite();
            break;
        case 1:
            --outsideBudget;
            ++outsideQueued;
            break;
        case 2:
            brokerStep();
            break;
        case 3:
            receive();
            break;
        case 4:
            askProof();
            break;
        default:
            stalled = !stalled;
            break;
        }
    }

    // After the last value: everything on its way arrives, and the program asks its proofs
    // (its timer) until nothing more happens.
    void drain()
    {
        stalled = false;
        for (int i = 0; i < 1000000; ++i) {
            if (!toBroker.empty() || outsideQueued > 0)
                brokerStep();
            else if (!toProgram.empty())
                receive();
            else if (order.writeCount() > proofAsked)
                askProof();
            else
                return;
            if (!outcome.failure.isEmpty())
                return;
        }
        fail(QStringLiteral("the link never settles"));
    }

    // ---- the program --------------------------------------------------------------------

    void masterWrite()
    {
        --masterBudget;
        const QString text = masterText(masterWrites++);
        lastMaster = text;
        lastMasterAt = ++clock;
        noteArising(text);
        // The register takes it and announces it, at a new place; routed to the tag.
        reg = text;
        regOrigin = ValueOrder::nextOrigin();
        note("master writes " + text);
        if (order.writeNeeded(kTag, tagValue, text))
            publish(text, kRegisterKey, regOrigin);
        else
            order.heldAgain(kTag, regOrigin); // ProtocolBase::HandlePublish
    }

    void publish(const QString &text, const QString &sender, quint64 origin)
    {
        order.written(kTag, text, sender, origin);
        writes.push_back(Write{text, order.writeCount(), ++clock});
        note(QStringLiteral("publishes %1 (write %2, for %3)").arg(text).arg(order.writeCount()).arg(sender));
        waiting.emplace(order.writeCount(), text);
        toBroker.push_back(ToBroker{int(writes.size()) - 1, 0});
        if (chance(proofChance))
            askProof();
    }

    void askProof()
    {
        if (order.writeCount() <= proofAsked)
            return;
        proofAsked = order.writeCount();
        order.proofAsked();
        toBroker.push_back(ToBroker{-1, proofAsked});
        note(QStringLiteral("asks a proof up to write %1").arg(proofAsked));
    }

    void receive()
    {
        const ToProgram received = toProgram.front();
        toProgram.pop_front();
        const qint64 now = ++clock;
        if (received.type == ToProgram::Answer) {
            proofs.push_back(Proof{received.stamp, now});
            note(QStringLiteral("proof answered up to write %1").arg(received.stamp));
            provenUpTo = qMax(provenUpTo, received.stamp);
            waiting.erase(waiting.begin(), waiting.upper_bound(received.stamp));
            catchUp(order.forgetWrittenUpTo(received.stamp, [this](const QString &) { return tagValue; }));
            return;
        }
        QString text;
        if (received.type == ToProgram::Echo) {
            text = writes.at(size_t(received.write)).text;
        } else {
            text = outsideText();
            outsideTexts[received.outside] = text;
            ++outsideUnhanded[text];
            ++outcome.outside;
            noteArising(text);
        }
        reports.push_back(Report{text, now});
        note(QStringLiteral("receives %1 (%2)")
                 .arg(text, received.type == ToProgram::Echo ? QStringLiteral("echo of write %1").arg(writes.at(size_t(received.write)).stamp)
                                                             : QStringLiteral("another client's")));
        handleReport(text);
        // The driver asks a proof at once while a report is in doubt.
        if (order.inDoubt())
            askProof();
    }

    // Another client's text, chosen when the program receives it (nothing before reads it):
    // new, of a write made or still to come, or (LookAlikes, Mixed) of a write waiting.
    QString outsideText()
    {
        const bool look_alikes = outcome.kind == Kind::LookAlikes || outcome.kind == Kind::Mixed;
        if (look_alikes && !waiting.empty() && chance(0.6)) {
            auto it = waiting.begin();
            std::advance(it, uniform(0, int(waiting.size()) - 1));
            return it->second;
        }
        for (int tries = 0; tries < 20; ++tries) {
            QString text;
            const int choice = uniform(0, 3);
            if (choice == 0 || masterWrites == 0)
                text = QStringLiteral("o%1").arg(++newTexts);
            else if (choice == 1)
                text = masterText(uniform(0, masterWrites - 1)); // a write made
            else if (choice == 2)
                text = masterText(masterWrites + uniform(0, 5)); // a write to come
            else
                text = tagValue;
            if (look_alikes || !waitingText(text))
                return text;
        }
        return QStringLiteral("o%1").arg(++newTexts);
    }

    bool waitingText(const QString &text) const
    {
        for (const auto &[stamp, waiting_text] : waiting) {
            if (waiting_text == text)
                return true;
        }
        return false;
    }

    void handleReport(const QString &text)
    {
        const ValueOrder::Verdict verdict = order.report(kTag, tagValue, text, ValueOrder::Source::Report);
        note(QStringLiteral("  verdict %1%2%3%4")
                 .arg(verdict.kind == ValueOrder::Verdict::New ? "new" : verdict.kind == ValueOrder::Verdict::Stale ? "stale" : "unchanged")
                 .arg(verdict.rewrite ? " rewrite" : "")
                 .arg(verdict.echoed ? QStringLiteral(" in turn %1").arg(verdict.echoed) : QString())
                 .arg(verdict.overtaken ? QStringLiteral(" %1 overtaken").arg(verdict.overtaken) : QString()));
        if (verdict.letGo > 0)
            fail(QStringLiteral("doubts let go at the bound"));
        if (verdict.echoed != 0) {
            if (!takenInTurn.insert(verdict.echoed).second)
                fail(QStringLiteral("(c) write %1 taken in its turn twice").arg(verdict.echoed));
            if (verdict.echoed <= provenUpTo)
                fail(QStringLiteral("(c) write %1 taken in its turn after a proof passed it").arg(verdict.echoed));
            waiting.erase(verdict.echoed);
        }
        switch (verdict.kind) {
        case ValueOrder::Verdict::Unchanged:
            break;
        case ValueOrder::Verdict::Stale:
            if (verdict.rewrite)
                rewrite();
            break;
        case ValueOrder::Verdict::New:
            announce(text, verdict.sender, verdict.origin);
            break;
        }
    }

    // ProtocolBase::announceTagValue, and the routing of what the tag announces.
    void announce(const QString &value, const QString &echo_of, quint64 origin)
    {
        tagValue = value;
        if (origin == 0)
            origin = ValueOrder::nextOrigin();
        order.held(kTag, origin);
        if (echo_of == kRegisterKey)
            return; // the link the value came from
        ++outcome.handed;
        ++handedTimes[value];
        if (outsideUnhanded.value(value) <= 0) {
            fail(QStringLiteral("(a) the register was handed %1, %2").arg(value,
                 outsideTexts.key(value, -1) < 0 ? QStringLiteral("no other client's value")
                                                 : QStringLiteral("more often than other clients sent it")));
            return;
        }
        --outsideUnhanded[value];
        // The register's own order: a value older than its own is overtaken there.
        if (origin > regOrigin) {
            reg = value;
            regOrigin = origin;
        }
    }

    // ProtocolBase::keepNewerValue.
    void rewrite() { publish(tagValue, kTagKey, order.heldOrigin(kTag)); }

    void catchUp(const std::vector<ValueOrder::CatchUp> &steps)
    {
        for (const ValueOrder::CatchUp &step : steps) {
            note(QStringLiteral("  catch-up %1 %2").arg(int(step.kind)).arg(step.value));
            if (step.kind == ValueOrder::CatchUp::Take)
                announce(step.value, step.sender, step.origin);
            else if (step.kind == ValueOrder::CatchUp::Rewrite)
                rewrite();
            else if (step.kind == ValueOrder::CatchUp::Skip)
                continue;
            else
                publish(step.value, step.sender, step.origin);
        }
    }

    // ---- the broker -----------------------------------------------------------------------

    void brokerStep()
    {
        const bool ours = !toBroker.empty() && (outsideQueued == 0 || chance(0.6));
        if (!ours) {
            --outsideQueued;
            brokerLast = -1 - int(outsideTexts.size());
            toProgram.push_back(ToProgram{ToProgram::Outside, -1, int(outsideTexts.size()), 0});
            outsideTexts.insert(int(outsideTexts.size()), QString());
            return;
        }
        const ToBroker next = toBroker.front();
        toBroker.pop_front();
        if (next.write < 0) {
            toProgram.push_back(ToProgram{ToProgram::Answer, -1, -1, next.stamp});
            return;
        }
        brokerLast = next.write;
        if (chance(dropChance)) {
            ++outcome.dropped;
            note(QStringLiteral("broker drops the echo of write %1").arg(writes.at(size_t(next.write)).stamp));
        } else
        {
            toProgram.push_back(ToProgram{ToProgram::Echo, next.write, -1, 0});
        }
    }

    // ---- the oracle -------------------------------------------------------------------------

    void noteArising(const QString &text) { lastArising = text; }

    void judge()
    {
        const QString broker_end = brokerLast == -1 - 1000000000 ? kFirst
            : brokerLast >= 0                                    ? writes.at(size_t(brokerLast)).text
                                                                 : outsideTexts.value(-1 - brokerLast);
        const QString ends = QStringLiteral("register %1, broker %2, tag %3").arg(reg, broker_end, tagValue);
        if (reg != broker_end || reg != tagValue)
            return fail(QStringLiteral("(b) the ends differ: %1").arg(ends));
        if (order.waitingEchoes() != 0 || order.inDoubt())
            return fail(QStringLiteral("writes or doubts left after every proof"));
        if (outcome.kind == Kind::Clear || outcome.kind == Kind::Drops) {
            if (reg != lastArising)
                fail(QStringLiteral("(b) %1, not on %2, which arose last").arg(ends, lastArising));
            return;
        }
        Explanations explanations(writes, reports, proofs);
        const std::set<QString> finals = explanations.finals(lastMaster.isEmpty() ? kFirst : lastMaster, lastMasterAt);
        outcome.ambiguous = finals.size() > 1;
        if (finals.count(lastArising) == 0)
            return fail(QStringLiteral("the oracle misses the truth: %1 arose last").arg(lastArising));
        if (finals.count(reg) != 0 || reg == lastMaster)
            return;
        outcome.unreachable = true;
        // Then, when the explanations agree on one end, it could not have been handed to the
        // register without being, in some explanation, handed more often than other clients
        // sent it. (Where they end on several, which one to hand cannot be known.)
        const QString end = *finals.begin();
        if (finals.size() == 1 && explanations.fewestOutside(end) > handedTimes.value(end))
            fail(QStringLiteral("(b) %1, not on %2, which every explanation ends on, another client's value in "
                                "every one of them")
                     .arg(ends, end));
    }

    std::mt19937_64 rng;
    QStringList *trace_;
    Outcome outcome;
    int period = 0;
    int masterBudget = 0;
    int outsideBudget = 0;
    bool bigStall = false;
    double dropChance = 0;
    double proofChance = 0;

    ValueOrder order{PeerEcho::InOrder};
    QString tagValue = kFirst;
    QString reg = kFirst;
    quint64 regOrigin = 0;
    qint64 clock = 0;
    bool stalled = false;
    int masterWrites = 0;
    int newTexts = 0;
    quint64 proofAsked = 0;
    quint64 provenUpTo = 0;

    std::deque<ToBroker> toBroker;
    int outsideQueued = 0;
    std::deque<ToProgram> toProgram;
    // The broker's last message: a write (>= 0), another client's publish (-1 - its number),
    // or none yet.
    int brokerLast = -1 - 1000000000;
    QHash<int, QString> outsideTexts; // by number, once received
    QHash<QString, int> outsideUnhanded;
    QHash<QString, int> handedTimes;

    // What the program saw, for the explanations, and what it waits for.
    std::vector<Write> writes;
    std::vector<Report> reports;
    std::vector<Proof> proofs;
    std::map<quint64, QString> waiting;
    std::set<quint64> takenInTurn;
    QString lastMaster;
    qint64 lastMasterAt = 0;
    QString lastArising = kFirst;
};

} // namespace

Outcome run(quint64 seed, QStringList *trace)
{
    return Run(seed, trace).go();
}

QString kindName(Kind kind)
{
    switch (kind) {
    case Kind::Clear:
        return QStringLiteral("clear");
    case Kind::Drops:
        return QStringLiteral("drops");
    case Kind::LookAlikes:
        return QStringLiteral("look-alikes");
    case Kind::Mixed:
        return QStringLiteral("mixed");
    }
    return QString();
}

} // namespace EchoInterleavings
