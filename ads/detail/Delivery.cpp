/*
 * Runs sinks and listeners on a thread of its own. Callers put samples into the queue or count a
 * loss under mutex_ and signal work_; run() picks one piece of work, marks it in busy_, releases
 * the lock for the call, then takes it back and signals done_. The functions that wait for sinks
 * read busy_ to learn whether the one they care about is still running. Samples go out before
 * losses.
 */
#include "ads/detail/Delivery.h"

#include <utility>

#include "ads/detail/ClientThread.h"

namespace tarsen::ads {

Delivery::Delivery(std::size_t queueBytes, std::size_t queueSamples)
    : queue_(queueBytes, queueSamples) {}

Delivery::~Delivery() {
    stop();
}

bool Delivery::start() {
    if (thread_.joinable()) return true;
    std::lock_guard lock(mutex_);
    // After a stop() the flag is still set and would end the new thread at once.
    stopping_ = false;
    // The thread waits for this lock before it looks at anything.
    if (!startClientThread(thread_, [this] { run(); })) return false;
    // Written under the lock that run() takes first, so a sink that calls back in already finds
    // the right id in waitWhile().
    threadId_ = thread_.get_id();
    return true;
}

void Delivery::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Delivery::add(std::uint32_t handle, NotificationSink sink, std::uint32_t length) {
    std::lock_guard lock(mutex_);
    queue_.add(handle, sink, length);
}

bool Delivery::remove(std::uint32_t handle) noexcept {
    std::lock_guard lock(mutex_);
    return queue_.remove(handle);
}

void Delivery::clear() noexcept {
    std::lock_guard lock(mutex_);
    queue_.clear();
}

void Delivery::queueSamples(frame::Bytes stream) {
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        frame::forEachNotificationSample(
            stream, [&](std::uint64_t filetime, const frame::NotificationSample& sample) {
                // push() stands first so that an earlier success does not short-circuit it and
                // skip the later samples.
                queued = queue_.push(sample.handle, filetime, sample.data) || queued;
            });
    }
    if (queued) work_.notify_one();
}

std::uint64_t Delivery::dropped() const {
    std::lock_guard lock(mutex_);
    return queue_.dropped();
}

std::uint64_t Delivery::oversized() const {
    std::lock_guard lock(mutex_);
    return queue_.oversized();
}

std::uint64_t Delivery::oversizedOf(std::uint32_t handle) const {
    std::lock_guard lock(mutex_);
    return queue_.oversizedOf(handle);
}

void Delivery::tellLoss(std::int32_t code) {
    {
        std::lock_guard lock(mutex_);
        ++lossesToTell_;
        // Only the latest code is kept: losses with codes 5 and 7, both told before delivery,
        // reach the listeners as 7 twice.
        lossStatus_ = code;
    }
    work_.notify_one();
}

void Delivery::addListener(const ConnectionSink& sink) {
    listeners_.addOnce(sink);
}

bool Delivery::removeListener(const ConnectionSink& sink) {
    if (!listeners_.removeAll(sink)) return false;
    // The listener is off the list, but a round already under way may hold it in its snapshot, so
    // that round has to end first.
    waitWhile([&] { return busy_ == Busy::Loss; });
    return true;
}

void Delivery::waitForSinkOf(std::uint32_t handle) {
    waitWhile([&] { return busy_ == Busy::Sample && busyHandle_ == handle; });
}

void Delivery::waitForSamples() {
    waitWhile([&] { return busy_ == Busy::Sample; });
}

// Waits while the delivering thread runs a sink that `running` names, unless it is the calling
// thread (a sink that calls the client).
template <typename Running>
void Delivery::waitWhile(Running running) {
    std::unique_lock lock(mutex_);
    // The sink that is running is the caller itself here, so waiting for it to return would never
    // end.
    if (std::this_thread::get_id() == threadId_) return;
    done_.wait(lock, [&] { return !running(); });
}

void Delivery::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || lossesToTell_ > 0 || queue_.hasWork(); });
        if (stopping_) return;
        if (const auto item = queue_.next()) {
            deliverSample(lock, *item);
        } else if (lossesToTell_ > 0) {
            deliverLoss(lock);
        } else {
            continue;
        }
        busy_ = Busy::Nothing;
        // Waiters have different conditions, so waking just one could pick a thread that must go
        // on waiting and leave the right one asleep.
        done_.notify_all();
    }
}

// The queue keeps the item's data until pop(), whatever is called meanwhile.
void Delivery::deliverSample(std::unique_lock<ClientMutex>& lock,
                             const NotificationQueue::Item& item) {
    busy_ = Busy::Sample;
    busyHandle_ = item.notification.handle;
    lock.unlock();
    assertNoClientLockHeld();
    try {
        item.sink.function(item.sink.context, item.notification);
    } catch (...) {  // a sink that throws loses its sample, not the thread
    }
    lock.lock();
    // Only now may the data go: the sink was reading it while the lock was released.
    queue_.pop();
}

void Delivery::deliverLoss(std::unique_lock<ClientMutex>& lock) {
    --lossesToTell_;
    const std::int32_t code = lossStatus_;
    // Set before the lock is released and the snapshot taken, so removeListener() either changes
    // the list before the snapshot or sees Loss and waits.
    busy_ = Busy::Loss;
    lock.unlock();
    const auto snapshot = listeners_.snapshot();
    for (const ConnectionSink& sink : *snapshot) {
        assertNoClientLockHeld();
        try {
            sink.function(sink.context, code);
        } catch (...) {
        }
    }
    lock.lock();
}

}  // namespace tarsen::ads
