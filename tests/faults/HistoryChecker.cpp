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

// One reading of an end's writes up to some entry: which value each write was, and what that
// broke.
struct Path
{
    QSet<QString> handed;
    QHash<QString, qint64> lastSeq;
    QHash<QString, QMap<qint64, qint64>> ranks; // seen values' places in the order, by source and seq
    QString lastHanded;
    Value lastHandedValue;
    int repeated = 0;
    bool holds = false;
    Value held;
    QStringList failures;
    qint64 passed = 0; // expected values passed over by a later one of their source
};

// One end's entries in order. Where a write may be several values (texts come back), the
// readings that keep the promises and pass over the fewest expected values are followed side
// by side (a few at a time); the best at the end is the verdict's.
class EndWalk
{
public:
    explicit EndWalk(const End &end) : end_(end)
    {
        texts_ << QString();
        for (const Entry &entry : end_.entries)
            texts_ << entry.value.text;
        for (const Entry &entry : end_.entries) {
            if (entry.kind == Entry::Kind::Arose)
                ownSources_.insert(entry.value.source);
        }
        for (const Value &value : end_.expected) {
            if (needsWrite(value))
                expectedSeqs_[value.source].append(value.seq);
        }
        for (QList<qint64> &seqs : expectedSeqs_)
            std::sort(seqs.begin(), seqs.end());
        for (auto it = end_.catalog.cbegin(); it != end_.catalog.cend(); ++it) {
            QHash<QString, QList<Value>> &sources = catalog_[it.key()];
            for (const Value &value : it.value()) {
                if (!sources.contains(value.source))
                    sourceOrder_[it.key()].append(value.source);
                sources[value.source].append(value);
            }
            for (QList<Value> &values : sources)
                std::sort(values.begin(), values.end(), [](const Value &a, const Value &b) { return a.seq < b.seq; });
        }
    }

    void walk()
    {
        QList<Path> paths{Path()};
        for (const Entry &entry : end_.entries) {
            if (entry.kind == Entry::Kind::Arose) {
                arisen_.insert(entry.value.key());
                for (Path &path : paths)
                    take(path, entry.value);
                continue;
            }
            QList<Path> next;
            for (Path &path : paths)
                hand(std::move(path), entry, next);
            paths = pruned(std::move(next));
        }
        qsizetype best = 0;
        qint64 best_missing = -1;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const qint64 missing_count = missingOf(paths.at(i), nullptr).size();
            if (i == 0 || paths.at(i).failures.size() < paths.at(best).failures.size()
                || (paths.at(i).failures.size() == paths.at(best).failures.size() && missing_count < best_missing)) {
                best = i;
                best_missing = missing_count;
            }
        }
        best_ = paths.at(best);
    }

    QStringList failures() const { return best_.failures; }
    bool handed(const QString &key) const { return best_.handed.contains(key); }
    // The value the end holds at its end, as the verdict reads its writes.
    Value held() const { return best_.held; }

    // The expected values the end misses, in order; those a killed run held in memory go to
    // lost_with_run, those on their way at a cut to lost_at_cut.
    QList<Value> missing(QList<Value> &lost_with_run, QList<Value> &lost_at_cut) const
    {
        return missingOf(best_, &lost_with_run, &lost_at_cut);
    }

private:
    static constexpr int kReadings = 8;    // readings followed side by side
    static constexpr int kLookAhead = 16;  // values of a text tried past the first that fits

    // The end held its text as the value arose: no write was needed.
    bool needsWrite(const Value &value) const
    {
        return !(value.heldAt >= 0 && value.heldAt < texts_.size() && texts_.at(value.heldAt) == value.text);
    }

    QList<Value> missingOf(const Path &path, QList<Value> *lost_with_run, QList<Value> *lost_at_cut = nullptr) const
    {
        QHash<int, qsizetype> last_arrived; // by killed run: the last of its values here
        for (qsizetype i = 0; i < end_.expected.size(); ++i) {
            const Value &value = end_.expected.at(i);
            if (value.run > 0 && path.handed.contains(value.key()))
                last_arrived[value.run] = i;
        }
        // A value pushed out of a full buffer in a killed run's last moments may have its count
        // not yet written: each value taken then pushes out at most one, so of the run's values
        // missing before its last one here, as many as it took in its last moments (the newest:
        // a buffer lets its oldest go first) are lost with it.
        QHash<int, qint64> unwritten;
        for (const Value &value : end_.expected) {
            if (value.run > 0 && value.late)
                ++unwritten[value.run];
        }
        QList<Value> missing;
        QList<qsizetype> lost_at;
        for (qsizetype i = end_.expected.size() - 1; i >= 0; --i) {
            const Value &value = end_.expected.at(i);
            if (path.handed.contains(value.key()) || !needsWrite(value))
                continue;
            if (value.run > 0
                && (value.late || i > last_arrived.value(value.run, -1) || unwritten.value(value.run) > 0)) {
                if (!value.late && i <= last_arrived.value(value.run, -1))
                    --unwritten[value.run];
                lost_at.prepend(i);
            } else if (value.inFlightAtCut) {
                if (lost_at_cut)
                    lost_at_cut->prepend(value);
            } else {
                missing.prepend(value);
            }
        }
        if (lost_with_run) {
            for (const qsizetype i : std::as_const(lost_at))
                *lost_with_run << end_.expected.at(i);
        }
        return missing;
    }

    // Whether held arose after handed, as far as the order is known.
    static bool newer(const Path &path, const Value &held, const Value &handed)
    {
        if (held.text == handed.text || handed.unseen)
            return false;
        if (held.source == handed.source)
            return !held.unseen && held.seq > handed.seq;
        if (handed.rank < 0)
            return false;
        // The held value arose no earlier than every value of its source before it here.
        qint64 floor = -1;
        const QMap<qint64, qint64> ranks = path.ranks.value(held.source);
        for (auto it = ranks.cbegin(); it != ranks.cend() && it.key() <= held.seq; ++it)
            floor = qMax(floor, it.value());
        return floor > handed.rank;
    }

    QStringList problems(const Path &path, const Value &value) const
    {
        QStringList found;
        const QString name = end_.name;
        if (value.source.isEmpty()) {
            found << QStringLiteral("%1: handed %2, a text no source had").arg(name, shown(value));
            return found;
        }
        const bool again = path.handed.contains(value.key());
        if (again && (value.key() != path.lastHanded || !end_.catchUp || path.repeated > 0))
            found << QStringLiteral("%1: handed %2 a second time").arg(name, shown(value));
        if (ownSources_.contains(value.source) && !arisen_.contains(value.key()))
            found << QStringLiteral("%1: handed %2 before it arose there").arg(name, shown(value));
        if (!again && path.holds && path.held.key() == value.key() && arisen_.contains(value.key()))
            found << QStringLiteral("%1: handed %2 back, the value that arose there and that it holds").arg(name, shown(value));
        if (!again && path.lastSeq.contains(value.source) && path.lastSeq.value(value.source) > value.seq)
            found << QStringLiteral("%1: handed %2 after a later value of its source (#%3)")
                         .arg(name, shown(value))
                         .arg(path.lastSeq.value(value.source));
        if (path.holds && newer(path, path.held, value))
            found << QStringLiteral("%1: handed %2 while holding the newer %3").arg(name, shown(value), shown(path.held));
        return found;
    }

    // Expected values of chosen's source that a path passes over by taking it.
    qint64 passedOver(const Path &path, const Value &chosen) const
    {
        const QList<qint64> seqs = expectedSeqs_.value(chosen.source);
        const auto from = path.lastSeq.contains(chosen.source)
                              ? std::upper_bound(seqs.cbegin(), seqs.cend(), path.lastSeq.value(chosen.source))
                              : seqs.cbegin();
        const auto to = std::lower_bound(seqs.cbegin(), seqs.cend(), chosen.seq);
        return to > from ? to - from : 0;
    }

    // The values a write may be, each with what it breaks: the catch-up's repeat of the last
    // value, and of each source the first value not handed yet that keeps the promises; when
    // none keeps them, the preferred value with what it breaks.
    QList<QPair<Value, QStringList>> readings(const Path &path, const Entry &entry) const
    {
        QList<QPair<Value, QStringList>> found;
        QList<Value> listed;
        bool from_catalog = false;
        if (!entry.value.source.isEmpty()) {
            listed << entry.value << entry.alternatives;
        } else if (catalog_.contains(entry.value.text)) {
            from_catalog = true;
            const QHash<QString, QList<Value>> &sources = catalog_.value(entry.value.text);
            for (const QString &source : sourceOrder_.value(entry.value.text)) {
                const QList<Value> &values = sources.value(source);
                auto it = values.cbegin();
                if (path.lastSeq.contains(source))
                    it = std::upper_bound(values.cbegin(), values.cend(), path.lastSeq.value(source),
                                          [](qint64 seq, const Value &value) { return seq < value.seq; });
                for (int tried = 0; it != values.cend() && tried < kLookAhead; ++it, ++tried)
                    listed << *it;
                if (listed.isEmpty() && !values.isEmpty())
                    listed << values.constLast(); // preferred when none is later: what it breaks is told
            }
        } else {
            found.append({entry.value, problems(path, entry.value)});
            return found;
        }
        QSet<QString> sources_found;
        for (const Value &candidate : std::as_const(listed)) {
            if (path.handed.contains(candidate.key()) || sources_found.contains(candidate.source))
                continue;
            if (problems(path, candidate).isEmpty()) {
                found.append({candidate, QStringList()});
                sources_found.insert(candidate.source);
            }
        }
        const bool repeat_listed = path.holds && path.lastHandedValue.text == entry.value.text
            && (from_catalog || std::any_of(listed.cbegin(), listed.cend(),
                                            [&](const Value &v) { return v.key() == path.lastHanded; }));
        if (repeat_listed && problems(path, path.lastHandedValue).isEmpty())
            found.append({path.lastHandedValue, QStringList()});
        if (found.isEmpty()) {
            const Value preferred = listed.isEmpty() ? entry.value : listed.constFirst();
            found.append({preferred, problems(path, preferred)});
        }
        return found;
    }

    void hand(Path &&path, const Entry &entry, QList<Path> &next) const
    {
        const QList<QPair<Value, QStringList>> options = readings(path, entry);
        for (qsizetype i = 0; i < options.size(); ++i) {
            if (i + 1 == options.size())
                next << std::move(path);
            else
                next << path;
            Path &taking = next.last();
            const Value &chosen = options.at(i).first;
            taking.failures << options.at(i).second;
            if (chosen.source.isEmpty())
                continue;
            const bool again = taking.handed.contains(chosen.key());
            if (!again)
                taking.passed += passedOver(taking, chosen);
            taking.repeated = again && chosen.key() == taking.lastHanded ? taking.repeated + 1 : 0;
            taking.handed.insert(chosen.key());
            taking.lastSeq[chosen.source] = qMax(taking.lastSeq.value(chosen.source, chosen.seq), chosen.seq);
            taking.lastHanded = chosen.key();
            taking.lastHandedValue = chosen;
            take(taking, chosen);
        }
    }

    // The best few readings, one of each kind (the same last value, repeat and held value,
    // and places in every source).
    static QList<Path> pruned(QList<Path> &&paths)
    {
        if (paths.size() <= 1)
            return std::move(paths);
        std::stable_sort(paths.begin(), paths.end(), [](const Path &a, const Path &b) {
            return a.failures.size() != b.failures.size() ? a.failures.size() < b.failures.size() : a.passed < b.passed;
        });
        QList<Path> kept;
        QSet<QString> kinds;
        for (Path &path : paths) {
            QStringList kind{path.lastHanded, QString::number(path.repeated), path.held.key()};
            for (auto it = path.lastSeq.cbegin(); it != path.lastSeq.cend(); ++it)
                kind << it.key() + u'=' + QString::number(it.value());
            std::sort(kind.begin() + 3, kind.end());
            if (kinds.contains(kind.join(u' ')))
                continue;
            kinds.insert(kind.join(u' '));
            kept << std::move(path);
            if (kept.size() == kReadings)
                break;
        }
        return kept;
    }

    static void take(Path &path, const Value &value)
    {
        path.holds = true;
        path.held = value;
        if (value.rank >= 0 && !value.unseen)
            path.ranks[value.source][value.seq] = qMax(path.ranks[value.source].value(value.seq, -1), value.rank);
    }

    const End &end_;
    QSet<QString> ownSources_; // sources whose values arise here
    QSet<QString> arisen_;     // values that arose here so far
    QStringList texts_; // the text the end held after each number of entries
    QHash<QString, QList<qint64>> expectedSeqs_; // by source, rising: the expected values that need a write
    // The catalog by text, then by source (rising seq), and its sources in their order.
    QHash<QString, QHash<QString, QList<Value>>> catalog_;
    QHash<QString, QStringList> sourceOrder_;
    Path best_;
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

QList<HistoryChecker::Entry> HistoryChecker::handedTexts(const QStringList &texts)
{
    QList<Entry> entries;
    for (const QString &text : texts) {
        Value value;
        value.text = text;
        entries << Entry{Entry::Kind::Handed, value, {}};
    }
    return entries;
}

QString HistoryChecker::finalText(const End &end)
{
    return end.entries.isEmpty() ? QString() : end.entries.constLast().value.text;
}

HistoryChecker::Value HistoryChecker::finalValue(const End &end)
{
    EndWalk walk(end);
    walk.walk();
    return walk.held();
}

bool HistoryChecker::handed(const End &end, const QString &key)
{
    EndWalk walk(end);
    walk.walk();
    return walk.handed(key);
}

HistoryChecker::Verdict HistoryChecker::judge(const QList<End> &ends, const QList<TwoWay> &links, const Counts &counts)
{
    Verdict verdict;
    QList<QList<Value>> missing;
    for (const End &end : ends) {
        EndWalk walk(end);
        walk.walk();
        verdict.failures << walk.failures();
        if (end.sampled) {
            missing << QList<Value>();
            if (!end.expected.isEmpty() && finalText(end) != end.expected.constLast().text)
                verdict.failures << QStringLiteral("%1: shows %2 at the end, the last value taken is %3")
                                        .arg(end.name, finalText(end).isEmpty() ? QStringLiteral("nothing") : finalText(end),
                                             shown(end.expected.constLast()));
            continue;
        }
        QList<Value> lost;
        QList<Value> at_cut;
        missing << walk.missing(lost, at_cut);
        if (!lost.isEmpty())
            verdict.notes << QStringLiteral("%1: %2 lost with a killed run of the program").arg(end.name, listed(lost));
        if (!at_cut.isEmpty())
            verdict.notes << QStringLiteral("%1: %2 lost on the way at a cut").arg(end.name, listed(at_cut));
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
