#include "sim/detail/ChangeSignal.h"

#include <algorithm>

namespace tarsen::sim {

namespace {

// The innermost hold of this thread, if any.
thread_local ChangeSignal::Hold* innermostHold = nullptr;

}  // namespace

ChangeSignal::Hold::Hold(ChangeSignal& signal) noexcept : signal_(signal), outer_(innermostHold) {
    innermostHold = this;
}

ChangeSignal::Hold::~Hold() {
    innermostHold = outer_;
    release();
}

void ChangeSignal::Hold::release() {
    if (!holding_) return;
    holding_ = false;
    if (raised_) signal_.raise();
}

void ChangeSignal::raise() {
    for (Hold* hold = innermostHold; hold != nullptr; hold = hold->outer_) {
        if (&hold->signal_ == this && hold->holding_) {
            hold->raised_ = true;
            return;
        }
    }
    raiseNow();
}

void ChangeSignal::raiseNow() {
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
