// The time in which a peer speaks: a clock that runs while things are heard from the peer
// (readings, answers, whatever its driver hears) and stands still while it says nothing. A
// pause between two things heard counts up to kCountedPauseMs, so a peer that hangs for
// minutes has spoken for a second across that silence: what is timed by this clock (how
// long a write waits for its echo or answer) does not run out while the peer cannot
// answer, and runs on as usual once it does.
// Thread: a value owned by one object and used on its thread. Pure arithmetic: the caller
// gives the time, in milliseconds of a monotonic clock.
#pragma once

#include <QtGlobal>

class PeerSpeechClock
{
public:
    // The longest pause counted in full: a second, the pace of a polled or monitored peer
    // that is up (and of an OPC UA client's own look at a quiet server).
    static constexpr qint64 kCountedPauseMs = 1000;

    // Starts over at 0, as if the peer were heard at now_ms.
    void restart(qint64 now_ms);
    // Something came from the peer at now_ms.
    void heard(qint64 now_ms);
    // Milliseconds of speech at now_ms; never less than at an earlier time.
    qint64 at(qint64 now_ms) const;
    // Whether the clock still runs at now_ms: the peer was heard less than
    // kCountedPauseMs before.
    bool running(qint64 now_ms) const { return now_ms - heardMs_ < kCountedPauseMs; }

private:
    qint64 spokenMs_ = 0; // speech up to heardMs_
    qint64 heardMs_ = 0;
};
