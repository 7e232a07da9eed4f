// When an OPC UA client takes its server for lost: it has received nothing at all from it
// (no answer, no notification) for kLimitMs. A server that is up always has something to
// say: a client that has heard nothing for kAskAfterMs asks for the server's current time,
// one question at a time, so an idle session is watched as closely as a busy one. A server
// that is merely slow (it answers each write seconds late) still answers now and then and
// keeps its session; a hung one, or one whose cable was pulled, is lost within the limit.
// Thread: a value owned by one object and used on its thread. Pure arithmetic: the caller
// gives the time, in milliseconds of a monotonic clock.
#pragma once

#include <QtGlobal>

class UaSilenceWatch
{
public:
    static constexpr qint64 kAskAfterMs = 1000;
    static constexpr qint64 kLimitMs = 15000;

    explicit UaSilenceWatch(qint64 limit_ms = kLimitMs) : limitMs_(limit_ms) {}

    // The session came up at now_ms: as if the server had just been heard.
    void restart(qint64 now_ms);
    // Something came from the server at now_ms.
    void heard(qint64 now_ms) { heardMs_ = qMax(heardMs_, now_ms); }
    // The question about the server's time left at now_ms (sent false: it could not be sent).
    void asked(qint64 now_ms, bool sent);
    // Its answer came (or the library gave it up).
    void answered() { asking_ = false; }

    enum class Step {
        Wait, // nothing to do
        Ask,  // ask the server for its time
        Lost, // the server said nothing for the limit
    };
    Step step(qint64 now_ms) const;
    // How long the server has said nothing at now_ms.
    qint64 quietMs(qint64 now_ms) const { return now_ms - heardMs_; }

private:
    qint64 limitMs_;
    qint64 heardMs_ = 0;
    qint64 askedMs_ = 0;
    bool asking_ = false;
};
