#include "UaSilenceWatch.h"

void UaSilenceWatch::restart(qint64 now_ms)
{
    heardMs_ = now_ms;
    askedMs_ = now_ms;
    asking_ = false;
}

void UaSilenceWatch::asked(qint64 now_ms, bool sent)
{
    askedMs_ = now_ms;
    asking_ = sent;
}

UaSilenceWatch::Step UaSilenceWatch::step(qint64 now_ms) const
{
    const qint64 quiet = quietMs(now_ms);
    if (quiet >= limitMs_)
        return Step::Lost;
    // One question at a time, and one a while after a question that could not be sent.
    if (!asking_ && quiet >= kAskAfterMs && now_ms - askedMs_ >= kAskAfterMs)
        return Step::Ask;
    return Step::Wait;
}
