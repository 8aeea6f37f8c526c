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

    // A reply came.
    void note() noexcept { last_ = Clock::now().time_since_epoch().count(); }
    // A notification's sample came: the PLC's notifications, and so its program, outlived
    // whatever kept the line quiet (a restart or a new program ends them).
    void noteSample() noexcept {
        note();
        lastSample_ = last_.load();
    }
    // When it was last noted; the clock's epoch before the first time.
    Clock::time_point lastSign() const noexcept {
        return Clock::time_point(Clock::duration(last_.load()));
    }
    // Whether a sign came after `moment`.
    bool since(Clock::time_point moment) const noexcept { return lastSign() > moment; }
    // Whether a sample came after `moment`.
    bool sampleSince(Clock::time_point moment) const noexcept {
        return Clock::time_point(Clock::duration(lastSample_.load())) > moment;
    }

  private:
    std::atomic<Clock::rep> last_{0};
    std::atomic<Clock::rep> lastSample_{0};
};

}  // namespace tarsen::detail
