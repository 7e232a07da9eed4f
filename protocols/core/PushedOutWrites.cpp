#include "PushedOutWrites.h"

quint64 PushedOutWrites::textHash(const QString &text)
{
    // Seeded per process: texts come from peers, and a text made to collide with a write's
    // must not pass for its echo.
    const size_t seed = QHashSeed::globalSeed();
    if constexpr (sizeof(size_t) >= sizeof(quint64))
        return qHash(text, seed);
    else
        return quint64(qHash(text, seed)) << 32 | qHash(text, ~seed);
}

void PushedOutWrites::push(quint64 text_hash, const QString &sender, quint64 origin, quint64 stamp)
{
    // 2^48 writes are centuries of a busy connection.
    const quint64 stamp_bits = stamp & ((quint64(1) << kStampBits) - 1);
    records.push_back(Record{text_hash, origin, stamp_bits | senderIndex(sender) << kStampBits});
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
    if (quint64(senders.size()) == kSenderIndexes - 1)
        return kSenderIndexes - 1; // beyond the table: reported on no one's behalf
    senders.append(sender);
    return quint64(senders.size() - 1);
}

PushedOutWrites::Write PushedOutWrites::writeOf(const Record &record) const
{
    const quint64 index = record.stampAndSender >> kStampBits;
    return Write{index < quint64(senders.size()) ? senders.at(qsizetype(index)) : QString(), record.origin,
                 record.stampAndSender & ((quint64(1) << kStampBits) - 1)};
}

std::optional<PushedOutWrites::Write> PushedOutWrites::take(quint64 text_hash)
{
    if (records.empty())
        return std::nullopt;
    if (records.front().hash != text_hash) {
        index();
        if (!counts.contains(text_hash))
            return std::nullopt;
        while (records.front().hash != text_hash)
            dropOldest();
    }
    return takeOldest();
}

PushedOutWrites::Write PushedOutWrites::takeOldest()
{
    Write oldest = writeOf(records.front());
    dropOldest();
    return oldest;
}

void PushedOutWrites::forgetUpTo(quint64 stamp)
{
    while (!records.empty() && writeOf(records.front()).stamp <= stamp)
        dropOldest();
}

void PushedOutWrites::clear()
{
    *tally_ -= qsizetype(records.size());
    records.clear();
    senders.clear();
    counts.clear();
    firstSequence = indexedEnd = 0;
}

void PushedOutWrites::dropOldest()
{
    if (firstSequence < indexedEnd) {
        const auto same = counts.find(records.front().hash);
        if (--same.value() == 0)
            counts.erase(same);
    }
    records.pop_front();
    ++firstSequence;
    --*tally_;
    if (records.empty())
        clear();
}

void PushedOutWrites::index()
{
    const quint64 end = firstSequence + records.size();
    for (quint64 sequence = qMax(indexedEnd, firstSequence); sequence < end; ++sequence)
        ++counts[records[size_t(sequence - firstSequence)].hash];
    indexedEnd = end;
}
