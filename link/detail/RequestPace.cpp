/*
 * Holds a caller back until its window has room, then books the call and hands out a pass whose
 * end stamps the call as finished. A waiting caller sleeps until the next place is due or
 * something changes, then checks everything again from the top. Both windows share one mutex and
 * one condition variable.
 */
#include "link/detail/RequestPace.h"

#include <algorithm>
#include <utility>

namespace tarsen::detail {

// The source loses its pace, so the call is ended once, by the pass that now holds it.
RequestPace::Pass::Pass(Pass&& other) noexcept
    : pace_(std::exchange(other.pace_, nullptr)), window_(other.window_), id_(other.id_) {}

RequestPace::Pass& RequestPace::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        // Ends the call held so far first; overwritten without this, it would count as running and
        // keep its place in the window.
        end();
        pace_ = std::exchange(other.pace_, nullptr);
        window_ = other.window_;
        id_ = other.id_;
    }
    return *this;
}

void RequestPace::Pass::end() noexcept {
    if (pace_) std::exchange(pace_, nullptr)->ended(*window_, id_);
}

void RequestPace::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    // Wakes every waiter, since those of both windows sleep on this variable and one woken alone
    // might still find its own window full.
    changed_.notify_all();
}

void RequestPace::interrupt() {
    {
        std::lock_guard guard(lock_);
        ++interrupts_;
    }
    changed_.notify_all();
}

std::optional<RequestPace::Pass> RequestPace::take(Window& window, bool interruptible) {
    std::unique_lock lock(lock_);
    // Interrupts from before this call don't count against it; only a change while it waits does.
    const std::uint64_t interrupts = interrupts_;
    bool waited = false;
    for (;;) {
        // Requests pass false and so never get an empty result, which lets beforeRequest()
        // dereference it unchecked.
        if (interruptible && waited && (stopping_ || interrupts_ != interrupts))
            return std::nullopt;
        if (stopping_) return Pass();  // what goes out now ends the link: counted no more
        forgetPast(window, Clock::now());
        if (window.calls.size() < window.limit) break;
        // Room comes a window after the first end; while every call that counts still runs, at
        // the end of one of them.
        if (const auto at = roomAt(window))
            changed_.wait_until(lock, *at);
        else
            changed_.wait(lock);
        waited = true;
    }
    const std::uint64_t id = ++calls_;
    window.calls.push_back({id, std::nullopt});
    return Pass(*this, window, id);
}

void RequestPace::ended(Window& window, std::uint64_t id) noexcept {
    {
        std::lock_guard guard(lock_);
        const auto call = std::ranges::find(window.calls, id, &Window::Call::id);
        if (call != window.calls.end()) call->ended = Clock::now();
    }
    changed_.notify_all();
}

void RequestPace::forgetPast(Window& window, Clock::time_point now) {
    std::erase_if(window.calls, [&](const Window::Call& call) {
        // A running call has no end and stays however old it is. An end exactly one window ago is
        // dropped, so a waiter woken at the time from roomAt() finds the place free.
        return call.ended && now - *call.ended >= window.width;
    });
}

// With a width of 1000 ms and calls that ended at 200 ms and 350 ms, room comes at 1200 ms.
std::optional<RequestPace::Clock::time_point> RequestPace::roomAt(const Window& window) {
    std::optional<Clock::time_point> first;
    for (const Window::Call& call : window.calls)
        if (call.ended && (!first || *call.ended < *first)) first = call.ended;
    if (!first) return std::nullopt;
    return *first + window.width;
}

}  // namespace tarsen::detail
