#include "ads/detail/ThreadReasons.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace tarsen::ads {

namespace {

std::atomic<std::uint64_t> nextThreadNumber{1};

// The calling thread's number. A thread-local of a plain type: nothing to destroy at the end.
std::uint64_t thisThread() noexcept {
    thread_local std::uint64_t number = 0;
    if (number == 0) number = nextThreadNumber.fetch_add(1);
    return number;
}

}  // namespace

const ThreadReasons::Slot* ThreadReasons::find(std::uint64_t thread) const noexcept {
    const auto found = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const Slot& slot) { return slot.thread == thread; });
    return found == slots_.end() ? nullptr : &*found;
}

ThreadReasons::Slot& ThreadReasons::take(std::uint64_t thread) noexcept {
    auto slot = std::find_if(slots_.begin(), slots_.end(),
                             [&](const Slot& s) { return s.thread == thread; });
    if (slot == slots_.end()) {
        slot =
            std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.thread == 0; });
    }
    if (slot == slots_.end()) {  // every slot taken: the thread whose last call is the oldest goes
        slot = std::min_element(slots_.begin(), slots_.end(),
                                [](const Slot& a, const Slot& b) { return a.called < b.called; });
    }
    if (slot->thread != thread) {
        slot->thread = thread;
        slot->why.clear();
    }
    slot->called = ++calls_;
    return *slot;
}

void ThreadReasons::record(std::string why) {
    const std::uint64_t thread = thisThread();
    std::lock_guard lock(mutex_);
    take(thread).why = std::move(why);
}

void ThreadReasons::clear() noexcept {
    const std::uint64_t thread = thisThread();
    std::lock_guard lock(mutex_);
    // A thread with no slot reads none already; a slot keeps its capacity for the next reason.
    if (find(thread) != nullptr) take(thread).why.clear();
}

std::string ThreadReasons::current() const {
    const std::uint64_t thread = thisThread();
    std::lock_guard lock(mutex_);
    const Slot* slot = find(thread);
    return slot == nullptr ? std::string() : slot->why;
}

}  // namespace tarsen::ads
