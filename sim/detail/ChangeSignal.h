// Tells the threads that sample the runtime's values that one of them may have changed: a write,
// a cycle that moved the stage, a new program. A connection's thread that holds notifications
// watches it with the Wakeup it waits on beside its socket, so that it sleeps until a sample can
// be due instead of looking every cycle; the cycle thread waits on it while the stage is at rest.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "wire/Socket.h"

namespace tarsen::sim {

class ChangeSignal {
  public:
    using Clock = std::chrono::steady_clock;

    // Counts the changes raised; a sampler that saw this count has seen every change before it.
    std::uint64_t revision() const noexcept { return revision_.load(); }

    // Counts a change and wakes every watcher and waiter; on a thread that holds its changes,
    // once the hold ends.
    void raise();

    // While it lives, the changes this thread raises wait, and are raised once at its end (or at
    // release()). A connection's thread holds them while it answers a frame, so that its reply
    // goes out before the threads that the change wakes (the cycle, the connections with
    // notifications) take a CPU from it. Holds nest; each thread holds its own.
    class Hold {
      public:
        explicit Hold(ChangeSignal& signal) noexcept;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // Raises what was held now, and holds nothing more.
        void release();

      private:
        friend class ChangeSignal;
        ChangeSignal& signal_;
        Hold* outer_;
        bool holding_ = true;
        bool raised_ = false;
    };

    // `wakeup` is signalled at each change until unwatch(), which returns once no signal of it
    // is under way: the wakeup may then go.
    void watch(ads::net::Wakeup& wakeup);
    void unwatch(ads::net::Wakeup& wakeup);

    // Waits until the revision is no longer `seen`, `deadline` passes, or interrupt() was called
    // and `stopped()` is true.
    template <class Stopped>
    void waitBeyond(std::uint64_t seen, Clock::time_point deadline, Stopped stopped) {
        std::unique_lock lock(mutex_);
        waiters_.wait_until(lock, deadline, [&] { return revision_.load() != seen || stopped(); });
    }
    // Wakes the waiters without a change, so that they look at what stops them.
    void interrupt();

  private:
    void raiseNow();

    std::mutex mutex_;
    std::condition_variable waiters_;
    std::vector<ads::net::Wakeup*> watchers_;
    std::atomic<std::uint64_t> revision_{0};
};

}  // namespace tarsen::sim
