#include "ads/detail/ThreadReasons.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarsen::ads {

ThreadReasons::Slot& ThreadReasons::slotOfThisThread() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    const auto byThread = [&](std::thread::id thread) {
        return std::find_if(slots_.begin(), slots_.end(),
                            [&](const Slot& slot) { return slot.thread == thread; });
    };
    auto slot = byThread(self);
    if (slot == slots_.end()) slot = byThread(std::thread::id());
    if (slot == slots_.end()) {  // every slot taken: the thread whose last call is the oldest goes
        slot = std::min_element(slots_.begin(), slots_.end(),
                                [](const Slot& a, const Slot& b) { return a.called < b.called; });
    }
    if (slot->thread != self) {
        slot->thread = self;
        slot->why.clear();
    }
    slot->called = ++calls_;
    return *slot;
}

void ThreadReasons::record(std::string why) {
    std::lock_guard lock(mutex_);
    Slot& slot = slotOfThisThread();
    latest_ = why;
    slot.why = std::move(why);
}

void ThreadReasons::clear() noexcept {
    std::lock_guard lock(mutex_);
    slotOfThisThread().why.clear();  // each keeps its capacity for the next reason
    latest_.clear();
}

std::string ThreadReasons::current() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (const Slot& slot : slots_) {
        if (slot.thread == self) return slot.why;
    }
    return latest_;
}

}  // namespace tarsen::ads
