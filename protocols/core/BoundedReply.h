// One HTTP reply taken in under limits, for every client that reads replies of a peer it does
// not control (the REST connection, the language-model request):
//  - size: at most maxBytes of body, announced or received; past it the transfer is stopped
//    and nothing of the body is kept. The body is read as it arrives, and Qt's HTTP thread
//    hands over no more than a small buffer before this thread has read it, so a sender
//    faster than this thread never piles up in memory.
//  - encoding: prepare() asks the peer for the body as it is ("identity"), which also keeps
//    Qt from inflating it; a body that comes encoded anyway is refused instead of inflated,
//    so a small compressed body can never turn into gigabytes.
//  - time: with a deadline, the reply ends within it, counted from the start to the last
//    byte, however the peer trickles; 0 means no deadline.
// done() comes exactly once, when the reply finished or a limit ended it; the reply stays
// readable (status, error, headers) until this object goes, and goes with it. A reply that
// Qt reports failed without ever finishing it ends as finished too, with its error.
// Thread: lives on the reply's thread (the thread that made the request) and is used there
// only. The reply may be deleted from elsewhere first (with its network manager).
#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <utility>

class QNetworkRequest;
class QTimer;

class BoundedReply : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { Pending, Finished, TooLarge, Encoded, TimedOut };

    // What Qt's HTTP thread may hold of a reply before this thread has read it.
    static constexpr qint64 kReadBufferBytes = 1024 * 1024;

    // Asks for the body without content encoding; every request read through a BoundedReply
    // is prepared so.
    static void prepare(QNetworkRequest &request);

    BoundedReply(QNetworkReply *reply, qint64 maxBytes, int deadlineMs, QObject *parent = nullptr);
    // Stops a transfer still under way and lets the reply go.
    ~BoundedReply() override;

    QNetworkReply *reply() const { return reply_; }
    Outcome outcome() const { return outcome_; }
    qint64 maxBytes() const { return maxBytes_; }
    int deadlineMs() const { return deadlineMs_; }
    // The body read so far; the whole body once finished. Empty after a limit ended it.
    QByteArray takeBody() { return std::exchange(body_, QByteArray()); }
    // Why a limit ended the reply, for an error text; empty when it finished.
    QString limitText() const;

signals:
    void done();

private:
    void onData();
    void onFinished();
    void onError();
    void limitReadBuffer();
    // The limit the reply has passed, or Pending when it is within all of them.
    Outcome check();
    void end(Outcome outcome);
    // Lets the reply go, which stops its transfer.
    void release();

    QPointer<QNetworkReply> reply_;
    qint64 maxBytes_;
    int deadlineMs_;
    Outcome outcome_ = Outcome::Pending;
    QByteArray body_;
    QByteArray encoding_;
    QTimer *deadline_ = nullptr;
};
