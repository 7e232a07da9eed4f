/*
 * Keeps pushed-out write records in a deque ordered by stamp, with each sender name stored once in
 * a table whose index is packed above the 48-bit stamp. Lookups by stamp binary-search the deque,
 * and lookups by text use a hash index built only when needed. Records are removed only from the
 * front, and each removal keeps the index, the shared tally and the sequence numbers in step. When
 * the last record leaves, everything is reset.
 */
#include "PushedOutWrites.h"

#include <algorithm>

quint64 PushedOutWrites::textHash(const QString &text)
{
    // Seeded per process: texts come from peers, and a text made to collide with a write's
    // must not pass for its echo.
    const size_t seed = QHashSeed::globalSeed();
    // With a 32-bit size_t one qHash gives only 32 bits, so two hashes under different seeds fill
    // the high and low halves.
    if constexpr (sizeof(size_t) >= sizeof(quint64))
        return qHash(text, seed);
    else
        return quint64(qHash(text, seed)) << 32 | qHash(text, ~seed);
}

// Example: stamp 5 from the third distinct sender is packed as (2 << 48) | 5; any stamp bits above
// 48 are masked off.
void PushedOutWrites::push(quint64 text_hash, const ValueProvenance &provenance, quint64 stamp)
{
    // 2^48 writes are centuries of a busy connection.
    records.push_back(Record{text_hash, provenance.origin, provenance.arrivedAtMs,
                             (stamp & kStampMask) | senderIndex(provenance.sender) << kStampBits});
    ++*tally_;
}

quint64 PushedOutWrites::senderIndex(const QString &sender)
{
    // Few senders write one tag (its links); the last one is the usual one.
    if (!senders.isEmpty() && senders.constLast() == sender)
        return quint64(senders.size() - 1);
    const qsizetype found = senders.indexOf(sender);
    if (found >= 0)
        return quint64(found);
    // The table holds at most 65535 names. Once it is full, new senders get index 65535, which
    // writeOf finds beyond the table and reports with an empty sender.
    if (quint64(senders.size()) == kSenderIndexes - 1)
        return kSenderIndexes - 1; // beyond the table: reported on no one's behalf
    senders.append(sender);
    return quint64(senders.size() - 1);
}

PushedOutWrites::Write PushedOutWrites::writeOf(const Record &record) const
{
    const quint64 index = record.stampAndSender >> kStampBits;
    return Write{ValueProvenance{record.origin, index < quint64(senders.size()) ? senders.at(qsizetype(index)) : QString(),
                                 record.arrivedAtMs},
                 record.stamp()};
}

std::optional<quint64> PushedOutWrites::oldestStampOf(quint64 text_hash)
{
    if (records.empty())
        return std::nullopt;
    if (records.front().hash == text_hash)
        return records.front().stamp();
    index();
    const auto same = byText.constFind(text_hash);
    if (same == byText.cend())
        return std::nullopt;
    // Sequence numbers count the records pushed since the last reset, so subtracting firstSequence
    // gives the record's position in the deque.
    return records[size_t(same->first - firstSequence)].stamp();
}

qsizetype PushedOutWrites::countOfTextBetween(quint64 text_hash, quint64 first, quint64 last, qsizetype most)
{
    size_t position = positionOf(first);
    if (position == records.size() || records[position].hash != text_hash)
        return 0;
    index();
    qsizetype count = 0;
    // Each step follows the chain to the next record of the same text. Stamps grow along the
    // chain, so the walk ends at the first record stamped after last.
    while (count < most && records[position].stamp() <= (last & kStampMask)) {
        ++count;
        const quint32 step = nextSameText[position];
        if (step == 0)
            break;
        position += step;
    }
    return count;
}

size_t PushedOutWrites::positionOf(quint64 stamp) const
{
    stamp &= kStampMask;
    // Binary search holds because push appends records in growing stamp order.
    const auto found = std::lower_bound(records.cbegin(), records.cend(), stamp,
                                        [](const Record &record, quint64 s) { return record.stamp() < s; });
    return found != records.cend() && found->stamp() == stamp ? size_t(found - records.cbegin()) : records.size();
}

std::optional<PushedOutWrites::Write> PushedOutWrites::find(quint64 stamp) const
{
    const size_t position = positionOf(stamp);
    if (position == records.size())
        return std::nullopt;
    return writeOf(records[position]);
}

PushedOutWrites::Write PushedOutWrites::takeOldest()
{
    // The Write is built before the drop, because dropping the last record clears the sender table
    // that its name is read from.
    Write oldest = writeOf(records.front());
    dropOldest();
    return oldest;
}

void PushedOutWrites::forgetUpTo(quint64 stamp)
{
    while (!records.empty() && records.front().stamp() <= stamp)
        dropOldest();
}

void PushedOutWrites::clear()
{
    *tally_ -= qsizetype(records.size());
    records.clear();
    senders.clear();
    byText.clear();
    nextSameText.clear();
    firstSequence = indexedEnd = 0;
}

void PushedOutWrites::dropOldest()
{
    // Records at or past indexedEnd have no index entries yet, so only an indexed front needs its
    // text's chain updated.
    if (firstSequence < indexedEnd) {
        // The oldest record overall is the oldest of its text too.
        const auto same = byText.find(records.front().hash);
        if (same->first == same->last)
            byText.erase(same);
        else
            same->first += nextSameText.front();
        nextSameText.pop_front();
    }
    records.pop_front();
    ++firstSequence;
    --*tally_;
    // An empty store restarts sequence numbers at zero and empties the sender table, so senders of
    // records already gone no longer fill it.
    if (records.empty())
        clear();
}

void PushedOutWrites::index()
{
    const quint64 end = firstSequence + records.size();
    for (quint64 sequence = qMax(indexedEnd, firstSequence); sequence < end; ++sequence) {
        const quint64 hash = records[size_t(sequence - firstSequence)].hash;
        const auto same = byText.find(hash);
        if (same == byText.end()) {
            byText.insert(hash, SameText{sequence, sequence});
        } else {
            // Example: a text last indexed at sequence 3 and met again at 7 gets step 4 stored at
            // the position of 3, and its last becomes 7.
            nextSameText[size_t(same->last - firstSequence)] = quint32(sequence - same->last);
            same->last = sequence;
        }
        nextSameText.push_back(0);
    }
    indexedEnd = end;
}
