#include "AnswerPacedWindow.h"

#include <algorithm>

AnswerPacedWindow::AnswerPacedWindow(double timeout_ms) : timeout_ms_(timeout_ms) {}

void AnswerPacedWindow::reset(int limit)
{
    limit_ = std::max(1, limit);
    window_ = 1;
}

void AnswerPacedWindow::measured(double waited_ms, int position)
{
    // The window whose last request waits the budget at this pace (budget / (waited / position)).
    const double fits = waited_ms > 0 ? budgetMs() * std::max(1, position) / waited_ms : double(limit_);
    const int target = int(std::clamp(fits, 1.0, double(limit_)));
    window_ = target < window_ ? target : std::min(window_ + 1, target);
}
