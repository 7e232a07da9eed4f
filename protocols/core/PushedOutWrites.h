// The writes of one tag that a peer reporting every write in order has not reported yet and
// that were pushed out of the tag's full records (see PendingEchoes): a compact record each,
// oldest first, with a 64-bit hash of the write's text, its place in the order values arose,
// its stamp and its sender. Records leave from the front only: when the peer reports them,
// when it has passed them, or when the connection's bound lets the oldest go. The records of
// every tag of a connection are counted in one tally the connection gives, so that it can
// bound them all together.
// Cost: 32 bytes a record, a sender table of the distinct senders of the records. Looking at
// the oldest record, the usual case, is a single comparison; the oldest record of a text
// further on is found through an index by hash (the text's records chained oldest first,
// about as many bytes again a record), brought up to date only when such a report comes
// (each record enters it at most once) and let go of with the last record; a record is found
// by its stamp in logarithmic time.
// Thread: owned by one connection's PendingEchoes and used on its thread only.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <deque>
#include <optional>

#include "ValueProvenance.h"

class PushedOutWrites
{
public:
    // tally: the records of every tag of the connection, kept up to date by each tag's object.
    explicit PushedOutWrites(qsizetype *tally) : tally_(tally) {}
    ~PushedOutWrites() { *tally_ -= qsizetype(records.size()); }
    PushedOutWrites(const PushedOutWrites &) = delete;
    PushedOutWrites &operator=(const PushedOutWrites &) = delete;

    // The hash a write's text is recorded and a report matched by.
    static quint64 textHash(const QString &text);

    struct Write
    {
        ValueProvenance provenance;
        quint64 stamp = 0;
    };
    // A write pushed out, with its record, newer than every record (stamps grow, below 2^48).
    void push(quint64 text_hash, const ValueProvenance &provenance, quint64 stamp);
    // Whether the oldest record is a write of that text (there is one).
    bool oldestIs(quint64 text_hash) const { return records.front().hash == text_hash; }
    // The oldest record's stamp (there is one).
    quint64 oldestStamp() const { return records.front().stamp(); }
    // How many records of the text, from the one stamped first (none such: 0) to those
    // stamped up to last, counting no further than most.
    qsizetype countOfTextBetween(quint64 text_hash, quint64 first, quint64 last, qsizetype most);
    // The stamp of the oldest record of the text, or nothing.
    std::optional<quint64> oldestStampOf(quint64 text_hash);
    // The record stamped stamp, or nothing.
    std::optional<Write> find(quint64 stamp) const;
    // The oldest record, forgotten (there is one).
    Write takeOldest();
    // Forgets the records stamped up to stamp.
    void forgetUpTo(quint64 stamp);
    void clear();
    bool empty() const { return records.empty(); }
    qsizetype size() const { return qsizetype(records.size()); }
    // How many records the index by text holds (each record enters it once: at most size()).
    qsizetype indexed() const { return qsizetype(nextSameText.size()); }

private:
    // The sender's index in the table stays below this; the table is cleared with the records.
    static constexpr quint64 kSenderIndexes = 1 << 16;
    static constexpr int kStampBits = 48;
    static constexpr quint64 kStampMask = (quint64(1) << kStampBits) - 1;
    struct Record
    {
        quint64 hash = 0;
        quint64 origin = 0;
        qint64 arrivedAtMs = 0;
        quint64 stampAndSender = 0; // stamp in the low kStampBits, the sender's index above
        quint64 stamp() const { return stampAndSender & kStampMask; }
    };
    // The indexed records of one text: the first and last by sequence.
    struct SameText
    {
        quint64 first = 0;
        quint64 last = 0;
    };
    Write writeOf(const Record &record) const;
    quint64 senderIndex(const QString &sender);
    // The position of the record stamped stamp, or records.size().
    size_t positionOf(quint64 stamp) const;
    void dropOldest();
    void index();

    qsizetype *tally_;
    std::deque<Record> records; // oldest first
    QList<QString> senders;
    quint64 firstSequence = 0; // sequence number of records.front()
    // Records with a sequence number below indexedEnd are in byText, and each has its entry in
    // nextSameText (from records.front() on): how far on the next indexed record of its text
    // is (0: none).
    quint64 indexedEnd = 0;
    QHash<quint64, SameText> byText;
    std::deque<quint32> nextSameText;
};
