// The panel's server-sent events: every open page gets the same stream.
//
// An event is a name and a JSON text. A page that connects first gets the `hello` event, then the
// latest event of each kind that keeps only its latest (the link's state, the position), then the
// texts kept so far, oldest first; after that every event as it is published.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarsen::panel {

class EventHub {
  public:
    enum class Keep {
        Latest,   // a new page gets the latest of this event name
        History,  // a new page gets all of these, up to the history limit
    };

    class Subscription;

    // `historyLimit`: how many History events are kept; `queueLimit`: how many events may wait
    // for a page that does not read them before that page is dropped (it connects again).
    explicit EventHub(std::string hello, std::size_t historyLimit = 1000,
                      std::size_t queueLimit = 4000);

    void publish(const std::string& name, const std::string& json, Keep keep);

    // A new stream, or none when `maxSubscribers` streams are open already.
    std::shared_ptr<Subscription> subscribe(std::size_t maxSubscribers);
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);

    // Waits up to `wait` for events of `subscription` and appends them to `out` in the wire
    // format of server-sent events. False when the stream is to end (the hub closed, or the page
    // fell too far behind).
    bool next(Subscription& subscription, std::string& out, std::chrono::milliseconds wait);

    // Ends every stream; no new one is given out.
    void close();
    std::size_t subscriberCount() const;

  private:
    static std::string frame(const std::string& name, const std::string& json);

    const std::string hello_;
    const std::size_t historyLimit_;
    const std::size_t queueLimit_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    bool closed_ = false;
    std::map<std::string, std::string> latest_;  // name -> framed event
    std::deque<std::string> history_;            // framed events
    std::vector<std::shared_ptr<Subscription>> subscribers_;
};

class EventHub::Subscription {
    friend class EventHub;
    std::deque<std::string> queue;  // framed events not yet sent
    bool dropped = false;
};

}  // namespace tarsen::panel
