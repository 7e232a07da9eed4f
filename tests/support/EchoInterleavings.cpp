#include "EchoInterleavings.h"

#include <QHash>
#include <QSet>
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

// A publish of the program, in the order made (its stamp grows with it), or a master's write
// that needed none (the tag held its text).
struct Write
{
    QString text;
    quint64 stamp = 0;  // 0: not published
    qint64 madeAt = 0;  // published, or written by the master
    bool master = false; // a master's write published for the first time (not a rewrite)
    qint64 echoAt = -1; // when its echo came (-1: never)
    quint64 origin = 0;
    int again = -1; // a catch-up's publish of this master's write once more
    bool dropped = false; // the broker dropped its echo
    bool mistaken = false;  // another report was taken for its echo in its turn
    int number = -1;        // the master's write it is (-1: a rewrite or a catch-up's)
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
    enum Type { Echo, Outside, Answer, Copy } type = Echo;
    int write = -1;    // Echo
    int outside = -1;  // Outside, Copy: which of the other clients' publishes
    quint64 stamp = 0; // Answer
};

// A message the program received from the broker, as it reported it.
struct Report
{
    QString text;
    qint64 at = 0;
    int write = -1; // the truth: the echo of this write (-1: another client's value)
    bool copy = false;
    quint64 arose = 0; // a retained copy's place (0: it came now)
    // The places that arose just before it came and just after the program handled it.
    quint64 placeBefore = 0;
    quint64 placeAfter = 0;
    int session = 0;
    bool whileWaiting = false; // writes of the program were on their way when it came
    bool taken = false;        // the tag took it (handed on)
};

struct Proof
{
    quint64 stamp = 0;
    qint64 askedAt = 0;
    qint64 answeredAt = -1; // -1: never
};

// Which came last, a master's write or another client's value the program received at
// value_at (see (b)): the write when the broker's order shows it later, or (value_arose: a
// retained copy's place, which arose before every value buffered in its outage) its place.
bool writeLater(const Write &write, qint64 echo_at, qint64 value_at, const std::vector<Proof> &proofs,
                quint64 value_arose = 0)
{
    if (echo_at > value_at || write.madeAt > value_at)
        return true;
    if (value_arose != 0 && write.origin > value_arose)
        return true;
    for (const Proof &proof : proofs) {
        if (write.stamp != 0 && proof.stamp < write.stamp && proof.answeredAt > value_at)
            return true;
    }
    return false;
}

// The end of a course of events: the master's last write, unless the last value of another
// client is later than every master's write. writes: the master's (echo_at: when each one's
// echo came, -1 never); value_at: -1 when no other client's value came.
QString endOf(const std::vector<const Write *> &writes, const std::vector<qint64> &echo_at, const QString &last_master,
              const QString &value, qint64 value_at, const std::vector<Proof> &proofs, quint64 value_arose)
{
    if (value_at < 0)
        return last_master;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (writeLater(*writes[i], echo_at[i], value_at, proofs, value_arose))
            return last_master;
    }
    return value;
}

// Every explanation of the reports: each the echo of a write (in the order of the writes,
// received after the write was made, before the answer of every proof that covers the
// write and after that of every proof that does not), or another client's value. Answers
// the values they end on. For the small runs only (it tries them all).
class Explanations
{
public:
    Explanations(const std::vector<Write> &writes, const std::vector<Report> &reports,
                 const std::vector<Proof> &proofs, const std::vector<Write> &quiet, QString last_master)
        : writes_(writes), reports_(reports), proofs_(proofs), lastMaster_(std::move(last_master))
    {
        for (const Write &write : quiet)
            quiet_.push_back(&write);
    }

    std::set<QString> finals()
    {
        std::vector<int> echo_of(reports_.size(), -1);
        explore(0, 0, echo_of);
        return ends_;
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
            if (proof.answeredAt >= 0 && (proof.answeredAt < r.at) == (w.stamp <= proof.stamp))
                return false;
        }
        return true;
    }

    void explore(size_t report, size_t write, std::vector<int> &echo_of)
    {
        if (report == reports_.size()) {
            std::vector<const Write *> masters = quiet_;
            std::vector<qint64> echo_at(quiet_.size(), -1);
            QString value;
            qint64 value_at = -1;
            quint64 value_arose = 0;
            for (size_t i = 0; i < reports_.size(); ++i) {
                if (echo_of[i] < 0) {
                    value = reports_[i].text;
                    value_at = reports_[i].at;
                    value_arose = reports_[i].copy ? reports_[i].arose : 0;
                }
            }
            for (size_t w = 0; w < writes_.size(); ++w) {
                if (!writes_[w].master)
                    continue;
                masters.push_back(&writes_[w]);
                qint64 at = -1;
                for (size_t i = 0; i < reports_.size(); ++i)
                    at = echo_of[i] == int(w) ? reports_[i].at : at;
                echo_at.push_back(at);
            }
            ends_.insert(endOf(masters, echo_at, lastMaster_, value, value_at, proofs_, value_arose));
            return;
        }
        echo_of[report] = -1;
        explore(report + 1, write, echo_of);
        for (size_t w = write; w < writes_.size(); ++w) {
            if (echoPossible(report, w)) {
                echo_of[report] = int(w);
                explore(report + 1, w + 1, echo_of);
            }
        }
        echo_of[report] = -1;
    }

    const std::vector<Write> &writes_;
    const std::vector<Report> &reports_;
    const std::vector<Proof> &proofs_;
    std::vector<const Write *> quiet_;
    QString lastMaster_;
    std::set<QString> ends_;
};

class Run
{
public:
    Run(quint64 seed, Broker broker, QStringList *trace, bool last_cut)
        : rng(seed), trace_(trace), marked(broker == Broker::Marked), lastCutAllowed(last_cut)
    {
        outcome.seed = seed;
        outcome.broker = broker;
        outcome.kind = Kind(seed % 4);
        order.setMarked(marked);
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
        // Sessions end in the runs of one truth; other clients retain some of their values.
        if (!small && chance(0.5)) {
            cutChance = std::uniform_real_distribution<double>(0.005, 0.08)(rng);
            retainChance = chance(0.5) ? std::uniform_real_distribution<double>(0.2, 1.0)(rng) : 0.0;
        }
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
        // Half the runs that end sessions end one more in their last stretch, so that what the
        // reconnect settles is where the ends must meet.
        if (lastCutAllowed && cutChance > 0 && chance(0.5))
            lastCut();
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
            masterBudget > 0 ? 3.0 : 0.0,               // a master writes the register
            outsideBudget > 0 ? 1.0 : 0.0,              // another client publishes
            broker_can ? 3.0 : 0.0,                     // the broker handles one publish
            !toProgram.empty() ? 3.0 : 0.0,             // the program receives what the broker sent
            connected ? 0.3 : 0.0,                      // the program's proof timer
            0.15,                                       // the broker stalls or goes on
            // The session ends (more often while reports wait for the broker's order), or a
            // new one begins.
            connected ? cutChance * (order.inDoubt() ? 20 : 1) : (cutChance > 0 ? 1.0 : 0.0),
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
        case 5:
            stalled = !stalled;
            break;
        default:
            if (connected)
                cut();
            else
                reconnect();
            break;
        }
    }

    // After the last value: the program connects if it must, everything on its way arrives,
    // and the program asks its proofs (its timer) until nothing more happens.
    void drain()
    {
        stalled = false;
        if (!connected)
            reconnect();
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

    // Some of what is on its way happens, the session ends, and while the connection is down
    // the master may write and another client may publish (and retain).
    void lastCut()
    {
        for (int n = uniform(0, 12); n > 0 && outcome.failure.isEmpty(); --n) {
            if (!toProgram.empty() && (toBroker.empty() || chance(0.5)))
                receive();
            else if (!toBroker.empty() && connected)
                brokerStep();
        }
        if (connected)
            cut();
        // Sometimes the next session ends too before its catch-up: what it held (the copy
        // behind the buffered writes) waits for the one after.
        const bool again = chance(0.4);
        outage(again);
        if (again) {
            reconnect();
            for (int n = uniform(0, 6); n > 0 && outcome.failure.isEmpty(); --n) {
                if (!toProgram.empty() && (toBroker.empty() || chance(0.7)))
                    receive();
                else if (!toBroker.empty())
                    brokerStep();
            }
            cut();
            outage(false);
        }
    }

    // While the connection is down the master may write, and another client may publish (the
    // tag's own text at times); retained, as a value the program could never learn of would
    // leave the ends apart. both: they do. A copy retained before may stay, delivered again at
    // the reconnect although live messages came after it; one that replaces it has a text
    // other than the copy last delivered (one the program could never tell came again). It is
    // always replaced when live messages that came after it were lost at the cut (the program
    // could never learn of them).
    void outage(bool both)
    {
        // Not the tag's own text: a buffered value that needs no publish leaves a copy it
        // overtakes on the broker (not modelled here).
        if ((both || chance(0.4)) && masterText(masterWrites) != tagValue) {
            ++masterBudget;
            masterWrite();
        }
        if (chance(0.4) || both || std::exchange(liveLostAfterCopy, false)) {
            ++outsideQueued;
            retainNext = true;
            outageCopy = true;
            ownText = chance(0.5);
            brokerStep();
        }
    }

    // ---- the program --------------------------------------------------------------------

    void masterWrite()
    {
        --masterBudget;
        const QString text = masterText(masterWrites++);
        lastMaster = text;
        // The register takes it and announces it, at a new place; routed to the tag.
        reg = text;
        regOrigin = ValueOrder::nextOrigin();
        regMaster = masterWrites - 1;
        note("master writes " + text);
        if (!connected) {
            // Kept in the buffer until the next session.
            buffered.push_back({text, regOrigin, regMaster});
            return;
        }
        routeToTag(text, regOrigin, regMaster);
    }

    // ProtocolBase::HandlePublish of a master's write.
    void routeToTag(const QString &text, quint64 origin, int number)
    {
        if (order.writeNeeded(kTag, tagValue, text)) {
            publish(text, kRegisterKey, origin, true);
            writes.back().number = number;
        } else {
            order.heldAgain(kTag, origin);
            copyHeld = false; // the tag holds the master's value now
            quiet.push_back(Write{text, 0, ++clock, true});
            quiet.back().number = number;
            quiet.back().origin = origin;
        }
    }

    void publish(const QString &text, const QString &sender, quint64 origin, bool master, int again = -1)
    {
        order.written(kTag, text, ValueProvenance{origin, sender, 0});
        copyHeld = false;
        // ProtocolBase::writeRemembered: the values held back that the write overtook.
        counted += order.takeSkipped();
        writes.push_back(Write{text, order.writeCount(), ++clock, master, -1, origin, again});
        note(QStringLiteral("publishes %1 (write %2, for %3)").arg(text).arg(order.writeCount()).arg(sender));
        waiting.emplace(order.writeCount(), text);
        toBroker.push_back(ToBroker{int(writes.size()) - 1, 0});
        if (chance(proofChance))
            askProof();
    }

    void askProof()
    {
        if (!connected || order.writeCount() <= proofAsked)
            return;
        sendProof();
    }

    void sendProof()
    {
        proofAsked = order.writeCount();
        order.proofAsked();
        proofs.push_back(Proof{proofAsked, ++clock});
        toBroker.push_back(ToBroker{-1, proofAsked});
        note(QStringLiteral("asks a proof up to write %1").arg(proofAsked));
    }

    // The connection is cut: what the broker has not handled of the program's is lost, and
    // what it has not delivered.
    void cut()
    {
        note(QStringLiteral("the session ends: %1 of ours unhandled, %2 undelivered")
                 .arg(toBroker.size())
                 .arg(toProgram.size()));
        for (const ToProgram &lost : toProgram) {
            if (lost.type == ToProgram::Outside && retained >= 0 && lost.outside > retained)
                liveLostAfterCopy = true;
        }
        toBroker.clear();
        toProgram.clear();
        connected = false;
        awaitingCopies = false;
        ++outcome.sessionEnds;
        ++session;
        sessionStart = reports.size();
        counted += order.sessionEnded();
        waiting.clear();
        proofAsked = order.writeCount();
    }

    // A new session: the subscription (the broker delivers the copy it retains), the proof
    // asked at once, the buffer's replay; the catch-up waits for that proof's answer.
    void reconnect()
    {
        connected = true;
        note(QStringLiteral("a new session"));
        order.setMarked(marked);
        firstBuffered = buffered.empty() ? 0 : buffered.front().origin;
        if (retained >= 0)
            toProgram.push_back(ToProgram{ToProgram::Copy, -1, retained, 0});
        sendProof();
        awaitingCopies = true;
        const std::vector<Buffered> replay = std::move(buffered);
        buffered.clear();
        for (const Buffered &value : replay)
            routeToTag(value.text, value.origin, value.number);
    }

    void receive()
    {
        const ToProgram received = toProgram.front();
        toProgram.pop_front();
        const qint64 now = ++clock;
        if (received.type == ToProgram::Answer) {
            for (Proof &proof : proofs) {
                if (proof.stamp == received.stamp && proof.answeredAt < 0)
                    proof.answeredAt = now;
            }
            note(QStringLiteral("proof answered up to write %1").arg(received.stamp));
            provenUpTo = qMax(provenUpTo, received.stamp);
            waiting.erase(waiting.begin(), waiting.upper_bound(received.stamp));
            catchUp(order.forgetWrittenUpTo(received.stamp, [this](const QString &) { return tagValue; }), false);
            if (std::exchange(awaitingCopies, false)) {
                const std::vector<ValueOrder::CatchUp> steps = order.afterReconnect();
                heldAtEndsKept(steps);
                settledSessions = session;
                catchUp(steps, true);
            }
            return;
        }
        QString text;
        int write = -1;
        if (received.type == ToProgram::Echo) {
            write = received.write;
            text = writes.at(size_t(write)).text;
            writes.at(size_t(write)).echoAt = now;
            // The master's write sent once more: as far as the program knows, its publish.
            const int first = writes.at(size_t(write)).again;
            if (first >= 0 && writes.at(size_t(first)).echoAt < 0)
                writes.at(size_t(first)).echoAt = now;
        } else {
            text = outsideTexts.value(received.outside);
            // Where the reports must admit one truth, another client's text is never that of a
            // write waiting when it comes: it is given a new one before anyone has seen it.
            const bool look_alikes = outcome.kind == Kind::LookAlikes || outcome.kind == Kind::Mixed;
            if (!look_alikes && waitingText(text)) {
                text = QStringLiteral("o%1").arg(++newTexts);
                outsideTexts[received.outside] = text;
                if (brokerLastOutside == received.outside)
                    brokerLast = text;
            }
        }
        const bool copy = received.type == ToProgram::Copy;
        note(QStringLiteral("receives %1 (%2)")
                 .arg(text, write >= 0 ? QStringLiteral("echo of write %1").arg(writes.at(size_t(write)).stamp)
                           : copy      ? QStringLiteral("the retained copy")
                                       : QStringLiteral("another client's")));
        if (copy) {
            // MqttClient: the copy as last delivered, or a text taken live since, is no news.
            const bool is_new = text != copyDelivered && !takenLive.contains(text);
            copyDelivered = text;
            takenLive.clear();
            if (!is_new)
                return;
            ++outcome.copies;
        }
        if (write < 0)
            ++outcome.outside;
        const quint64 arose = copy ? ValueOrder::placeJustBefore(firstBuffered) : 0;
        reports.push_back(Report{text, now, write, copy, arose, ValueOrder::nextOrigin()});
        reports.back().session = session;
        reports.back().whileWaiting = !waiting.empty();
        handleReport(text, arose, write, copy);
        reports.back().placeAfter = ValueOrder::nextOrigin();
        // The driver asks a proof at once while a report is in doubt.
        if (order.inDoubt())
            askProof();
    }

    // Another client's text, chosen when the broker handles it: new, of a write made or still
    // to come, or (LookAlikes, Mixed) of a write waiting.
    QString outsideText()
    {
        if (std::exchange(outageCopy, false)) {
            // Not a text the program took live since the copy it last had, unless the tag holds
            // it: by its text alone such a copy is that message delivered again (MqttClient's
            // RetainedCopies), and a client that retains an older text anew is not told apart.
            const QString text = std::exchange(ownText, false) ? tagValue : outsideText();
            const bool told = text != copyDelivered && (text == tagValue || !takenLive.contains(text));
            return told ? text : QStringLiteral("o%1").arg(++newTexts);
        }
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

    // MqttClient::handleMessage and ProtocolBase::takeVerdict.
    // write: the truth, the echo of this write (-1: another client's value); copy: the
    // broker's retained copy at a subscription.
    void handleReport(const QString &text, quint64 arose, int write, bool copy)
    {
        const bool outside = write < 0;
        const ValueOrder::Verdict verdict = copy ? order.reportOfOutage(kTag, tagValue, text, arose)
            : marked ? order.reportMarked(kTag, tagValue, text, outside ? 0 : writes.at(size_t(write)).stamp)
                     : order.report(kTag, tagValue, text, ValueOrder::Source::Report);
        counted += verdict.overtaken;
        if (outside && verdict.peersOwn && verdict.kind == ValueOrder::Verdict::Unchanged)
            ++sameAgain;
        note(QStringLiteral("  verdict %1%2%3%4")
                 .arg(verdict.kind == ValueOrder::Verdict::New       ? "new"
                          : verdict.kind == ValueOrder::Verdict::Stale ? "stale"
                                                                       : "unchanged")
                 .arg(verdict.rewrite ? " rewrite" : "")
                 .arg(verdict.echoed ? QStringLiteral(" in turn %1").arg(verdict.echoed) : QString())
                 .arg(verdict.overtaken ? QStringLiteral(", %1 overtaken").arg(verdict.overtaken) : QString()));
        if (verdict.letGo > 0)
            fail(QStringLiteral("doubts let go at the bound"));
        if (verdict.echoed != 0) {
            if (!takenInTurn.insert(verdict.echoed).second)
                fail(QStringLiteral("(c) write %1 taken in its turn twice").arg(verdict.echoed));
            if (verdict.echoed <= provenUpTo)
                fail(QStringLiteral("(c) write %1 taken in its turn after a proof passed it").arg(verdict.echoed));
            waiting.erase(verdict.echoed);
            for (size_t i = 0; i < writes.size(); ++i) {
                if (writes[i].stamp == verdict.echoed && int(i) != write)
                    writes[i].mistaken = true;
            }
        }
        switch (verdict.kind) {
        case ValueOrder::Verdict::Unchanged:
            break;
        case ValueOrder::Verdict::Stale:
            if (verdict.rewrite)
                rewrite();
            break;
        case ValueOrder::Verdict::New:
            announce(text, verdict.provenance.sender, verdict.provenance.origin);
            copyHeld = copy;
            break;
        }
        if (!verdict.steps.empty())
            catchUp(verdict.steps, false);
        // MqttClient: a live message of another client's that came (taken, the tag's text
        // already, held back or overtaken) is what a retained copy may come back as.
        if (verdict.peersValue && !copy)
            takenLive.insert(text);
    }

    // ProtocolBase::announceTagValue, and the routing of what the tag announces.
    void announce(const QString &value, const QString &echo_of, quint64 origin)
    {
        tagValue = value;
        copyHeld = false;
        if (origin == 0)
            origin = ValueOrder::nextOrigin();
        order.held(kTag, origin);
        if (echo_of == kRegisterKey)
            return; // the link the value came from
        ++outcome.handed;
        handed.append(value);
        // At the place it came: another client's value arose as the program received it (a
        // retained copy at its own place, or, where the broker marks the writes, at the latest
        // as its session began, before it came).
        int report = -1;
        for (size_t i = 0; i < reports.size(); ++i) {
            const Report &r = reports[i];
            if (r.text == value && ((origin > r.placeBefore && (origin < r.placeAfter || r.placeAfter == 0))
                                    || (r.copy && (origin == r.arose || (marked && origin < r.placeBefore)))))
                report = int(i);
        }
        if (report < 0)
            return fail(QStringLiteral("(a) the register was handed %1 at a place no report of it came at").arg(value));
        reports[size_t(report)].taken = true;
        handedOver.push_back(Handed{report, regMaster});
        // The register's own order: a value older than its own is overtaken there.
        if (origin > regOrigin) {
            reg = value;
            regOrigin = origin;
            regMaster = -1;
        }
    }

    // ProtocolBase::keepNewerValue.
    void rewrite() { publish(tagValue, kTagKey, order.heldOrigin(kTag), false); }

    void catchUp(const std::vector<ValueOrder::CatchUp> &steps, bool at_reconnect)
    {
        for (const ValueOrder::CatchUp &step : steps) {
            note(QStringLiteral("  catch-up %1 %2").arg(int(step.kind)).arg(step.value));
            switch (step.kind) {
            case ValueOrder::CatchUp::Take:
                if (step.provenance.sender.isEmpty()) {
                    takenLive.insert(step.value);
                    if (at_reconnect) {
                        ++outcome.keptAtEnds;
                        keptAtEnd(step.value);
                    }
                }
                announce(step.value, step.provenance.sender, step.provenance.origin);
                break;
            case ValueOrder::CatchUp::Rewrite:
                // (e) The copy is what the broker keeps: given back, every subscriber would
                // get it again from us.
                if (at_reconnect && copyHeld)
                    return fail(QStringLiteral("(e) gave the broker back the retained copy %1 taken at the reconnect")
                                    .arg(tagValue));
                rewrite();
                break;
            case ValueOrder::CatchUp::Resend: {
                // A report of the new session (a copy, a live value) came after the write: the
                // broker has it over the write, which is not sent again.
                if (at_reconnect && reports.size() > sessionStart)
                    return fail(QStringLiteral("(d) sent %1 once more at the reconnect, after %2 of the new session")
                                    .arg(step.value, reports.back().text));
                int first = -1;
                for (size_t i = 0; i < writes.size(); ++i)
                    first = writes[i].master && writes[i].origin == step.provenance.origin ? int(i) : first;
                publish(step.value, step.provenance.sender, step.provenance.origin, false, first);
                break;
            }
            case ValueOrder::CatchUp::Skip:
                if (at_reconnect)
                    outcome.skippedAtEnds += int(step.count);
                counted += step.count;
                break;
            }
        }
    }

    // A report the program kept at a session's end: the newest of the text before it. One that
    // was an echo of ours counts as the value the broker showed (the text rule cannot tell; the
    // marks can, and keep none). (d): no write of the master is later in the broker's order.
    void keptAtEnd(const QString &text)
    {
        for (size_t i = sessionStart; i-- > 0;) {
            Report &report = reports[i];
            if (report.text != text)
                continue;
            if (report.write >= 0) {
                if (marked)
                    return fail(QStringLiteral("(d) kept %1 at the session's end, an echo of ours").arg(text));
                writes.at(size_t(report.write)).echoAt = -1;
                report.write = -1;
                ++outcome.keptEchoes;
                note(QStringLiteral("  kept %1, an echo of ours").arg(text));
            }
            for (const Write &write : writes) {
                if (write.master && writeLater(write, write.echoAt, report.at, proofs, report.copy ? report.arose : 0))
                    return fail(QStringLiteral("(d) kept %1 at the session's end, older than the master's write %2 "
                                               "(write %3) in the broker's order")
                                    .arg(text, write.text)
                                    .arg(write.stamp));
            }
            return;
        }
        fail(QStringLiteral("kept %1 at the session's end, which no report of the last session had").arg(text));
    }

    // A write of the master that the broker's order shows later than the value received at
    // value_at: its echo, or that of an earlier publish (the broker handles them in order),
    // came after the value; it was made after the value came; or a proof asked before it was
    // answered after the value.
    bool shownLater(const Write &write, qint64 value_at) const
    {
        if (writeLater(write, write.echoAt, value_at, proofs))
            return true;
        for (const Write &earlier : writes) {
            if (write.stamp != 0 && earlier.stamp < write.stamp && earlier.echoAt > value_at)
                return true;
        }
        return false;
    }

    // (d) at the reconnect: the newest value of another client that came in the sessions
    // ended since the last reconnect, while writes were on their way, and that the tag did not
    // take, is held at the end; unless the broker's order shows a write of the master later
    // or a report of a later session came first, it is kept: the tag takes it.
    void heldAtEndsKept(const std::vector<ValueOrder::CatchUp> &steps)
    {
        // A value kept is given to the broker again (it may have handled a write of ours after
        // it).
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].kind != ValueOrder::CatchUp::Take || !steps[i].provenance.sender.isEmpty())
                continue;
            bool again = false;
            for (size_t j = i + 1; j < steps.size(); ++j)
                again = again || steps[j].kind == ValueOrder::CatchUp::Rewrite;
            if (!again)
                return fail(QStringLiteral("(d) kept %1 at the reconnect, not given to the broker again")
                                .arg(steps[i].value));
        }
        if (!marked && outcome.kind != Kind::Clear && outcome.kind != Kind::Drops)
            return;
        int last = -1;
        for (size_t i = 0; i < sessionStart; ++i) {
            if (reports[i].write < 0 && reports[i].session >= settledSessions)
                last = int(i);
        }
        if (last < 0)
            return;
        const Report &value = reports.at(size_t(last));
        bool later_report = false;
        for (size_t i = size_t(last) + 1; i < reports.size(); ++i)
            later_report = later_report || reports[i].session > value.session;
        // A report of a later session came first: nothing held at the ends is kept (where the
        // reports bear marks or never look alike, no report in doubt is held either).
        if (later_report && (marked || outcome.kind == Kind::Clear)) {
            for (const ValueOrder::CatchUp &step : steps) {
                if (step.kind == ValueOrder::CatchUp::Take && step.provenance.sender.isEmpty())
                    return fail(QStringLiteral("(d) kept %1 at the reconnect, after a report of the new session")
                                    .arg(step.value));
            }
        }
        if (later_report || !value.whileWaiting || value.taken || value.copy)
            return;
        for (const Write &write : writes) {
            if (write.master && shownLater(write, value.at))
                return;
        }
        for (const Write &write : quiet) {
            if (write.madeAt > value.at)
                return;
        }
        for (const ValueOrder::CatchUp &step : steps) {
            if (step.kind == ValueOrder::CatchUp::Take && step.value == value.text && step.provenance.sender.isEmpty())
                return;
        }
        fail(QStringLiteral("(d) let %1 go at the reconnect, held at the session's end with no write of the "
                            "master later in the broker's order")
                 .arg(value.text));
    }

    // ---- the broker -----------------------------------------------------------------------

    void brokerStep()
    {
        const bool ours = !toBroker.empty() && (outsideQueued == 0 || chance(0.6));
        if (!ours) {
            --outsideQueued;
            const int number = int(outsideTexts.size());
            const QString text = outsideText();
            outsideTexts.insert(number, text);
            brokerLast = text;
            brokerLastOutside = number;
            brokerLastWrite = -1;
            if (std::exchange(retainNext, false) || chance(retainChance))
                retained = number;
            note(QStringLiteral("another client publishes %1%2").arg(text, retained == number ? " (retained)" : ""));
            if (connected)
                toProgram.push_back(ToProgram{ToProgram::Outside, -1, number, 0});
            return;
        }
        const ToBroker next = toBroker.front();
        toBroker.pop_front();
        if (next.write < 0) {
            toProgram.push_back(ToProgram{ToProgram::Answer, -1, -1, next.stamp});
            return;
        }
        brokerLast = writes.at(size_t(next.write)).text;
        brokerLastOutside = -1;
        brokerLastWrite = next.write;
        if (chance(dropChance)) {
            ++outcome.dropped;
            writes.at(size_t(next.write)).dropped = true;
            note(QStringLiteral("broker drops the echo of write %1").arg(writes.at(size_t(next.write)).stamp));
        } else {
            toProgram.push_back(ToProgram{ToProgram::Echo, next.write, -1, 0});
        }
    }

    // ---- the oracle -------------------------------------------------------------------------

    void judge()
    {
        const QString ends = QStringLiteral("register %1, broker %2, tag %3").arg(reg, brokerLast, tagValue);
        if (reg != tagValue)
            return fail(QStringLiteral("(b) the ends differ: %1").arg(ends));
        if (reg != brokerLast) {
            // The broker's last message is a write whose echo it dropped, and another report
            // with its text was taken for that echo in its turn: the reports read as if the
            // broker had ended on the value that came after it (see (b)).
            const Write *last = brokerLastWrite >= 0 ? &writes.at(size_t(brokerLastWrite)) : nullptr;
            // Or it is a write of ours whose echo never came (lost with its session), handled
            // after another client's copy the broker keeps, which the tag took at the
            // reconnect: nothing the program saw orders the two, and the copy it showed wins
            // (see (b)).
            if (last && last->echoAt < 0 && copyHeld && retained >= 0 && outsideTexts.value(retained) == reg) {
                outcome.copyOverUnseen = true;
            } else {
                if (!last || !last->dropped || !last->mistaken)
                    return fail(QStringLiteral("(b) the ends differ: %1").arg(ends));
                outcome.apart = true;
            }
        }
        if (order.waitingEchoes() != 0 || order.inDoubt())
            return fail(QStringLiteral("writes or doubts left after every proof"));
        // (a): the values handed, among the other clients' values received, in order; where
        // reports look alike (and bear no marks), among the reports, no more often than other
        // clients sent them.
        const bool look_alikes = !marked && (outcome.kind == Kind::LookAlikes || outcome.kind == Kind::Mixed);
        QStringList others;
        QHash<QString, int> sent;
        for (const Report &report : reports) {
            if (report.write < 0 || look_alikes)
                others.append(report.text);
            if (report.write < 0)
                ++sent[report.text];
        }
        for (const QString &value : std::as_const(handed)) {
            if (--sent[value] < 0)
                return fail(QStringLiteral("(a) the register was handed %1 more often than other clients sent it")
                                .arg(value));
        }
        qsizetype next = 0;
        for (const QString &value : std::as_const(handed)) {
            while (next < others.size() && others.at(next) != value)
                ++next;
            if (next == others.size())
                return fail(QStringLiteral("(a) the register was handed %1, not another client's value in the "
                                           "broker's order (handed %2; received %3)")
                                .arg(value, handed.join(u' '), others.join(u' ')));
            ++next;
        }
        // Every other client's value the program received was handed on, was the tag's value
        // already, or was counted as overtaken (where reports look alike or echoes drop, a
        // report in doubt may also stay an echo).
        if ((marked || outcome.kind == Kind::Clear) && outcome.outside != outcome.handed + sameAgain + counted)
            return fail(QStringLiteral("of %1 other clients' values %2 were handed on, %3 the tag's value already and "
                                       "%4 counted")
                            .arg(outcome.outside)
                            .arg(outcome.handed)
                            .arg(sameAgain)
                            .arg(counted));
        std::vector<const Write *> masters;
        std::vector<qint64> echo_at;
        for (const Write &write : quiet) {
            masters.push_back(&write);
            echo_at.push_back(-1);
        }
        for (const Write &write : writes) {
            if (write.master) {
                masters.push_back(&write);
                echo_at.push_back(write.echoAt);
            }
        }
        QString value;
        qint64 value_at = -1;
        quint64 value_arose = 0;
        for (const Report &report : reports) {
            if (report.write < 0) {
                value = report.text;
                value_at = report.at;
                value_arose = report.copy ? report.arose : 0;
            }
        }
        const QString last_master = lastMaster.isEmpty() ? kFirst : lastMaster;
        if (marked || outcome.kind == Kind::Clear || outcome.kind == Kind::Drops) {
            // Never a value older than the master's write the register held.
            for (const Handed &handed_value : handedOver) {
                const Write *held = nullptr;
                for (const Write &write : writes)
                    held = write.master && write.number == handed_value.regMaster ? &write : held;
                for (const Write &write : quiet)
                    held = write.number == handed_value.regMaster ? &write : held;
                const Report &report = reports.at(size_t(handed_value.report));
                if (held && report.write < 0
                    && writeLater(*held, held->echoAt, report.at, proofs, report.copy ? report.arose : 0))
                    return fail(QStringLiteral("(a) the register was handed %1, older than its own %2")
                                    .arg(report.text, held->text));
            }
            const QString truth = endOf(masters, echo_at, last_master, value, value_at, proofs, value_arose);
            if (reg != truth)
                fail(QStringLiteral("(b) %1, not on %2, which arose last").arg(ends, truth));
            return;
        }
        Explanations explanations(writes, reports, proofs, quiet, last_master);
        const std::set<QString> finals = explanations.finals();
        outcome.ambiguous = finals.size() > 1;
        const QString truth = endOf(masters, echo_at, last_master, value, value_at, proofs, value_arose);
        if (finals.count(truth) == 0)
            return fail(QStringLiteral("the oracle misses the truth: %1 arose last").arg(truth));
        if (finals.count(reg) != 0 || reg == lastMaster)
            return;
        outcome.unreachable = true;
        // Then, when the explanations agree on one end, it could not have been handed to the
        // register without being, in some explanation, handed more often than other clients
        // sent it. (Where they end on several, which one to hand cannot be known.)
        const QString end = *finals.begin();
        if (finals.size() == 1 && explanations.fewestOutside(end) > int(handed.count(end)))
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
    double cutChance = 0;
    double retainChance = 0;

    const bool marked;
    const bool lastCutAllowed;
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
    bool connected = true;
    bool awaitingCopies = false;
    int session = 0;
    int settledSessions = 0; // the sessions before it: their ends were settled at a reconnect
    size_t sessionStart = 0; // the first report of the session
    // The master's writes while the connection is down.
    struct Buffered
    {
        QString text;
        quint64 origin = 0;
        int number = -1;
    };
    std::vector<Buffered> buffered;
    quint64 firstBuffered = 0;
    // The retained copy: the other client's publish it is (-1: none); what the program knows
    // of it (see MqttClient's RetainedCopies).
    int retained = -1;
    // Live messages of another client published after the copy were lost at the last cut.
    bool liveLostAfterCopy = false;
    bool retainNext = false;
    bool ownText = false;
    bool outageCopy = false;
    QString copyDelivered;
    // The tag holds the copy taken at the last reconnect, and nothing was published since.
    bool copyHeld = false;
    QSet<QString> takenLive;

    std::deque<ToBroker> toBroker;
    int outsideQueued = 0;
    std::deque<ToProgram> toProgram;
    // The broker's last message on the topic.
    QString brokerLast = kFirst;
    int brokerLastOutside = -1; // the other client's publish it is (-1: none)
    int brokerLastWrite = -1;   // the program's publish it is (-1: none)
    QHash<int, QString> outsideTexts; // by number
    QStringList handed;
    // Each value handed to the register: its report, and the master's write the register held
    // then (-1: another client's value).
    struct Handed
    {
        int report = -1;
        int regMaster = -1;
    };
    std::vector<Handed> handedOver;
    int regMaster = -1;
    qint64 counted = 0;  // values counted as overtaken
    int sameAgain = 0;   // other clients' values with the tag's text, nothing waiting

    // What the program saw, for the explanations, and what it waits for.
    std::vector<Write> writes;
    std::vector<Write> quiet; // the master's writes that needed no publish
    std::vector<Report> reports;
    std::vector<Proof> proofs;
    std::map<quint64, QString> waiting;
    std::set<quint64> takenInTurn;
    QString lastMaster;
};

} // namespace

Outcome run(quint64 seed, Broker broker, QStringList *trace, bool last_cut)
{
    return Run(seed, broker, trace, last_cut).go();
}

QString brokerName(Broker broker)
{
    return broker == Broker::Marked ? QStringLiteral("MQTT 5") : QStringLiteral("MQTT 3.1.1");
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
