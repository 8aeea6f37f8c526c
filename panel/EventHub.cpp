/*
 * Wraps each event once in an immutable shared string, so that all readers share the same bytes.
 * Under one lock, publish files it in the ring and in either the latest map or the history, then
 * wakes the listeners. A reader starts from the number join gives it and passes that to pull.
 */
#include "panel/EventHub.h"

#include <algorithm>
#include <string>

namespace tarsen::panel {

// A ring limit of 0 is raised to 1, since otherwise each event would be dropped before a reader
// could pull it.
EventHub::EventHub(std::string helloJson, std::size_t historyLimit, std::size_t ringLimit,
                   std::size_t historyBytes)
    : hello_(std::make_shared<const std::string>(frame("hello", helloJson))),
      historyLimit_(historyLimit),
      historyBytes_(historyBytes),
      ringLimit_(std::max<std::size_t>(ringLimit, 1)) {}

std::string EventHub::frame(const std::string& name, const std::string& json) {
    return R"({"event":")" + name + R"(","data":)" + json + "}";
}

std::int64_t EventHub::clockMs(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void EventHub::publish(const std::string& name, const std::string& json, Keep keep) {
    Frame event = std::make_shared<const std::string>(frame(name, json));
    ads::SubscriberList<Listener>::Snapshot listeners;
    {
        std::lock_guard lock(mutex_);
        ring_.push_back(event);
        if (ring_.size() > ringLimit_) {
            ring_.pop_front();
            ++ringStart_;
        }
        if (keep == Keep::Latest) {
            latest_[name] = std::move(event);
        } else {
            historyBytesHeld_ += event->size();
            history_.push_back(std::move(event));
            // Drops the oldest until both bounds hold. An event larger than historyBytes_ empties
            // the history, itself included, but stays in the ring for current readers.
            while (!history_.empty() &&
                   (history_.size() > historyLimit_ || historyBytesHeld_ > historyBytes_)) {
                historyBytesHeld_ -= history_.front()->size();
                history_.pop_front();
            }
        }
        listeners = listeners_.snapshot();  // the list's lock after the hub's
    }
    for (const Listener& listener : *listeners) listener.wake(listener.target);
}

EventHub::Joined EventHub::join() const {
    Joined joined;
    std::lock_guard lock(mutex_);
    joined.frames.reserve(2 + latest_.size() + history_.size());
    joined.frames.push_back(hello_);
    const std::int64_t nowMs = clockMs(std::chrono::steady_clock::now());
    joined.frames.push_back(std::make_shared<const std::string>(
        frame("clock", R"({"nowMs":)" + std::to_string(nowMs) + "}")));
    for (const auto& [name, event] : latest_) joined.frames.push_back(event);
    joined.frames.insert(joined.frames.end(), history_.begin(), history_.end());
    // Read under the same lock as the frames, so no event is missed or sent twice between join and
    // the first pull.
    joined.next = ringStart_ + ring_.size();
    return joined;
}

bool EventHub::pull(std::uint64_t& next, std::vector<Frame>& out, std::size_t most) const {
    std::lock_guard lock(mutex_);
    // With ringStart_ 5 and three events held, end is 8: next 4 fails, while next 6 with most 1
    // yields event 6 and leaves next at 7.
    if (next < ringStart_) return false;
    std::uint64_t end = ringStart_ + ring_.size();
    if (end - next > most) end = next + most;
    for (; next < end; ++next) out.push_back(ring_[static_cast<std::size_t>(next - ringStart_)]);
    return true;
}

void EventHub::addListener(const Listener& listener) {
    listeners_.add(listener);
}

void EventHub::removeListener(const Listener& listener) {
    listeners_.removeAll(listener);
}

}  // namespace tarsen::panel
