// A subscriber's callback as a small value that compares, and a list of them that can be raised
// while other threads subscribe and unsubscribe.
//
// Two callbacks are equal when they call the same thing on the same target: the same function
// pointer; the same member function on the same object (bind); or, for any other callable, the
// same stored copy (a callback equals its own copies and nothing else).
//
// TaggedCallback is a Callback of a type of its own, for two events of the same shape whose
// callbacks must not be taken for each other (the link's Error and Message).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarsen {

template <class... Args>
class Callback {
  public:
    using Function = void (*)(Args...);

    Callback() noexcept = default;

    Callback(Function function) noexcept  // NOLINT(google-explicit-constructor)
        : thunk_(function != nullptr ? &callFunction : nullptr) {
        target_.function = function;
    }

    // Any other callable, kept as a copy. A callback of this shape (a TaggedCallback too) is
    // copied as it is, not wrapped, so that the copy stays equal to it.
    template <class Callable, class Decayed = std::decay_t<Callable>,
              class = std::enable_if_t<!std::is_base_of_v<Callback, Decayed> &&
                                       !std::is_pointer_v<Decayed> &&
                                       std::is_invocable_v<Decayed&, Args...>>>
    Callback(Callable&& callable)  // NOLINT(google-explicit-constructor)
        : thunk_(&callStored<Decayed>),
          owned_(std::make_shared<Decayed>(std::forward<Callable>(callable))) {
        target_.object = owned_.get();
    }

    template <auto Member, class Host>
    static Callback bind(Host& host) noexcept {
        static_assert(std::is_invocable_v<decltype(Member), Host&, Args...>,
                      "the member must take the callback's arguments");
        Callback callback;
        callback.thunk_ = &callMember<Member, Host>;
        callback.target_.object = std::addressof(host);
        return callback;
    }

    explicit operator bool() const noexcept { return thunk_ != nullptr; }
    void operator()(Args... args) const { thunk_(*this, std::forward<Args>(args)...); }

    friend bool operator==(const Callback& a, const Callback& b) noexcept {
        if (a.thunk_ != b.thunk_) return false;
        if (a.thunk_ == &callFunction) return a.target_.function == b.target_.function;
        return a.target_.object == b.target_.object;
    }

  private:
    using Thunk = void (*)(const Callback&, Args...);

    static void callFunction(const Callback& self, Args... args) {
        self.target_.function(std::forward<Args>(args)...);
    }
    template <class Callable>
    static void callStored(const Callback& self, Args... args) {
        (*static_cast<Callable*>(const_cast<void*>(self.target_.object)))(
            std::forward<Args>(args)...);
    }
    template <auto Member, class Host>
    static void callMember(const Callback& self, Args... args) {
        (static_cast<Host*>(const_cast<void*>(self.target_.object))->*Member)(
            std::forward<Args>(args)...);
    }

    union Target {
        const void* object;
        Function function;
    };

    Thunk thunk_ = nullptr;
    Target target_{nullptr};
    std::shared_ptr<void> owned_;  // keeps a stored callable alive; shared by copies
};

template <class Tag, class... Args>
class TaggedCallback : public Callback<Args...> {
  public:
    using Callback<Args...>::Callback;

    template <auto Member, class Host>
    static TaggedCallback bind(Host& host) noexcept {
        TaggedCallback callback;
        static_cast<Callback<Args...>&>(callback) = Callback<Args...>::template bind<Member>(host);
        return callback;
    }
};

// Subscribers of one event. The list is replaced as a whole under its lock; raise() calls a
// snapshot without the lock, so a callback may subscribe or unsubscribe (from the next event on).
template <class... Args>
class Subscribers {
  public:
    using Entry = Callback<Args...>;

    void add(Entry entry) {
        if (!entry) return;
        std::lock_guard guard(lock_);
        auto next = std::make_shared<std::vector<Entry>>(list_ ? *list_ : std::vector<Entry>{});
        next->push_back(std::move(entry));
        list_ = std::move(next);
    }

    // Takes out the last entry equal to `entry`, if any.
    void remove(const Entry& entry) {
        std::lock_guard guard(lock_);
        if (!list_) return;
        auto last = std::find(list_->rbegin(), list_->rend(), entry);
        if (last == list_->rend()) return;
        auto next = std::make_shared<std::vector<Entry>>(*list_);
        next->erase(next->begin() + (std::distance(last, list_->rend()) - 1));
        list_ = std::move(next);
    }

    template <class... Values>
    void raise(Values&&... values) const {
        std::shared_ptr<const std::vector<Entry>> snapshot;
        {
            std::lock_guard guard(lock_);
            snapshot = list_;
        }
        if (!snapshot) return;
        for (const Entry& entry : *snapshot) entry(values...);
    }

  private:
    mutable std::mutex lock_;
    std::shared_ptr<const std::vector<Entry>> list_;
};

}  // namespace tarsen
