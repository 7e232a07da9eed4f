// The values an OPC UA client connection has on their way to its server, from the moment
// one is taken (its node's data type is read first) until the server answers its write, and
// how many of them may be under way: a window paced by the server's answers
// (AnswerPacedWindow). Each value has the request time-out from its taking on, in the time
// the server speaks (PeerSpeechClock, told by heard): one still on its way then is given up
// (expired) and reported, but keeps its place until its answer comes, as it still waits in
// the server. A server that says nothing at all gives up no value: its silence is the
// session's to judge, and the values on their way are let go with the session. A value whose
// read or write failed because the session went away (lost) waits for nothing but the
// session's end, which hands it back with the others. The owner counts and logs; this keeps
// the books.
// Thread: a child of its connection, on the connection's thread; every call and signal
// runs there.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "AnswerPacedWindow.h"
#include "OpcUaOwned.h"
#include "PeerSpeechClock.h"
#include "ValueProvenance.h"

class QTimer;

class UaWritesUnderWay : public QObject
{
    Q_OBJECT
public:
    struct Write
    {
        QString tag;
        QString node;  // the node id text it is written to
        QString value; // as it was routed
        ValueProvenance provenance;
        qint64 takenMs = 0;   // in the server's time of speech
        qint64 sentMs = -1;   // -1 while its data type is read
        int position = 0;     // writes in the server when it was sent, itself included
        bool expired = false; // given up at the request time-out; its answer is still due
        // Its stamp among the connection's writes (ValueOrder::writeCount): once the server
        // answered it, its values older than the answer are the tag's older writes.
        quint64 echoStamp = 0;
        // What was sent (set with sentMs).
        std::shared_ptr<const OpcUaVariant> sentValue;
        // Its read or write failed because the session went away: it waits for the session's end.
        bool lost = false;
        // Surely not applied, sent or not: the server answered that the session was gone, or
        // the node's value read in the next session showed it (UaUnsettledWrites).
        bool notApplied = false;
        bool sent() const { return sentMs >= 0; }
        // The server may have applied it: sent, and no answer of the server's came.
        bool inDoubt() const { return sent() && !notApplied; }
    };

    UaWritesUnderWay(int request_timeout_ms, QObject *parent);

    int requestTimeoutMs() const { return request_timeout_ms_; }
    // Starts over with the window of a server not measured yet, growing to limit at most.
    void restart(int limit) { window_.reset(limit); }
    // Something came from the server: its time of speech runs on.
    void heard();

    // A value taken for tag, with its stamp among the connection's writes, the node it is
    // written to and what travels with it; answers its number, which finds it again.
    quint64 take(const QString &tag, quint64 echo_stamp = 0, const QString &node = QString(),
                 const QString &value = QString(), const ValueProvenance &provenance = ValueProvenance());
    // The value numbered write when it is on its way.
    std::optional<Write> find(quint64 write) const;
    // Its write request leaves now, with value.
    void markSent(quint64 write, std::shared_ptr<const OpcUaVariant> value = nullptr);
    // Its read or write failed because the session went away (not_applied: the server said
    // so, and did not apply it): it is no longer awaited, and waits for letGo.
    void markLost(quint64 write, bool not_applied);
    // The server answered the write of write (its pace is measured); the value may still be
    // on its way until finish.
    void answered(quint64 write);
    // The value is no longer on its way.
    void finish(quint64 write);

    qint64 size() const { return qint64(writes_.size()); }
    // No more values may be taken: the window (or limit) is full.
    bool full(int limit) const;
    // Whether a value on its way has not been given up yet (nor lost).
    bool awaited() const;

    // Lets go of every value on its way; their answers find nothing. Answers them in the order
    // they were taken, those given up at the time-out aside (counted already).
    std::vector<Write> letGo();

Q_SIGNALS:
    // A value was given up at the request time-out.
    void expired(const UaWritesUnderWay::Write &value);

private:
    void expire();
    int sentCount() const;

    int request_timeout_ms_;
    AnswerPacedWindow window_;
    std::map<quint64, Write> writes_;
    quint64 last_ = 0;
    QElapsedTimer clock_;
    PeerSpeechClock speech_;
    QTimer *deadline_ = nullptr;
    // The deadline waits for the server to speak again (see heard).
    bool waitingForSpeech_ = false;
};
