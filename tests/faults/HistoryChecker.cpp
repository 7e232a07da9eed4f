#include "HistoryChecker.h"

namespace {

using Value = HistoryChecker::Value;
using Entry = HistoryChecker::Entry;

// Whether held arose after handed, as far as the order is known.
bool newer(const Value &held, const Value &handed)
{
    if (held.text == handed.text || held.unseen || handed.unseen)
        return false;
    if (held.source == handed.source)
        return held.seq > handed.seq;
    return held.rank >= 0 && handed.rank >= 0 && held.rank > handed.rank;
}

QString shown(const Value &value)
{
    return QStringLiteral("%1 (%2)").arg(value.text, value.key());
}

void checkEnd(const HistoryChecker::End &end, const HistoryChecker::Counts &counts, QStringList &failures)
{
    QSet<QString> handed;
    QHash<QString, qint64> last_seq;
    bool holds = false;
    Value held;
    QString last_handed;
    QSet<QString> present;
    QSet<QString> texts;
    for (const Entry &entry : end.entries) {
        const Value &value = entry.value;
        present.insert(value.key());
        texts.insert(value.text);
        if (entry.kind == Entry::Kind::Arose) {
            holds = true;
            held = value;
            continue;
        }
        const bool again = handed.contains(value.key());
        if (again && value.key() != last_handed)
            failures << QStringLiteral("%1: handed %2 a second time").arg(end.name, shown(value));
        if (!again && last_seq.contains(value.source) && last_seq.value(value.source) > value.seq)
            failures << QStringLiteral("%1: handed %2 after a later value of its source (#%3)")
                            .arg(end.name, shown(value))
                            .arg(last_seq.value(value.source));
        if (holds && newer(held, value))
            failures << QStringLiteral("%1: handed %2 while holding the newer %3").arg(end.name, shown(value), shown(held));
        handed.insert(value.key());
        last_seq[value.source] = qMax(last_seq.value(value.source, value.seq), value.seq);
        last_handed = value.key();
        holds = true;
        held = value;
    }
    QStringList missing;
    for (const Value &value : end.expected) {
        // A value whose text the end held needs no write: the program leaves out a value the
        // peer is known to hold.
        if (!present.contains(value.key()) && !texts.contains(value.text))
            missing << value.text;
    }
    qint64 counted = 0;
    QStringList reasons;
    for (const QString &connection : end.connections) {
        const QMap<QString, qint64> of = counts.value(connection);
        for (auto it = of.cbegin(); it != of.cend(); ++it) {
            if (it.key() == QLatin1String("overtaken") && !end.ownSource)
                continue;
            counted += it.value();
            if (it.value() > 0)
                reasons << QStringLiteral("%1 %2=%3").arg(connection, it.key()).arg(it.value());
        }
    }
    if (missing.size() > counted)
        failures << QStringLiteral("%1: %2 values missing, %3 counted (%4): %5")
                        .arg(end.name)
                        .arg(missing.size())
                        .arg(counted)
                        .arg(reasons.isEmpty() ? QStringLiteral("none") : reasons.join(u' '),
                             missing.mid(0, 20).join(u' ') + (missing.size() > 20 ? QStringLiteral(" ...") : QString()));
}

} // namespace

QString HistoryChecker::finalText(const End &end)
{
    return end.entries.isEmpty() ? QString() : end.entries.constLast().value.text;
}

QStringList HistoryChecker::check(const QList<End> &ends, const QList<TwoWay> &links, const Counts &counts)
{
    QStringList failures;
    for (const End &end : ends)
        checkEnd(end, counts, failures);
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
            failures << QStringLiteral("link %1 - %2: an end has no history").arg(link.endA, link.endB);
            continue;
        }
        const QString at_a = finalText(*a);
        const QString at_b = finalText(*b);
        if (at_a != at_b)
            failures << QStringLiteral("link %1 - %2: the ends differ at the end: %3 and %4")
                            .arg(link.endA, link.endB, at_a, at_b);
        else if (!link.lastTexts.isEmpty() && !link.lastTexts.contains(at_a))
            failures << QStringLiteral("link %1 - %2: both ends end on %3, the value that arose last is %4")
                            .arg(link.endA, link.endB, at_a, link.lastTexts.join(QStringLiteral(" or ")));
    }
    return failures;
}
