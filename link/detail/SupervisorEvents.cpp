/*
 * Passes events from many threads to one taker and lets a poster wait until its event has taken
 * effect. post() numbers each event, take() empties the queue and notes the last number, and
 * applied() releases the waiters up to that number. The taker must call applied() after each
 * take(), or awaitApplied() holds until close().
 */
#include "link/detail/SupervisorEvents.h"

#include <algorithm>
#include <utility>

namespace tarsen::detail {

std::uint64_t SupervisorEvents::post(SupervisorEvent event) {
    std::uint64_t number = 0;
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(event));
        number = ++postedCount_;
    }
    posted_.notify_all();
    return number;
}

std::vector<SupervisorEvent> SupervisorEvents::take(Clock::time_point until) {
    std::unique_lock lock(lock_);
    // The minimum time point is takeNow()'s: no wait, even on an empty queue.
    if (until != Clock::time_point::min())
        posted_.wait_until(lock, until, [&] { return !queue_.empty() || closed_; });
    std::vector<SupervisorEvent> taken(std::make_move_iterator(queue_.begin()),
                                       std::make_move_iterator(queue_.end()));
    queue_.clear();
    // If events 1 to 3 are taken and 4 arrives meanwhile, applied() publishes 3 and the poster of
    // 4 waits on.
    taken_ = postedCount_;
    return taken;
}

bool SupervisorEvents::waiting(const std::function<bool(const SupervisorEvent&)>& fits) const {
    std::lock_guard guard(lock_);
    return std::any_of(queue_.begin(), queue_.end(), fits);
}

void SupervisorEvents::applied() {
    {
        std::lock_guard guard(lock_);
        applied_ = taken_;
    }
    appliedSignal_.notify_all();
}

void SupervisorEvents::awaitApplied(std::uint64_t number) {
    std::unique_lock lock(lock_);
    appliedSignal_.wait(lock, [&] { return applied_ >= number || closed_; });
}

void SupervisorEvents::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    posted_.notify_all();
    appliedSignal_.notify_all();
}

bool SupervisorEvents::closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

}  // namespace tarsen::detail
