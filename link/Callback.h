// A subscriber's callback as a small value that compares, and a list of them that can be raised
// while other threads subscribe and unsubscribe, with scoped subscriptions (Subscription).
//
// Two callbacks are equal when they call the same thing on the same target: the same function
// pointer; the same member function on the same object (bind); or, for any other callable, the
// same stored copy (a callback equals its own copies and nothing else).
//
// TaggedCallback is a Callback of a type of its own, for two events of the same shape whose
// callbacks must not be taken for each other (the link's Error and Message).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "ads/SubscriberList.h"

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

// Subscribers of one event: the copy-on-write list of ads/SubscriberList.h. raise() calls a
// snapshot without the lock, so a callback may subscribe or unsubscribe (from the next event
// on); subscribe() gives a Subscription that unsubscribes when it goes.
template <class... Args>
class Subscribers : public ads::SubscriberList<Callback<Args...>> {
    using List = ads::SubscriberList<Callback<Args...>>;

  public:
    // An empty callback is not listed.
    void add(Callback<Args...> entry) {
        if (entry) List::add(std::move(entry));
    }
    // Takes out the last entry equal to `entry`, if any.
    void remove(const Callback<Args...>& entry) { this->removeLast(entry); }
    // An empty callback gives an empty subscription.
    [[nodiscard]] ads::Subscription subscribe(Callback<Args...> entry) {
        return entry ? List::subscribe(std::move(entry)) : ads::Subscription();
    }
};

using ads::Subscription;

}  // namespace tarsen
