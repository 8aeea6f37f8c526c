#include "link/detail/RequestPace.h"

namespace tarsen::detail {

void RequestPace::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    stopped_.notify_all();
}

void RequestPace::interrupt() {
    {
        std::lock_guard guard(lock_);
        ++interrupts_;
    }
    stopped_.notify_all();
}

bool RequestPace::take(std::deque<Clock::time_point>& sent, unsigned limit,
                       std::chrono::milliseconds window) {
    std::unique_lock lock(lock_);
    const std::uint64_t interrupts = interrupts_;
    bool waited = false;
    for (;;) {
        const auto now = Clock::now();
        while (!sent.empty() && now - sent.front() >= window) sent.pop_front();
        if (waited && (stopping_ || interrupts_ != interrupts)) return false;
        if (stopping_ || sent.size() < limit) break;
        const auto roomAt = sent.front() + window;
        stopped_.wait_until(lock, roomAt, [&] { return stopping_ || interrupts_ != interrupts; });
        waited = true;
    }
    sent.push_back(Clock::now());
    return true;
}

}  // namespace tarsen::detail
