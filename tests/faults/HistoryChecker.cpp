#include "HistoryChecker.h"

#include <algorithm>
#include <limits>

namespace {

using Value = HistoryChecker::Value;
using Entry = HistoryChecker::Entry;
using End = HistoryChecker::End;

QString shown(const Value &value)
{
    return QStringLiteral("%1 (%2)").arg(value.text, value.source.isEmpty() ? QStringLiteral("no source") : value.key());
}

QString listed(const QList<Value> &values)
{
    QStringList texts;
    for (qsizetype i = 0; i < values.size() && i < 20; ++i)
        texts << values.at(i).text;
    return texts.join(u' ') + (values.size() > 20 ? QStringLiteral(" ...") : QString());
}

bool refusal(const QString &reason)
{
    return reason == QLatin1String("peer_refused") || reason == QLatin1String("refused");
}

// One end's entries in order, each write taken as the first value it may be that keeps the
// promises; what it broke and which values it misses.
class EndWalk
{
public:
    explicit EndWalk(const End &end) : end_(end) {}

    void walk(QStringList &failures)
    {
        texts_ << QString();
        for (const Entry &entry : end_.entries) {
            if (entry.kind == Entry::Kind::Arose) {
                arisen_.insert(entry.value.key());
                take(entry.value);
            } else {
                hand(entry, failures);
            }
            texts_ << entry.value.text;
        }
    }

    // The expected values the end misses, in order; those a killed run held in memory go to
    // lostWithRun.
    QList<Value> missing(QList<Value> &lost_with_run) const
    {
        QHash<int, qsizetype> last_arrived; // by killed run: the last of its values here
        for (qsizetype i = 0; i < end_.expected.size(); ++i) {
            const Value &value = end_.expected.at(i);
            if (value.run > 0 && handed_.contains(value.key()))
                last_arrived[value.run] = i;
        }
        QList<Value> missing;
        for (qsizetype i = 0; i < end_.expected.size(); ++i) {
            const Value &value = end_.expected.at(i);
            if (handed_.contains(value.key()))
                continue;
            // The end held its text as the value arose: no write was needed.
            if (value.heldAt >= 0 && value.heldAt < texts_.size() && texts_.at(value.heldAt) == value.text)
                continue;
            if (value.run > 0 && (value.late || i > last_arrived.value(value.run, -1)))
                lost_with_run << value;
            else
                missing << value;
        }
        return missing;
    }

private:
    // Whether held arose after handed, as far as the order is known.
    bool newer(const Value &held, const Value &handed) const
    {
        if (held.text == handed.text || handed.unseen)
            return false;
        if (held.source == handed.source)
            return !held.unseen && held.seq > handed.seq;
        if (handed.rank < 0)
            return false;
        // The held value arose no earlier than every value of its source before it here.
        qint64 floor = -1;
        const QMap<qint64, qint64> ranks = ranks_.value(held.source);
        for (auto it = ranks.cbegin(); it != ranks.cend() && it.key() <= held.seq; ++it)
            floor = qMax(floor, it.value());
        return floor > handed.rank;
    }

    QStringList problems(const Value &value) const
    {
        QStringList found;
        const QString name = end_.name;
        if (value.source.isEmpty()) {
            found << QStringLiteral("%1: handed %2, a text no source had").arg(name, shown(value));
            return found;
        }
        const bool again = handed_.contains(value.key());
        if (again && (value.key() != lastHanded_ || !end_.catchUp || repeated_ > 0))
            found << QStringLiteral("%1: handed %2 a second time").arg(name, shown(value));
        if (!again && holds_ && held_.key() == value.key() && arisen_.contains(value.key()))
            found << QStringLiteral("%1: handed %2 back, the value that arose there and that it holds").arg(name, shown(value));
        if (!again && lastSeq_.contains(value.source) && lastSeq_.value(value.source) > value.seq)
            found << QStringLiteral("%1: handed %2 after a later value of its source (#%3)")
                         .arg(name, shown(value))
                         .arg(lastSeq_.value(value.source));
        if (holds_ && newer(held_, value))
            found << QStringLiteral("%1: handed %2 while holding the newer %3").arg(name, shown(value), shown(held_));
        return found;
    }

    void hand(const Entry &entry, QStringList &failures)
    {
        // A value not handed before first, then the catch-up's repeat, else the preferred
        // value with what it broke.
        QList<Value> candidates{entry.value};
        candidates << entry.alternatives;
        Value chosen = entry.value;
        QStringList broken = problems(chosen);
        bool found = false;
        for (const bool repeat : {false, true}) {
            for (const Value &candidate : std::as_const(candidates)) {
                if (found || handed_.contains(candidate.key()) != repeat || !problems(candidate).isEmpty())
                    continue;
                chosen = candidate;
                broken.clear();
                found = true;
            }
        }
        failures << broken;
        if (chosen.source.isEmpty())
            return;
        const bool again = handed_.contains(chosen.key());
        repeated_ = again && chosen.key() == lastHanded_ ? repeated_ + 1 : 0;
        handed_.insert(chosen.key());
        lastSeq_[chosen.source] = qMax(lastSeq_.value(chosen.source, chosen.seq), chosen.seq);
        lastHanded_ = chosen.key();
        take(chosen);
    }

    void take(const Value &value)
    {
        holds_ = true;
        held_ = value;
        if (value.rank >= 0 && !value.unseen)
            ranks_[value.source][value.seq] = qMax(ranks_[value.source].value(value.seq, -1), value.rank);
    }

    const End &end_;
    QSet<QString> handed_;
    QSet<QString> arisen_;
    QHash<QString, qint64> lastSeq_;
    QHash<QString, QMap<qint64, qint64>> ranks_; // seen values' places in the order, by source and seq
    QString lastHanded_;
    int repeated_ = 0;
    bool holds_ = false;
    Value held_;
    QStringList texts_; // the text the end held after each number of entries
};

// Largest flow through a small dense graph (Edmonds-Karp); answers the flow on each edge.
QList<QList<qint64>> maxFlow(const QList<QList<qint64>> &capacity, int source, int sink)
{
    const int n = int(capacity.size());
    QList<QList<qint64>> flow(n, QList<qint64>(n, 0));
    for (;;) {
        QList<int> parent(n, -1);
        parent[source] = source;
        QList<int> queue{source};
        for (qsizetype i = 0; i < queue.size() && parent.at(sink) < 0; ++i) {
            const int at = queue.at(i);
            for (int next = 0; next < n; ++next) {
                if (parent.at(next) < 0 && capacity.at(at).at(next) - flow.at(at).at(next) > 0) {
                    parent[next] = at;
                    queue << next;
                }
            }
        }
        if (parent.at(sink) < 0)
            return flow;
        qint64 push = std::numeric_limits<qint64>::max();
        for (int at = sink; at != source; at = parent.at(at))
            push = qMin(push, capacity.at(parent.at(at)).at(at) - flow.at(parent.at(at)).at(at));
        for (int at = sink; at != source; at = parent.at(at)) {
            flow[parent.at(at)][at] += push;
            flow[at][parent.at(at)] -= push;
        }
    }
}


// Matches every missing value to one count at a connection on its way; reports the values no
// count covers and the counts that cover no value.
void matchCounts(const QList<End> &ends, const QList<QList<Value>> &missing_of, const HistoryChecker::Counts &counts,
                 HistoryChecker::Verdict &verdict)
{
    struct Pool
    {
        QString connection;
        QString reason;
        qint64 count = 0;
    };
    QList<Pool> pools;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        for (auto reason = it->cbegin(); reason != it->cend(); ++reason) {
            if (reason.value() > 0)
                pools << Pool{it.key(), reason.key(), reason.value()};
        }
    }
    // A value missing at the end it passes first is covered by its count there.
    QList<QList<Value>> uncovered;
    for (qsizetype e = 0; e < ends.size(); ++e) {
        QSet<QString> upstream_missing;
        for (qsizetype u = 0; u < ends.size(); ++u) {
            if (!ends.at(e).upstream.isEmpty() && ends.at(u).name == ends.at(e).upstream) {
                for (const Value &value : missing_of.at(u))
                    upstream_missing.insert(value.key());
            }
        }
        QList<Value> own;
        for (const Value &value : missing_of.at(e)) {
            if (!upstream_missing.contains(value.key()))
                own << value;
        }
        uncovered << own;
    }
    const int n_ends = int(ends.size());
    const int n_pools = int(pools.size());
    const int source = 0;
    const int sink = 1 + n_ends + n_pools;
    QList<QList<qint64>> capacity(sink + 1, QList<qint64>(sink + 1, 0));
    for (int e = 0; e < n_ends; ++e) {
        const End &end = ends.at(e);
        capacity[source][1 + e] = uncovered.at(e).size();
        for (int p = 0; p < n_pools; ++p) {
            const Pool &pool = pools.at(p);
            if (!end.connections.contains(pool.connection))
                continue;
            if (pool.reason == QLatin1String("overtaken") && !end.ownSource)
                continue;
            capacity[1 + e][1 + n_ends + p] = refusal(pool.reason) ? end.refused : std::numeric_limits<qint32>::max();
        }
    }
    for (int p = 0; p < n_pools; ++p)
        capacity[1 + n_ends + p][sink] = pools.at(p).count;
    const QList<QList<qint64>> flow = maxFlow(capacity, source, sink);
    for (int e = 0; e < n_ends; ++e) {
        const End &end = ends.at(e);
        const QList<Value> &values = uncovered.at(e);
        qsizetype next = 0;
        QStringList matched;
        for (int p = 0; p < n_pools; ++p) {
            const qint64 used = flow.at(1 + e).at(1 + n_ends + p);
            if (used <= 0)
                continue;
            const QList<Value> covered = values.mid(next, used);
            next += used;
            matched << QStringLiteral("%1 %2=%3").arg(pools.at(p).connection, pools.at(p).reason).arg(used);
            verdict.notes << QStringLiteral("%1: %2 counted %3 at %4").arg(end.name, listed(covered), pools.at(p).reason,
                                                                          pools.at(p).connection);
        }
        if (next >= values.size())
            continue;
        // What the connections on the way counted that could not cover these.
        QStringList refused;
        for (const Pool &pool : std::as_const(pools)) {
            if (!end.connections.contains(pool.connection))
                continue;
            if (refusal(pool.reason) && end.refused == 0)
                refused << QStringLiteral("%1 %2=%3 while the end refused none").arg(pool.connection, pool.reason).arg(pool.count);
            else if (pool.reason == QLatin1String("overtaken") && !end.ownSource)
                refused << QStringLiteral("%1 overtaken=%2 where nothing arises").arg(pool.connection).arg(pool.count);
        }
        const QList<Value> left = values.mid(next);
        verdict.failures << QStringLiteral("%1: %2 values missing, %3 matched to counts (%4)%5: %6")
                                .arg(end.name)
                                .arg(values.size())
                                .arg(next)
                                .arg(matched.isEmpty() ? QStringLiteral("none") : matched.join(u' '),
                                     refused.isEmpty() ? QString() : QStringLiteral("; not covering: ") + refused.join(QStringLiteral(", ")),
                                     listed(left));
    }
    for (int p = 0; p < n_pools; ++p) {
        const qint64 left = pools.at(p).count - flow.at(1 + n_ends + p).at(sink);
        if (left > 0)
            verdict.notes << QStringLiteral("%1 %2=%3 covers no missing value")
                                 .arg(pools.at(p).connection, pools.at(p).reason)
                                 .arg(left);
    }
}

} // namespace

QString HistoryChecker::finalText(const End &end)
{
    return end.entries.isEmpty() ? QString() : end.entries.constLast().value.text;
}

HistoryChecker::Verdict HistoryChecker::judge(const QList<End> &ends, const QList<TwoWay> &links, const Counts &counts)
{
    Verdict verdict;
    QList<QList<Value>> missing;
    for (const End &end : ends) {
        EndWalk walk(end);
        walk.walk(verdict.failures);
        QList<Value> lost;
        missing << walk.missing(lost);
        if (!lost.isEmpty())
            verdict.notes << QStringLiteral("%1: %2 lost with a killed run of the program").arg(end.name, listed(lost));
    }
    matchCounts(ends, missing, counts, verdict);
    for (const TwoWay &link : links) {
        const End *a = nullptr;
        const End *b = nullptr;
        for (const End &end : ends) {
            if (end.name == link.endA)
                a = &end;
            if (end.name == link.endB)
                b = &end;
        }
        if (!a || !b) {
            verdict.failures << QStringLiteral("link %1 - %2: an end has no history").arg(link.endA, link.endB);
            continue;
        }
        const QString at_a = finalText(*a);
        const QString at_b = finalText(*b);
        if (at_a != at_b)
            verdict.failures << QStringLiteral("link %1 - %2: the ends differ at the end: %3 and %4")
                                    .arg(link.endA, link.endB, at_a, at_b);
        else if (!link.lastTexts.isEmpty() && !link.lastTexts.contains(at_a))
            verdict.failures << QStringLiteral("link %1 - %2: both ends end on %3, the value that arose last is %4")
                                    .arg(link.endA, link.endB, at_a, link.lastTexts.join(QStringLiteral(" or ")));
    }
    return verdict;
}
