// Lets the router client's calls onto its connection one at a time, and lets a call that waits
// for another one to end give up at its own deadline: a request's time-out runs from the moment it
// is made, also behind a call that waits for its reply on a silent line. (A timed mutex would
// do the same, but ThreadSanitizer does not see this C library's lock of a mutex with a time-out
// on the steady clock, and a wall-clock time-out would move with the clock.)
//
// The gate comes before the client's connection lock, and its own lock is held only inside
// enter() and leave(): a call enters, then takes the connection lock (which the idle watcher may
// hold for a moment); it gives that back, then leaves.
#pragma once

#include <condition_variable>

#include "ads/detail/ClientMutex.h"
#include "wire/Socket.h"

namespace tarsen::ads {

class CallGate {
  public:
    // Waits until no other call is inside.
    void enter() {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [this] { return !busy_; });
        busy_ = true;
    }
    // The same, giving up at `until`: false then, and the call is not inside.
    bool enter(net::Deadline until) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_until(lock, until, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        free_.notify_one();
    }

  private:
    ClientMutex mutex_;
    std::condition_variable_any free_;
    bool busy_ = false;
};

}  // namespace tarsen::ads
