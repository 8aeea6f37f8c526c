// The budget of everything a supervised link sends, counted together: the link's requests, the
// supervisor's own (state reads, the recovery's looks, the program check) and the stage watch's
// (its polls and its connection). At most `requests` in any `requestWindow` and at most
// `connections` connection attempts in any `connectionWindow`; a call beyond that waits until the
// window has room, so that nothing a PLC does (a program loaded every few milliseconds, faults
// that make the watch and the recovery overlap) makes the link storm. stop() ends every wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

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

    explicit RequestPace(Budget budget) : budget_(budget) {}

    // Before a request: waits while the window is full.
    void beforeRequest() { take(requests_, budget_.requests, budget_.requestWindow); }
    // Before a connection attempt: waits while the window is full. False when an interrupt() or
    // a stop() ended the wait: the attempt is not to be made.
    bool beforeConnection() {
        return take(connections_, budget_.connections, budget_.connectionWindow);
    }
    // A connection attempt that waits gives up (the operator's open or close overtook it).
    void interrupt();
    // From now on nothing waits, and a connection attempt that waits gives up.
    void stop();

  private:
    bool take(std::deque<Clock::time_point>& sent, unsigned limit,
              std::chrono::milliseconds window);

    const Budget budget_;
    std::mutex lock_;  // taken alone
    std::condition_variable stopped_;
    std::deque<Clock::time_point> requests_;
    std::deque<Clock::time_point> connections_;
    bool stopping_ = false;
    std::uint64_t interrupts_ = 0;
};

// A router client whose calls keep to a pace: forwarded as they are, each request and each port
// open after the pace allowed it.
class PacedClient final : public ForwardingClient {
  public:
    // `inner`, `life` and `pace` must outlive this object.
    PacedClient(ads::RouterClient& inner, LineLife& life, RequestPace& pace)
        : ForwardingClient(inner, life), pace_(pace) {}

    std::int32_t AdsPortOpen() override {
        if (!pace_.beforeConnection()) return 0;  // no port: given up
        return ForwardingClient::AdsPortOpen();
    }

  private:
    std::int32_t request(Request call) override {
        pace_.beforeRequest();
        return call();
    }

    RequestPace& pace_;
};

}  // namespace tarsen::detail
