/*
 * Speech is kept as the total up to the last hearing, plus the pause since, capped at
 * kCountedPauseMs.
 */
#include "PeerSpeechClock.h"

void PeerSpeechClock::restart(qint64 now_ms)
{
    spokenMs_ = 0;
    heardMs_ = now_ms;
}

void PeerSpeechClock::heard(qint64 now_ms)
{
    if (now_ms <= heardMs_)
        return;
    spokenMs_ = at(now_ms);
    heardMs_ = now_ms;
}

qint64 PeerSpeechClock::at(qint64 now_ms) const
{
    return spokenMs_ + qBound(qint64(0), now_ms - heardMs_, kCountedPauseMs);
}
