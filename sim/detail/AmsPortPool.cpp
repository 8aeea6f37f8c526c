/*
 * Hands out AMS ports in rotation under a mutex: the search resumes after the last port tried, so
 * a port just released is not the first to be reused.
 */
#include "sim/detail/AmsPortPool.h"

namespace tarsen::sim {

std::optional<std::uint16_t> AmsPortPool::acquire() {
    std::lock_guard lock(mutex_);
    for (std::size_t tried = 0; tried < inUse_.size(); ++tried) {
        const std::size_t index = next_;
        next_ = (next_ + 1) % inUse_.size();
        if (!inUse_[index]) {
            inUse_[index] = true;
            ++given_;
            return static_cast<std::uint16_t>(kFirst + index);
        }
    }
    return std::nullopt;
}

void AmsPortPool::release(std::uint16_t port) {
    if (port < kFirst) return;
    std::lock_guard lock(mutex_);
    // given_ drops only for a port in use, so a second release does not count twice.
    if (inUse_[port - kFirst]) --given_;
    inUse_[port - kFirst] = false;
}

std::size_t AmsPortPool::inUse() const {
    std::lock_guard lock(mutex_);
    return given_;
}

}  // namespace tarsen::sim
