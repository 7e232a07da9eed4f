// How many requests a connection keeps under way toward a peer that answers them one after
// another, in the order they came: few enough that the last one sent is answered well
// within the request time-out. A slow peer then holds its source back (the connection's
// queue toward it is full) instead of letting requests wait until they time out.
//
// Each answer measures the peer's pace, the time it takes per request: the answer's latency
// divided by the requests that were under way when it was sent, itself included, since
// those before it were answered first. The window is the budget, a quarter of the time-out,
// divided by that pace: the last request of a full window is answered within the budget,
// and still within the time-out should the peer slow down fourfold. The window follows a
// slower pace at once and a faster one by one request per answer, between one request and
// the connection's limit; it starts at one request, as the peer's pace is not known yet.
//
// Thread: a value owned by one object and used on its thread. Pure arithmetic: the caller
// measures the time.
#pragma once

class AnswerPacedWindow
{
public:
    explicit AnswerPacedWindow(double timeout_ms);

    // Requests that may be under way now.
    int size() const { return window_; }
    double budgetMs() const { return timeout_ms_ / 4; }

    // Starts over at one request, for a peer not measured yet; the window grows to limit at
    // most.
    void reset(int limit);
    // A request sent with position requests under way (itself included) was answered
    // waited_ms after it was sent, or has waited that long unanswered so far.
    void measured(double waited_ms, int position);

private:
    double timeout_ms_;
    int limit_ = 1;
    int window_ = 1;
};
