// What the threads around a supervised link notice, posted to the supervisor's prober, which is
// the one thread that changes the supervisor's state. The caller's open() and close(), the link's
// requests on any thread, the client's delivering thread (a lost connection, a new symbol
// version), the stage watch (a silence, a value that does not fit, a stale handle), the state
// reader and the recovery's worker post here; the prober takes the events in the order they came
// and never waits in a request, so that an operator's close is taken at once, and an attempt
// works on a copy of its cause that nobody rewrites behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/detail/Loss.h"

namespace tarsen::detail {

// What an Open came to, for the prober to enter: a loss, or the program's version and what its
// check found when it got every handle.
struct OpenResult {
    std::optional<Loss> loss;
    std::optional<std::uint8_t> version;
    std::optional<std::vector<std::string>> program;  // a check ran: what did not fit
    bool restart = false;  // the version differs from the one at the last open
    // The target variable's check, when one ran: its sentence, empty when it fits.
    std::optional<std::string> targetUnfit;
};

// What a recovery attempt came to, on the thread that ran it: still lost (`loss`), or open again,
// with an Open (`opened`) or with the connection found to hold through a silence.
struct AttemptResult {
    std::optional<Loss> loss;
    std::optional<OpenResult> opened;
    std::optional<std::chrono::steady_clock::time_point> openBegan;  // its Open began then
    std::uint64_t generation = 0;                                    // of that Open
    bool lifeTried = false;  // it acted on a sign of life: the next one backs off
};

struct SupervisorEvent {
    using Clock = std::chrono::steady_clock;
    enum class Kind {
        OperatorOpen,    // open() begins: the link is opening
        OperatorOpened,  // open()'s Open ended: `loss` when it did not open the link
        OperatorClose,   // close() begins
        OperatorClosed,  // close()'s Dispose ended
        Loss,            // a request's code, the connection's end: `loss`
        Silence,         // the stage watch heard nothing for its limit: `loss`
        NewProgram,      // the symbol version went from `before` to `now`
        Misfit,          // a value that does not fit its variable: `sentence`
        StateRead,       // the state reader's answer: `read`
        Found,           // an attempt found what the loss is: `loss` names it better
        RecoveryText,    // an Error text of the recovery's Close: `sentence`
        AttemptDone,     // a recovery attempt ended: `attempt`
    };
    // Where a loss was seen: some only count when seen on the link's own connection.
    enum class Source { Link, Watch };
    struct Read {
        std::uint64_t ticket = 0;
        Clock::time_point sentAt;
        std::int32_t status = 0;
        std::uint16_t adsState = 0;
        std::int32_t handleStatus = 0;        // the read by one of the link's handles, when asked
        std::optional<std::uint8_t> version;  // after a stale handle, the symbol version read
    };

    Kind kind = Kind::Loss;
    Clock::time_point at = Clock::now();
    std::uint64_t epoch = 0;  // the operator's open() or close() it belongs to
    std::optional<Loss> loss;
    Source source = Source::Link;
    std::uint8_t before = 0;
    std::uint8_t now = 0;
    std::string sentence;
    Read read;
    OpenResult opened;  // OperatorOpened
    AttemptResult attempt;
    bool release = false;  // OperatorClose: the link is to be released (not stopped yet)
};

class SupervisorEvents {
  public:
    using Clock = std::chrono::steady_clock;

    // Posts `event`; its number, for awaitApplied().
    std::uint64_t post(SupervisorEvent event);
    // The prober: waits until an event came, `until` passed or the queue was closed, then takes
    // all that came.
    std::vector<SupervisorEvent> take(Clock::time_point until);
    std::vector<SupervisorEvent> takeNow() { return take(Clock::time_point::min()); }
    // Whether an event that `fits` waits to be taken (the prober, between two requests).
    bool waiting(const std::function<bool(const SupervisorEvent&)>& fits) const;
    // The prober applied every event it took and raised the state they came to.
    void applied();
    // Waits until the event `number` was applied or the queue was closed.
    void awaitApplied(std::uint64_t number);
    // Wakes every wait for good: the prober has ended.
    void close();
    bool closed() const;

  private:
    mutable std::mutex lock_;  // taken alone
    std::condition_variable posted_;
    std::condition_variable appliedSignal_;
    std::deque<SupervisorEvent> queue_;
    std::uint64_t postedCount_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t applied_ = 0;
    bool closed_ = false;
};

}  // namespace tarsen::detail
