// The writes of one tag that a peer reporting every write in order has not reported yet and
// that were pushed out of the tag's full records (see PendingEchoes): a compact record each,
// oldest first, with a 64-bit hash of the write's text, its place in the order values arose,
// its stamp and its sender. A report is matched with the oldest record of its text; the
// records before that one are forgotten (the peer passed them without reporting them). The
// records of every tag of a connection are counted in one tally the connection gives, so
// that it can bound them all together.
// Cost: 24 bytes a record, a sender table of the distinct senders of the records. A report of
// the oldest record, the usual case, is a single comparison; any other is looked up in a count
// of the records per hash (about as many bytes again a record), brought up to date only then
// (each record enters it at most once) and let go of with the last record; a match further on
// costs the records it forgets.
// Thread: owned by one connection's PendingEchoes and used on its thread only.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <deque>
#include <optional>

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
        QString sender;
        quint64 origin = 0;
        quint64 stamp = 0;
    };
    // A write pushed out, newer than every record (stamps grow).
    void push(quint64 text_hash, const QString &sender, quint64 origin, quint64 stamp);
    // The oldest record of the text, forgotten with every older one; else nothing, and
    // nothing is forgotten.
    std::optional<Write> take(quint64 text_hash);
    // The oldest record, forgotten (there is one).
    Write takeOldest();
    // Forgets the records stamped up to stamp.
    void forgetUpTo(quint64 stamp);
    void clear();
    bool empty() const { return records.empty(); }
    qsizetype size() const { return qsizetype(records.size()); }

private:
    // The sender's index in the table stays below this; the table is cleared with the records.
    static constexpr quint64 kSenderIndexes = 1 << 16;
    static constexpr int kStampBits = 48;
    struct Record
    {
        quint64 hash = 0;
        quint64 origin = 0;
        quint64 stampAndSender = 0; // stamp in the low kStampBits, the sender's index above
    };
    Write writeOf(const Record &record) const;
    quint64 senderIndex(const QString &sender);
    void dropOldest();
    void index();

    qsizetype *tally_;
    std::deque<Record> records; // oldest first
    QList<QString> senders;
    quint64 firstSequence = 0; // sequence number of records.front()
    // Records with a sequence number below indexedEnd are counted in counts.
    quint64 indexedEnd = 0;
    QHash<quint64, qint32> counts;
};
