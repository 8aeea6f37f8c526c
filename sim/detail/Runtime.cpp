/*
 * Guards the process image and the stage with one mutex, so that a read, a write and a cycle each
 * see both whole. write() and cycle() compare the image before and after their work and raise
 * changes_ only for a real difference, after the lock is released. Handle numbers come from an
 * atomic and need no lock.
 */
#include "sim/detail/Runtime.h"

#include <limits>

namespace tarsen::sim {

Runtime::Runtime(const StageConfig& config, Logger log)
    : config_(config), log_(std::move(log)), stage_(config) {
    // Fills the image from the stage before anyone can read it.
    stage_.publish(image_);
}

ProcessImage::Value Runtime::read(VarId id, PlcType type) const {
    std::lock_guard lock(mutex_);
    return image_.valueAs(id, type);
}

ProcessImage Runtime::snapshot() const {
    std::lock_guard lock(mutex_);
    return image_;
}

void Runtime::write(VarId id, PlcType type, std::span<const std::uint8_t> data) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const ProcessImage before = image_;
        image_.store(id, type, data);
        changed = image_ != before;
    }
    // Notified even when no value changed, because idle() depends on the stage as well as on the
    // image.
    changed_.notify_all();
    if (changed) changes_.raise();
}

std::optional<std::uint32_t> Runtime::newHandle() noexcept {
    std::uint32_t last = lastHandle_.load();
    do {
        // The number 4294967295 is still given out; after it the count stays put instead of
        // wrapping to 0. A failed exchange reloads `last`, so this is checked again.
        if (last == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    } while (!lastHandle_.compare_exchange_weak(last, last + 1));
    return last + 1;
}

void Runtime::cycle() {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const ProcessImage before = image_;
        stage_.cycle(image_, log_);
        changed = image_ != before;
    }
    changed_.notify_all();
    if (changed) changes_.raise();
}

Position Runtime::position() const {
    std::lock_guard lock(mutex_);
    return stage_.position();
}

std::optional<Position> Runtime::taughtPin1() const {
    std::lock_guard lock(mutex_);
    return stage_.taughtPin1();
}

std::optional<Position> Runtime::taughtOpposite() const {
    std::lock_guard lock(mutex_);
    return stage_.taughtOpposite();
}

bool Runtime::idle() const {
    std::lock_guard lock(mutex_);
    return stage_.idle(image_);
}

bool Runtime::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // On a time-out this is the predicate's value at that moment.
    return changed_.wait_for(lock, timeout, [&] { return stage_.idle(image_); });
}

}  // namespace tarsen::sim
