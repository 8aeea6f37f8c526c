// What a subscriber was told, for tests that wait for a value yet to come from another thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tarsen::test {

// Everything a subscriber was told, in order and with the time it came, with waits for what is
// yet to come.
template <class Value>
class Recorded {
  public:
    struct Entry {
        Value value;
        std::chrono::steady_clock::time_point at;
    };

    void add(const Value& value) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({value, std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<Value> since(std::size_t from) const {
        std::lock_guard lock(mutex_);
        std::vector<Value> out;
        for (std::size_t i = from; i < entries_.size(); ++i) out.push_back(entries_[i].value);
        return out;
    }
    std::size_t count(const std::function<bool(const Value&)>& fits) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            entries_.begin(), entries_.end(), [&](const Entry& e) { return fits(e.value); }));
    }
    // The first value from index `from` on that `wanted` accepts, waiting up to `timeout`.
    std::optional<Value> waitFor(std::size_t from, const std::function<bool(const Value&)>& wanted,
                                 std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        std::optional<Value> found;
        changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < entries_.size(); ++i) {
                if (wanted(entries_[i].value)) {
                    found = entries_[i].value;
                    return true;
                }
            }
            from = entries_.size();
            return false;
        });
        return found;
    }
    // Whether the latest value comes to fit `fits` within `timeout`.
    bool waitForLatest(const std::function<bool(const Value&)>& fits,
                       std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return !entries_.empty() && fits(entries_.back().value); });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

}  // namespace tarsen::test
