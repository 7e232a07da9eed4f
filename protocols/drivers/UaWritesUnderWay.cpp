/*
 * Keeps the values on their way keyed by a rising number, so the map's order is the order they
 * were taken. One single-shot timer is armed for the oldest awaited value. expire gives up, in
 * order, the values whose request time-out has passed in the server's speech time, then rearms for
 * the next one. While that time stands still, expire parks until heard restarts it. Answers and
 * expiries both feed the window's pace, and letGo empties everything when the session ends.
 */
#include "UaWritesUnderWay.h"

#include <QTimer>
#include <algorithm>
#include <utility>
#include <vector>

UaWritesUnderWay::UaWritesUnderWay(int request_timeout_ms, QObject *parent)
    : QObject(parent), request_timeout_ms_(request_timeout_ms), window_(request_timeout_ms)
{
    clock_.start();
    speech_.restart(clock_.elapsed());
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, &UaWritesUnderWay::expire);
}

void UaWritesUnderWay::heard()
{
    speech_.heard(clock_.elapsed());
    // If expire parked on a silent server, a zero-delay start reruns it now that speech time runs
    // again.
    if (std::exchange(waitingForSpeech_, false))
        deadline_->start(0);
}

quint64 UaWritesUnderWay::take(const QString &tag, quint64 echo_stamp, const QString &node, const QString &value_text,
                               const ValueProvenance &provenance)
{
    const quint64 write = ++last_;
    Write value;
    value.tag = tag;
    value.node = node;
    value.value = value_text;
    value.provenance = provenance;
    // Taken time is in speech time, not the local clock, so a silent server does not run down its
    // values' time-outs.
    value.takenMs = speech_.at(clock_.elapsed());
    value.echoStamp = echo_stamp;
    writes_.emplace(write, value);
    // Armed for the oldest value awaited; none is when it stands still.
    if (!deadline_->isActive() && !waitingForSpeech_)
        deadline_->start(request_timeout_ms_);
    return write;
}

std::optional<UaWritesUnderWay::Write> UaWritesUnderWay::find(quint64 write) const
{
    const auto it = writes_.find(write);
    if (it == writes_.end())
        return std::nullopt;
    return it->second;
}

void UaWritesUnderWay::markSent(quint64 write, std::shared_ptr<const OpcUaVariant> value)
{
    const auto it = writes_.find(write);
    if (it == writes_.end())
        return;
    // position counts the sent values still held, this one included. Example: with two already
    // sent, it is 3. Expired values still count, as they stay in writes_ until finish.
    it->second.position = sentCount() + 1;
    it->second.sentMs = clock_.elapsed();
    it->second.sentValue = std::move(value);
}

void UaWritesUnderWay::markLost(quint64 write, bool not_applied)
{
    const auto it = writes_.find(write);
    if (it == writes_.end())
        return;
    it->second.lost = true;
    it->second.notApplied = not_applied;
}

void UaWritesUnderWay::answered(quint64 write)
{
    const auto it = writes_.find(write);
    if (it != writes_.end() && it->second.sent())
        window_.measured(double(clock_.elapsed() - it->second.sentMs), it->second.position);
}

void UaWritesUnderWay::finish(quint64 write)
{
    writes_.erase(write);
}

bool UaWritesUnderWay::full(int limit) const
{
    // Values given up at the time-out still wait in the server: they keep their place.
    return size() >= qint64(std::min(window_.size(), limit));
}

bool UaWritesUnderWay::awaited() const
{
    return std::any_of(writes_.cbegin(), writes_.cend(),
                       [](const auto &entry) { return !entry.second.expired && !entry.second.lost; });
}

std::vector<UaWritesUnderWay::Write> UaWritesUnderWay::letGo()
{
    deadline_->stop();
    waitingForSpeech_ = false;
    std::vector<Write> left;
    for (auto &entry : writes_) {
        // Expired values were already reported through the expired signal, so they are not handed
        // back.
        if (!entry.second.expired)
            left.push_back(std::move(entry.second));
    }
    writes_.clear();
    return left;
}

void UaWritesUnderWay::expire()
{
    const qint64 now = clock_.elapsed();
    const qint64 spoken = speech_.at(now);
    std::vector<Write> given_up;
    for (auto &entry : writes_) {
        Write &value = entry.second;
        if (value.expired || value.lost)
            continue;
        const qint64 due = value.takenMs + request_timeout_ms_;
        // Values are walked in taking order, so the first not yet due ends the walk. Example:
        // taken at 200 with a 5000 ms time-out and speech time at 3000, the timer is rearmed for
        // 2200 ms.
        if (due > spoken) {
            // Speech runs no faster than the clock; a silent server's time stands still.
            if (speech_.running(now))
                deadline_->start(int(due - spoken));
            else
                waitingForSpeech_ = true;
            break;
        }
        value.expired = true;
        // Unanswered this long: the pace is slower than that.
        if (value.sent())
            window_.measured(double(now - value.sentMs), value.position);
        given_up.push_back(value);
    }
    // Signals go out after the walk, so a slot that calls finish or letGo does not change writes_
    // while it is being iterated.
    for (const Write &value : given_up)
        Q_EMIT expired(value);
}

int UaWritesUnderWay::sentCount() const
{
    return int(std::count_if(writes_.cbegin(), writes_.cend(), [](const auto &entry) { return entry.second.sent(); }));
}
