// A callback of the shape void(AdsWrapper& sender, const std::string& text), as a small
// value that can be compared, so that the subscription an add made can be found again
// by its remove.
//
// Two delegates are equal when they call the same thing on the same target:
//  - bind<&Host::member>(host): the same member function on the same object;
//  - a function pointer: the same function;
//  - any other callable (a lambda, a function object): the same stored copy, so a
//    delegate equals its own copies and nothing else.
// The tag makes ErrorDelegate and MessageDelegate distinct types of the same shape.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace tarsen {

class AdsWrapper;

namespace detail {

template <class Tag>
class Delegate {
  public:
    using Function = void (*)(AdsWrapper& sender, const std::string& errorString);

    Delegate() noexcept = default;

    // From a plain function.
    Delegate(Function function) noexcept  // NOLINT(google-explicit-constructor)
        : thunk_(function != nullptr ? &callFunction : nullptr) {
        target_.function = function;
    }

    // From any other callable of the right shape; the delegate keeps a copy of it.
    template <class Callable, class Decayed = std::decay_t<Callable>,
              class = std::enable_if_t<
                  !std::is_same_v<Decayed, Delegate> && !std::is_pointer_v<Decayed> &&
                  std::is_invocable_v<Decayed&, AdsWrapper&, const std::string&>>>
    Delegate(Callable&& callable)  // NOLINT(google-explicit-constructor)
        : thunk_(&callStored<Decayed>),
          owned_(std::make_shared<Decayed>(std::forward<Callable>(callable))) {
        target_.object = owned_.get();
    }

    // From an object and one of its member functions, compared on both.
    template <auto Member, class Host>
    static Delegate bind(Host& host) noexcept {
        static_assert(std::is_invocable_v<decltype(Member), Host&, AdsWrapper&, const std::string&>,
                      "the member must take (AdsWrapper&, const std::string&)");
        Delegate delegate;
        delegate.thunk_ = &callMember<Member, Host>;
        delegate.target_.object = std::addressof(host);
        return delegate;
    }

    explicit operator bool() const noexcept { return thunk_ != nullptr; }

    void operator()(AdsWrapper& sender, const std::string& errorString) const {
        thunk_(*this, sender, errorString);
    }

    friend bool operator==(const Delegate& a, const Delegate& b) noexcept {
        if (a.thunk_ != b.thunk_) return false;
        if (a.thunk_ == &callFunction) return a.target_.function == b.target_.function;
        return a.target_.object == b.target_.object;
    }

  private:
    using Thunk = void (*)(const Delegate&, AdsWrapper&, const std::string&);

    static void callFunction(const Delegate& self, AdsWrapper& sender, const std::string& text) {
        self.target_.function(sender, text);
    }

    template <class Callable>
    static void callStored(const Delegate& self, AdsWrapper& sender, const std::string& text) {
        (*static_cast<Callable*>(const_cast<void*>(self.target_.object)))(sender, text);
    }

    template <auto Member, class Host>
    static void callMember(const Delegate& self, AdsWrapper& sender, const std::string& text) {
        (static_cast<Host*>(const_cast<void*>(self.target_.object))->*Member)(sender, text);
    }

    union Target {
        const void* object;
        Function function;
    };

    Thunk thunk_ = nullptr;
    Target target_{nullptr};
    std::shared_ptr<void> owned_;  // keeps a stored callable alive; shared by copies
};

}  // namespace detail
}  // namespace tarsen
