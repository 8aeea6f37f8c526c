#include "panel/EventHub.h"

#include <algorithm>

namespace tarsen::panel {

EventHub::EventHub(std::string hello, std::size_t historyLimit, std::size_t queueLimit)
    : hello_(std::move(hello)), historyLimit_(historyLimit), queueLimit_(queueLimit) {}

std::string EventHub::frame(const std::string& name, const std::string& json) {
    // The JSON text has no line feed (a line feed inside a string is written as \n), so it fits
    // on the one data line of an event.
    return "event: " + name + "\ndata: " + json + "\n\n";
}

void EventHub::publish(const std::string& name, const std::string& json, Keep keep) {
    std::string event = frame(name, json);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        for (const auto& subscriber : subscribers_) {
            if (subscriber->queue.size() >= queueLimit_) {
                subscriber->dropped = true;
                subscriber->queue.clear();
            }
            if (!subscriber->dropped) subscriber->queue.push_back(event);
        }
        if (keep == Keep::Latest) {
            latest_[name] = std::move(event);
        } else {
            history_.push_back(std::move(event));
            if (history_.size() > historyLimit_) history_.pop_front();
        }
    }
    arrived_.notify_all();
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe(std::size_t maxSubscribers) {
    std::lock_guard lock(mutex_);
    if (closed_ || subscribers_.size() >= maxSubscribers) return nullptr;
    auto subscription = std::make_shared<Subscription>();
    subscription->queue.push_back(frame("hello", hello_));
    for (const auto& [name, event] : latest_) subscription->queue.push_back(event);
    subscription->queue.insert(subscription->queue.end(), history_.begin(), history_.end());
    subscribers_.push_back(subscription);
    return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscription);
}

bool EventHub::next(Subscription& subscription, std::string& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(
        lock, wait, [&] { return closed_ || subscription.dropped || !subscription.queue.empty(); });
    if (closed_ || subscription.dropped) return false;
    for (std::string& event : subscription.queue) out += event;
    subscription.queue.clear();
    return true;
}

void EventHub::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
}

std::size_t EventHub::subscriberCount() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

}  // namespace tarsen::panel
