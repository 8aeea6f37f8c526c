// When the supervisor's next recovery attempt comes, and which number it has. A link lost again
// soon after a recovery opened it is the same outage: the attempts go on counting and the wait
// goes on growing to its cap; only a link that held for `resetAfter` (or the operator's open)
// starts again from the first wait. A PLC in STOP or config mode is only asked for its state, at
// the first wait; a program that Open cannot get past is tried again at the cap (or, told by
// the supervisor, once a new program is loaded).
#pragma once

#include <chrono>
#include <optional>

#include "link/detail/Loss.h"

namespace tarsen::detail {

class RecoveryPolicy {
  public:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        std::chrono::milliseconds first;
        std::chrono::milliseconds longest;
        std::chrono::milliseconds resetAfter;
    };
    struct Next {
        unsigned attempt = 0;
        std::chrono::milliseconds wait{0};
    };

    explicit RecoveryPolicy(Settings settings) : settings_(settings) {}

    // The operator opened: a new outage starts from the first wait.
    void operatorOpened() {
        attempts_ = 0;
        openedAt_.reset();
    }
    // An attempt opened the link again at `now`.
    void reopened(Clock::time_point now) { openedAt_ = now; }
    // `loss` was entered at `now`: the attempt that comes next. `ofAttempt` when it is what an
    // attempt came to, otherwise it ended an open link.
    Next afterLoss(const Loss& loss, bool ofAttempt, Clock::time_point now);

  private:
    const Settings settings_;
    unsigned attempts_ = 0;                      // of the outage that runs
    std::optional<Clock::time_point> openedAt_;  // by an attempt of that outage
};

// A program that Open cannot get past: a variable missing or of a type that does not fit.
bool isProgramFault(const Loss& loss);

}  // namespace tarsen::detail
