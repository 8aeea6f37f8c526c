// The budget of everything a supervised link sends, counted together: the link's requests, the
// supervisor's own (state reads, the recovery's looks, the program check) and the stage watch's
// (its polls and its connection). At most `requests` in any `requestWindow` and at most
// `connections` connection attempts in any `connectionWindow`, as the PLC sees them; a call beyond
// that waits until the window has room, so that nothing a PLC does (a program loaded every few
// milliseconds, faults that make the watch and the recovery overlap) makes the link storm.
//
// A call counts from the moment it is let through until a window after it ended: its frame may
// reach the PLC at any moment in between (after the call waited in the client behind another
// one, or for its thread to run again), so a window is only known to be past once it has passed
// since the call's end. Counting from the start alone let a call that reached the PLC late share
// one window at the PLC with those let through a window later.
//
// Only a connection attempt gives up its wait, on interrupt() (the operator's open or close,
// whose call it would hold); a request waits on for its room, which comes within the calls'
// time-outs and one window. stop() ends every wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "link/detail/ForwardingClient.h"

namespace tarsen::detail {

class RequestPace {
  public:
    using Clock = std::chrono::steady_clock;
    struct Budget {
        unsigned requests = 80;
        std::chrono::milliseconds requestWindow{1000};
        unsigned connections = 4;
        std::chrono::milliseconds connectionWindow{5000};
    };

  private:
    // The calls of one kind that still count: those running, and those that ended less than a
    // window ago. Never more than its limit.
    struct Window {
        struct Call {
            std::uint64_t id = 0;
            std::optional<Clock::time_point> ended;  // none while it runs
        };
        unsigned limit;
        std::chrono::milliseconds width;
        std::vector<Call> calls;
    };

  public:
    // A call let through; it ends when the pass goes. Held for the whole call. A pass given after
    // stop() counts nothing.
    class Pass {
      public:
        Pass() = default;
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&& other) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { end(); }

      private:
        friend class RequestPace;
        Pass(RequestPace& pace, Window& window, std::uint64_t id)
            : pace_(&pace), window_(&window), id_(id) {}
        void end() noexcept;

        RequestPace* pace_ = nullptr;
        Window* window_ = nullptr;
        std::uint64_t id_ = 0;
    };

    explicit RequestPace(Budget budget)
        : requests_{budget.requests, budget.requestWindow, {}},
          connections_{budget.connections, budget.connectionWindow, {}} {}

    // Before a request: waits while the window is full.
    [[nodiscard]] Pass beforeRequest() { return *take(requests_, false); }
    // Before a connection attempt: waits while the window is full. None when an interrupt() or
    // a stop() ended the wait: the attempt is not to be made.
    [[nodiscard]] std::optional<Pass> beforeConnection() { return take(connections_, true); }
    // A connection attempt that waits gives up (the operator's open or close overtook it).
    void interrupt();
    // From now on nothing waits, and a connection attempt that waits gives up.
    void stop();

  private:
    std::optional<Pass> take(Window& window, bool interruptible);
    void ended(Window& window, std::uint64_t id) noexcept;
    static void forgetPast(Window& window, Clock::time_point now);
    static std::optional<Clock::time_point> roomAt(const Window& window);

    std::mutex lock_;                  // taken alone
    std::condition_variable changed_;  // a call ended, an interrupt, the stop
    Window requests_;
    Window connections_;
    bool stopping_ = false;
    std::uint64_t interrupts_ = 0;
    std::uint64_t calls_ = 0;
};

// A router client whose calls keep to a pace: forwarded as they are, each request and each port
// open after the pace allowed it, and counted until it returned.
class PacedClient final : public ForwardingClient {
  public:
    // `inner`, `life` and `pace` must outlive this object.
    PacedClient(ads::RouterClient& inner, LineLife& life, RequestPace& pace)
        : ForwardingClient(inner, life), pace_(pace) {}

    std::int32_t AdsPortOpen() override {
        const std::optional<RequestPace::Pass> pass = pace_.beforeConnection();
        if (!pass) return 0;  // no port: given up
        return ForwardingClient::AdsPortOpen();
    }

  private:
    std::int32_t request(Request call) override {
        const RequestPace::Pass pass = pace_.beforeRequest();
        return call();
    }

    RequestPace& pace_;
};

}  // namespace tarsen::detail
