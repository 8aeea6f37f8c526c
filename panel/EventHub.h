// The panel's events: every open page gets the same, in the same order.
//
// An event is a name and a JSON object, sent to a page as one WebSocket text message
// `{"event": NAME, "data": {...}}`. A page that joins gets the `hello` event, the hub's `clock`
// (`{"nowMs": ...}`: the time of the join on the clock of the times that events carry, so that a
// page reads an event kept from long ago by its own clock), then the latest
// event of each kind that keeps only its latest (the link's state, the position), then the newest
// texts, oldest first, as many as the history's bounds hold (a count and a number of bytes, so
// that long texts cannot make a joining page's share large); after that every event as it is
// published.
//
// Published events are numbered and kept in a ring of bounded size, so that each reader pulls what
// it has not seen yet at its own pace and memory stays bounded: a reader that falls further behind
// than the ring is told so and dropped (a page then joins again). Listeners are woken after each
// publish, outside the hub's lock; they should only schedule their pull, never do it in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ads/SubscriberList.h"

namespace tarsen::panel {

using Frame = std::shared_ptr<const std::string>;

class EventHub {
  public:
    enum class Keep {
        Latest,   // a page that joins gets the latest of this event name
        History,  // a page that joins gets these, the newest up to the history's bounds
    };

    // A small value that is woken after every publish: `wake(target)` runs on the publishing
    // thread. Two listeners are the same when both parts are.
    struct Listener {
        void (*wake)(const std::shared_ptr<void>& target) = nullptr;
        std::shared_ptr<void> target;
        bool operator==(const Listener& other) const {
            return wake == other.wake && target == other.target;
        }
    };

    // What a page gets when it joins, and where its pulls start.
    struct Joined {
        std::vector<Frame> frames;
        std::uint64_t next = 0;
    };

    // `historyLimit` and `historyBytes`: how many History events, and how many bytes of them,
    // are kept for pages that join later (the newest, within both); `ringLimit`: how many events
    // are kept for readers that have not pulled them yet. The history's bytes bound what a page
    // gets on joining, far below what a page may have waiting (ServerLimits::maxQueuedBytes).
    explicit EventHub(std::string helloJson, std::size_t historyLimit = 1000,
                      std::size_t ringLimit = 4096, std::size_t historyBytes = 64 * 1024);

    // `json` is a JSON object's text, without line feeds.
    void publish(const std::string& name, const std::string& json, Keep keep);

    Joined join() const;
    // Appends the events from number `next` on (at most `most` of them) to `out` and moves
    // `next` past them. False when some of them are gone from the ring already: the reader fell
    // too far behind.
    bool pull(std::uint64_t& next, std::vector<Frame>& out,
              std::size_t most = static_cast<std::size_t>(-1)) const;

    void addListener(const Listener& listener);
    void removeListener(const Listener& listener);

    static std::string frame(const std::string& name, const std::string& json);
    // A time on the clock of the `clock` event, in milliseconds.
    static std::int64_t clockMs(std::chrono::steady_clock::time_point time);

  private:
    const Frame hello_;
    const std::size_t historyLimit_;
    const std::size_t historyBytes_;
    const std::size_t ringLimit_;
    mutable std::mutex mutex_;
    std::map<std::string, Frame> latest_;
    std::deque<Frame> history_;
    std::size_t historyBytesHeld_ = 0;  // of history_
    std::deque<Frame> ring_;
    std::uint64_t ringStart_ = 0;              // the number of ring_.front()
    ads::SubscriberList<Listener> listeners_;  // its lock is taken after mutex_, or alone
};

}  // namespace tarsen::panel
