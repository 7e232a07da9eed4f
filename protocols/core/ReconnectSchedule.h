// When a connection that should be up tries to come up again.
//
// A loss the user did not ask for starts the series: ten attempts with growing pauses
// (ReconnectTiming), then the series runs out ("Max reconnect attempts reached"). From then
// on, and while a connection the user started has not come up, one attempt is made every
// ReconnectTiming::steadyMs, until the connection is up or the user stops it. An attempt
// of the steady pace that fails with a loss report changes nothing: the series is not
// started again until the connection has been up.
//
// One rule bounds the wait for a peer that comes back: no two attempts lie more than
// steadyMs apart (each pause counted from the moment an attempt returned), wherever the
// series stands. So the first attempt of the steady pace comes steadyMs after the series'
// last attempt, not after the step that finds the series run out; a peer back at any moment
// is reached within steadyMs of its return, with the time an attempt takes.
//
// Phases:
//  - Off: nobody asked for the connection, or the user stopped it; nothing is tried and a
//    loss report starts nothing.
//  - Up: the connection came up; a loss starts the series.
//  - Waiting: the user started it, or it went down without a loss report, and it is not up;
//    a loss starts the series, else an attempt every steadyMs.
//  - Series: attempts after the pauses of the series (an "Iot" connection off the network
//    waits offlineMs instead, uncounted).
//  - Steady: the series ran out; an attempt every steadyMs.
//
// Thread: the owner's (a connection's worker thread): every call, and every step its timer
// runs, happen there. The timer is a child of the owner's object, so it moves with it and
// goes with it: nothing is tried once the object is gone.
#pragma once

#include <QtGlobal>
#include <functional>

class QObject;
class QTimer;

// Pauses of the reconnection; tests shorten them.
struct ReconnectTiming
{
    int firstMs = 100;
    int offlineMs = 5000;
    int baseMs = 400;
    int stepMs = 200;
    int maxMs = 2000;
    int maxAttempts = 10;
    // Between the attempts after the series, and while a started connection has not come up.
    int steadyMs = 30000;

    // Pause after the attempt made with n earlier attempts: min(base + step * n, max).
    int pauseAfterAttempt(int n) const;
};

class ReconnectSchedule
{
public:
    enum class Phase { Off, Up, Waiting, Series, Steady };

    // What a step asks of its connection.
    struct Connection
    {
        // The connection is up (a step then only ends the trying).
        std::function<bool()> isUp;
        // False while an attempt should wait (the machine is off the network).
        std::function<bool()> mayAttempt;
        // One connect attempt; it may report the connection up or lost before it returns.
        std::function<void()> attempt;
        // The series made its last attempt in vain.
        std::function<void()> seriesRanOut;
    };
    // The timer seam: arm(ms) has step() run once, ms from now, in place of any step armed
    // before; arm(-1) drops the step armed.
    using Arm = std::function<void(int ms)>;

    // Steps run by a single-shot timer, child of context.
    ReconnectSchedule(QObject *context, Connection connection);
    // Steps run when arm's owner calls step() (tests).
    ReconnectSchedule(Connection connection, Arm arm);
    ~ReconnectSchedule();
    ReconnectSchedule(const ReconnectSchedule &) = delete;
    ReconnectSchedule &operator=(const ReconnectSchedule &) = delete;

    void setTiming(const ReconnectTiming &timing) { timing_ = timing; }
    const ReconnectTiming &timing() const { return timing_; }

    // The user asked for the connection (before the attempt that goes with it). A series
    // under way goes on.
    void started();
    // The user stopped the connection, or it cannot start as set up: nothing more is tried.
    void stopped();
    // The connection came up.
    void connected();
    // A loss report the user did not ask for.
    void lost();
    // The connection announced itself down without a loss report (a driver that reports a
    // failed start or a failure of its own device by its status alone).
    void down();
    // The step the timer runs.
    void step();

    Phase phase() const { return phase_; }
    // Attempts made in the series under way.
    int attempts() const { return attempts_; }
    // Something is to be tried: a step is armed.
    bool trying() const { return phase_ == Phase::Waiting || phase_ == Phase::Series || phase_ == Phase::Steady; }
    // A loss report then is news to the user: not so for an attempt of the steady pace after
    // the series ran out, whose connection was down all along.
    bool lossIsNews() const { return phase_ != Phase::Steady; }

private:
    void arm(int ms);
    void startSeries();

    Connection connection_;
    Arm arm_;
    QTimer *timer_ = nullptr;
    ReconnectTiming timing_;
    Phase phase_ = Phase::Off;
    int attempts_ = 0;
    // The pause armed after the last attempt.
    int lastPause_ = 0;
    // Counts the arms (and disarms), so a step sees whether its attempt decided the next.
    quint64 armed_ = 0;
};
