// The supervisor's state as other threads read it, and its raising to the subscribers. Set and
// raised by the prober alone; read by any thread (state(), liveSample()). A state is raised only
// when it differs from the one raised before, with no lock held.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "link/Callback.h"

namespace tarsen::detail {

template <class State>
class StatePublisher {
  public:
    explicit StatePublisher(Subscribers<const State&>& subscribers) : subscribers_(subscribers) {}

    State current() const {
        std::lock_guard guard(lock_);
        return current_;
    }
    // The prober: the state it came to, raised when it is news. A subscriber's exception has
    // nobody to go to on the prober's thread: it is dropped.
    void publish(const State& state) {
        {
            std::lock_guard guard(lock_);
            current_ = state;
        }
        if (raised_ == state) return;
        raised_ = state;
        try {
            subscribers_.raise(state);
        } catch (...) {
        }
    }

  private:
    Subscribers<const State&>& subscribers_;
    mutable std::mutex lock_;  // guards current_, taken alone
    State current_;
    std::optional<State> raised_;  // the prober's own
};

}  // namespace tarsen::detail
