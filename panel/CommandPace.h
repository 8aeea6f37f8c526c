// How fast one page's commands are read: a bucket of `burst` commands that fills again at
// `perSecond`. A person's clicks never empty it; a page that floods commands is read at the
// bucket's rate, so that it takes no more than its share of the server's thread and the other
// pages go on as before.
#pragma once

#include <algorithm>
#include <chrono>

namespace tarsen::panel {

class CommandPace {
  public:
    using Clock = std::chrono::steady_clock;

    CommandPace(double perSecond, double burst, Clock::time_point now)
        : perSecond_(std::max(perSecond, 1e-3)),
          burst_(std::max(burst, 1.0)),
          held_(burst_),
          at_(now) {}

    // One command was read at `now`: how long to wait before the next one is read.
    Clock::duration take(Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - at_).count();
        held_ = std::min(burst_, held_ + std::max(0.0, elapsed) * perSecond_);
        at_ = now;
        held_ -= 1.0;
        if (held_ >= 1.0) return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>((1.0 - held_) / perSecond_));
    }

  private:
    double perSecond_;
    double burst_;
    double held_;  // commands that may come at once now
    Clock::time_point at_;
};

}  // namespace tarsen::panel
