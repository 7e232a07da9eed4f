#include "ReconnectSchedule.h"

#include <QObject>
#include <QTimer>

int ReconnectTiming::pauseAfterAttempt(int n) const
{
    return qMin(baseMs + stepMs * n, maxMs);
}

ReconnectSchedule::ReconnectSchedule(QObject *context, Connection connection)
    : connection_(std::move(connection)), timer_(new QTimer(context))
{
    timer_->setSingleShot(true);
    QObject::connect(timer_, &QTimer::timeout, timer_, [this] { step(); });
    arm_ = [this](int ms) {
        if (ms < 0)
            timer_->stop();
        else
            timer_->start(ms);
    };
}

ReconnectSchedule::ReconnectSchedule(Connection connection, Arm arm)
    : connection_(std::move(connection)), arm_(std::move(arm))
{
}

ReconnectSchedule::~ReconnectSchedule()
{
    // Before its context: a step must not run into a schedule that is gone.
    delete timer_;
}

void ReconnectSchedule::arm(int ms)
{
    ++armed_;
    arm_(ms);
}

void ReconnectSchedule::startSeries()
{
    phase_ = Phase::Series;
    attempts_ = 0;
    arm(timing_.firstMs);
}

void ReconnectSchedule::started()
{
    if (phase_ == Phase::Series)
        return;
    phase_ = Phase::Waiting;
    attempts_ = 0;
    arm(timing_.steadyMs);
}

void ReconnectSchedule::stopped()
{
    phase_ = Phase::Off;
    attempts_ = 0;
    arm(-1);
}

void ReconnectSchedule::connected()
{
    phase_ = Phase::Up;
    attempts_ = 0;
    arm(-1);
}

void ReconnectSchedule::lost()
{
    // A series under way goes on; after it the steady pace goes on; a connection nobody
    // asked for stays down.
    if (phase_ == Phase::Up || phase_ == Phase::Waiting)
        startSeries();
}

void ReconnectSchedule::down()
{
    if (phase_ != Phase::Up)
        return;
    phase_ = Phase::Waiting;
    arm(timing_.steadyMs);
}

void ReconnectSchedule::step()
{
    if (!trying())
        return;
    if (connection_.isUp()) {
        connected();
        return;
    }
    const bool series = phase_ == Phase::Series;
    if (series && attempts_ >= timing_.maxAttempts) {
        phase_ = Phase::Steady;
        attempts_ = 0;
        connection_.seriesRanOut();
        // This step comes one pause after the series' last attempt; the steady pace counts
        // from that attempt, so no two attempts lie more than steadyMs apart.
        arm(qMax(0, timing_.steadyMs - lastPause_));
        return;
    }
    if (!connection_.mayAttempt()) {
        arm(series ? timing_.offlineMs : timing_.steadyMs);
        return;
    }
    const quint64 armed = armed_;
    const int n = series ? attempts_++ : 0;
    connection_.attempt();
    // The attempt may have decided the next step already: it came up, or its loss started
    // the series.
    if (armed_ != armed)
        return;
    lastPause_ = series ? timing_.pauseAfterAttempt(n) : timing_.steadyMs;
    arm(lastPause_);
}
