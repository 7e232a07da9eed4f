#include "BoundedReply.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

void BoundedReply::prepare(QNetworkRequest &request)
{
    request.setRawHeader("Accept-Encoding", "identity");
}

BoundedReply::BoundedReply(QNetworkReply *reply, qint64 maxBytes, int deadlineMs, QObject *parent)
    : QObject(parent), reply_(reply), maxBytes_(maxBytes), deadlineMs_(qMax(0, deadlineMs))
{
    connect(reply, &QNetworkReply::readyRead, this, &BoundedReply::onData);
    // An announced length above the limit, or an encoding, ends the reply before its body.
    connect(reply, &QNetworkReply::metaDataChanged, this, &BoundedReply::onData);
    connect(reply, &QNetworkReply::finished, this, &BoundedReply::onFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &BoundedReply::onError);
    // A redirect starts a new transfer, which needs the limit again.
    connect(reply, &QNetworkReply::redirected, this, &BoundedReply::limitReadBuffer);
    limitReadBuffer();
    if (deadlineMs_ > 0) {
        deadline_ = new QTimer(this);
        deadline_->setSingleShot(true);
        connect(deadline_, &QTimer::timeout, this, [this] { end(Outcome::TimedOut); });
        deadline_->start(deadlineMs_);
    }
}

BoundedReply::~BoundedReply()
{
    release();
}

void BoundedReply::limitReadBuffer()
{
    // Qt's HTTP thread hands the body over in queued pieces and announces them (readyRead)
    // only once none is pending, so without a read buffer limit a sender faster than this
    // thread is never announced and piles up in memory. Set at once the limit would be lost
    // (the transfer has not started yet, and nothing passes it on when it does); queued, it
    // runs right after the start, which is queued too, and reaches the HTTP thread before
    // any answer can.
    QMetaObject::invokeMethod(this, [this] {
        if (reply_ && outcome_ == Outcome::Pending)
            reply_->setReadBufferSize(kReadBufferBytes);
    }, Qt::QueuedConnection);
}

QString BoundedReply::limitText() const
{
    switch (outcome_) {
    case Outcome::TooLarge:
        return QStringLiteral("reply larger than %1 bytes; nothing of it was kept").arg(maxBytes_);
    case Outcome::Encoded:
        return QStringLiteral("reply in the content encoding \"%1\", which was not asked for")
            .arg(QString::fromLatin1(encoding_.left(40)));
    case Outcome::TimedOut:
        return QStringLiteral("no complete reply within %1 ms").arg(deadlineMs_);
    case Outcome::Pending:
    case Outcome::Finished:
        break;
    }
    return QString();
}

BoundedReply::Outcome BoundedReply::check()
{
    const QByteArray encoding = reply_->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        encoding_ = encoding;
        return Outcome::Encoded;
    }
    const QVariant announced = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() > maxBytes_)
        return Outcome::TooLarge;
    while (reply_->bytesAvailable() > 0) {
        body_ += reply_->read(maxBytes_ + 1 - body_.size());
        if (body_.size() > maxBytes_)
            return Outcome::TooLarge;
    }
    return Outcome::Pending;
}

void BoundedReply::onData()
{
    if (outcome_ != Outcome::Pending || !reply_)
        return;
    const Outcome passed = check();
    if (passed != Outcome::Pending)
        end(passed);
}

void BoundedReply::onFinished()
{
    if (outcome_ != Outcome::Pending || !reply_)
        return;
    const Outcome passed = check();
    end(passed == Outcome::Pending ? Outcome::Finished : passed);
}

void BoundedReply::onError()
{
    // Qt reports some failures (a body it cannot take in) without ever finishing the reply;
    // the others finish right after. Looked at once the report is done.
    QMetaObject::invokeMethod(this, [this] {
        if (outcome_ == Outcome::Pending && reply_ && !reply_->isFinished())
            onFinished();
    }, Qt::QueuedConnection);
}

void BoundedReply::end(Outcome outcome)
{
    outcome_ = outcome;
    if (deadline_)
        deadline_->stop();
    if (outcome == Outcome::TimedOut && reply_ && reply_->error() == QNetworkReply::NoError
        && !reply_->isFinished()) {
        // From the timer, outside the reply's signals: ended as Qt's own transfer time-out
        // ends a reply, so that its network manager sees it finish.
        reply_->disconnect(this);
        reply_->abort();
    }
    if (outcome != Outcome::Finished) {
        body_.clear();
        body_.squeeze();
        release();
    } else if (reply_) {
        reply_->disconnect(this);
    }
    emit done();
}

void BoundedReply::release()
{
    if (!reply_)
        return;
    // Its deletion stops a transfer still under way. Not abort() from within the reply's
    // signals: Qt reports the abort as the reply's error, and a failure of the transfer
    // queued before it a second time.
    // Possibly inside the reply's own signal: it goes once that is done, so it stays
    // readable for the handlers of done(); until then Qt's HTTP thread may hand over no more
    // than the read buffer.
    reply_->disconnect(this);
    reply_->deleteLater();
}
