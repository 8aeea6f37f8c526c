// When the line to the PLC last showed itself alive: a reply came, or a notification's sample.
// Shared by the clients that a supervised link and its stage watch talk through, so that a
// request that timed out while samples kept coming is not taken for a silent line (it went out
// into a silence that has ended since). Lock-free: noted on the clients' threads.
#pragma once

#include <atomic>
#include <chrono>

namespace tarsen::detail {

class LineLife {
  public:
    using Clock = std::chrono::steady_clock;

    void note() noexcept { last_ = Clock::now().time_since_epoch().count(); }
    // When it was last noted; the clock's epoch before the first time.
    Clock::time_point lastSign() const noexcept {
        return Clock::time_point(Clock::duration(last_.load()));
    }
    // Whether a sign came after `moment`.
    bool since(Clock::time_point moment) const noexcept { return lastSign() > moment; }

  private:
    std::atomic<Clock::rep> last_{0};
};

}  // namespace tarsen::detail
