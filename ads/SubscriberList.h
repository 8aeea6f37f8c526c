// A list of subscribers that one thread raises while others add and remove, and a subscription a
// host holds as a scoped object.
//
// The list is copied on write: add and remove replace it whole under its lock, and a raise (or
// any reader) takes a snapshot under the lock and calls it without, so a subscriber may add or
// remove (from the next raise on) and no subscriber runs under the lock. The lock is held only to
// copy or replace the list; `Mutex` lets a user pick its own kind (the router client's asserting
// one).
//
// A Subscription removes its entry when it goes (or on reset()), and then waits until every
// raise that another thread began before has ended: once it is gone, its subscriber is not
// called, also not from an older snapshot (so do not end it under a lock its subscriber takes).
// A raise on the same thread (a subscriber that ends its own subscription) is not waited for. It
// may outlive its list: the list's state is shared with its subscriptions, so a subscription
// whose list is gone removes nothing. So a host can declare its subscriptions after the members its
// subscribers use, and they are removed before those members go, whatever else it declares where:
//
//     class Host {
//         std::vector<std::string> lines_;
//         tarsen::ads::Subscription messages_;  // declared after what its subscriber uses
//     };
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarsen::ads {

class Subscription {
  public:
    Subscription() noexcept = default;
    Subscription(Subscription&& other) noexcept
        : held_(std::move(other.held_)), remove_(std::exchange(other.remove_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            held_ = std::move(other.held_);
            remove_ = std::exchange(other.remove_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Removes the entry now (nothing when its list is gone); afterwards the subscription is empty.
    void reset() noexcept {
        if (remove_ != nullptr) remove_(held_.get());
        remove_ = nullptr;
        held_.reset();
    }
    // Whether it still holds an entry.
    explicit operator bool() const noexcept { return remove_ != nullptr; }

  private:
    template <class, class>
    friend class SubscriberList;
    Subscription(std::shared_ptr<void> held, void (*remove)(void*) noexcept) noexcept
        : held_(std::move(held)), remove_(remove) {}

    std::shared_ptr<void> held_;  // the list's state (weakly) and the entry
    void (*remove_)(void*) noexcept = nullptr;
};

template <class Entry, class Mutex = std::mutex>
class SubscriberList {
  public:
    using Snapshot = std::shared_ptr<const std::vector<Entry>>;

    SubscriberList() : core_(std::make_shared<Core>()) {}
    SubscriberList(const SubscriberList&) = delete;
    SubscriberList& operator=(const SubscriberList&) = delete;

    // Adds `entry` at the end; one that is listed already is listed once more.
    void add(Entry entry) { core_->add(std::move(entry)); }
    // Adds `entry` unless an equal one is listed; false then.
    bool addOnce(const Entry& entry) {
        std::lock_guard guard(core_->lock);
        if (std::find(core_->list->begin(), core_->list->end(), entry) != core_->list->end())
            return false;
        core_->replace([&](std::vector<Entry>& next) { next.push_back(entry); });
        return true;
    }
    // Takes out the last entry equal to `entry`; false when none is listed.
    bool removeLast(const Entry& entry) { return core_->removeLast(entry); }
    // Takes out every entry equal to `entry`; false when none is listed.
    bool removeAll(const Entry& entry) {
        std::lock_guard guard(core_->lock);
        if (std::find(core_->list->begin(), core_->list->end(), entry) == core_->list->end())
            return false;
        core_->replace([&](std::vector<Entry>& next) { std::erase(next, entry); });
        return true;
    }

    // The list as it stands; never null.
    Snapshot snapshot() const {
        std::lock_guard guard(core_->lock);
        return core_->list;
    }

    // Calls each entry of a snapshot with `values`, without the lock.
    template <class... Values>
    void raise(Values&&... values) const {
        const Raising raising(*core_);
        for (const Entry& entry : *raising.entries) entry(values...);
    }

    // Adds `entry`, and returns the subscription that takes it out again (its last equal entry).
    [[nodiscard]] Subscription subscribe(Entry entry) {
        add(entry);
        auto held = std::make_shared<Held>(Held{core_, std::move(entry)});
        return Subscription(std::move(held), &removeHeld);
    }

  private:
    struct Core {
        Mutex lock;
        Snapshot list = std::make_shared<const std::vector<Entry>>();
        // The raises that run, by their number (in the order they began) and thread.
        struct Raise {
            std::uint64_t number;
            std::thread::id thread;
        };
        std::vector<Raise> raising;
        std::uint64_t raises = 0;
        std::condition_variable_any raiseEnded;

        // Waits until every raise of another thread that began before now has ended.
        void awaitEarlierRaises() {
            std::unique_lock guard(lock);
            const std::uint64_t now = raises;
            const auto self = std::this_thread::get_id();
            raiseEnded.wait(guard, [&] {
                return std::none_of(raising.begin(), raising.end(), [&](const Raise& r) {
                    return r.number <= now && r.thread != self;
                });
            });
        }

        // With the lock held: the list replaced by a changed copy.
        template <class Change>
        void replace(Change change) {
            auto next = std::make_shared<std::vector<Entry>>(*list);
            change(*next);
            list = std::move(next);
        }
        void add(Entry entry) {
            std::lock_guard guard(lock);
            replace([&](std::vector<Entry>& next) { next.push_back(std::move(entry)); });
        }
        bool removeLast(const Entry& entry) {
            std::lock_guard guard(lock);
            const auto last = std::find(list->rbegin(), list->rend(), entry);
            if (last == list->rend()) return false;
            const auto at = std::distance(last, list->rend()) - 1;
            replace([&](std::vector<Entry>& next) { next.erase(next.begin() + at); });
            return true;
        }
    };
    // One raise: its snapshot, and its place among the raises that run.
    struct Raising {
        explicit Raising(Core& core) : core_(core) {
            std::lock_guard guard(core.lock);
            entries = core.list;
            number_ = ++core.raises;
            core.raising.push_back({number_, std::this_thread::get_id()});
        }
        ~Raising() {
            {
                std::lock_guard guard(core_.lock);
                std::erase_if(core_.raising,
                              [&](const typename Core::Raise& r) { return r.number == number_; });
            }
            core_.raiseEnded.notify_all();
        }
        Raising(const Raising&) = delete;
        Raising& operator=(const Raising&) = delete;

        Snapshot entries;

      private:
        Core& core_;
        std::uint64_t number_ = 0;
    };

    struct Held {
        std::weak_ptr<Core> core;
        Entry entry;
    };

    static void removeHeld(void* held) noexcept {
        auto& self = *static_cast<Held*>(held);
        try {
            if (const std::shared_ptr<Core> core = self.core.lock()) {
                core->removeLast(self.entry);
                core->awaitEarlierRaises();
            }
        } catch (...) {  // a copy that could not be made: the entry stays, nothing is thrown
        }
    }

    std::shared_ptr<Core> core_;
};

}  // namespace tarsen::ads
