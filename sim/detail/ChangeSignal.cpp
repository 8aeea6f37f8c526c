#include "sim/detail/ChangeSignal.h"

#include <algorithm>

namespace tarsen::sim {

void ChangeSignal::raise() {
    {
        // Signalled under the lock, so that unwatch() cannot return while a signal is under way;
        // a signal only writes a byte into the wakeup's pipe and never waits.
        std::lock_guard lock(mutex_);
        revision_.fetch_add(1);
        for (ads::net::Wakeup* wakeup : watchers_) wakeup->signal();
    }
    waiters_.notify_all();
}

void ChangeSignal::watch(ads::net::Wakeup& wakeup) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(&wakeup);
}

void ChangeSignal::unwatch(ads::net::Wakeup& wakeup) {
    std::lock_guard lock(mutex_);
    std::erase(watchers_, &wakeup);
}

void ChangeSignal::interrupt() {
    { std::lock_guard lock(mutex_); }  // a waiter between its look and its wait sees the stop
    waiters_.notify_all();
}

}  // namespace tarsen::sim
