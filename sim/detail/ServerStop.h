// The virtual PLC's stop: a flag that its threads look at, and the waits that stop() cuts short.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarsen::sim {

class ServerStop {
  public:
    bool stopping() const noexcept { return stopping_.load(); }
    // Before the threads start again.
    void reset() noexcept { stopping_ = false; }
    // Sets the flag and wakes every wait below.
    void request() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        signal_.notify_all();
    }
    // Sleeps for `delay` unless the stop comes first; false when stopping.
    bool pause(std::chrono::milliseconds delay) {
        if (delay.count() <= 0) return !stopping_;
        std::unique_lock lock(mutex_);
        return !signal_.wait_for(lock, delay, [this] { return stopping_.load(); });
    }
    // Sleeps until `time` unless the stop comes first; true when stopping.
    bool waitUntil(std::chrono::steady_clock::time_point time) {
        std::unique_lock lock(mutex_);
        return signal_.wait_until(lock, time, [this] { return stopping_.load(); });
    }

  private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable signal_;
};

}  // namespace tarsen::sim
