// The budget of a supervised link as the PLC sees it: a call that reaches the PLC late (it waited
// in the client behind another call) still shares its window with the calls let through after
// it, and the operator's open or close ends a connection attempt's wait, never a request's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/detail/LineLife.h"
#include "link/detail/RequestPace.h"
#include "tests/support/Eventually.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The PLC's side of a paced client: when each request and each connection came. The call made
// after holdNext() stays in the client until release(), and reaches the PLC only then.
class ArrivalClient final : public ads::RouterClient {
  public:
    std::int32_t AdsPortOpen() override {
        arrive();
        return 30000;
    }
    std::int32_t AdsPortClose() override { return 0; }
    std::int32_t AdsGetLocalAddress(ads::AmsAddr*) override { return 0; }
    std::int32_t AdsSyncReadReq(const ads::AmsAddr*, std::uint32_t, std::uint32_t, std::uint32_t,
                                void*) override {
        arrive();
        return 0;
    }
    std::int32_t AdsSyncWriteReq(const ads::AmsAddr*, std::uint32_t, std::uint32_t, std::uint32_t,
                                 const void*) override {
        arrive();
        return 0;
    }
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr*, std::uint32_t, std::uint32_t,
                                     std::uint32_t, void*, std::uint32_t, const void*) override {
        arrive();
        return 0;
    }

    void holdNext() {
        std::lock_guard guard(lock_);
        holdNext_ = true;
    }
    bool holding() const {
        std::lock_guard guard(lock_);
        return holding_;
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            released_ = true;
        }
        wake_.notify_all();
    }
    std::vector<Clock::time_point> arrivals() const {
        std::lock_guard guard(lock_);
        return arrivals_;
    }
    // The most calls that came in any span of `window`.
    std::size_t mostIn(Clock::duration window) const {
        std::vector<Clock::time_point> times = arrivals();
        std::ranges::sort(times);
        std::size_t most = 0;
        for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
            while (times[last] - times[first] >= window) ++first;
            most = std::max(most, last - first + 1);
        }
        return most;
    }

  private:
    void arrive() {
        std::unique_lock lock(lock_);
        if (std::exchange(holdNext_, false)) {
            holding_ = true;
            wake_.wait(lock, [&] { return released_; });
        }
        arrivals_.push_back(Clock::now());
    }

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool holdNext_ = false;
    bool holding_ = false;
    bool released_ = false;
    std::vector<Clock::time_point> arrivals_;
};

enum class CallKind { Request, Connection };

struct Paced {
    explicit Paced(detail::RequestPace::Budget budget) : pace(budget), client(plc, life, pace) {}
    // One call of `kind`; its result (a connection: the port, 0 when given up).
    std::int32_t call(CallKind kind) {
        if (kind == CallKind::Connection) return client.AdsPortOpen();
        std::uint8_t value = 0;
        return client.AdsSyncReadReq(&addr, 0x4020, 0, 1, &value);
    }

    ArrivalClient plc;
    detail::LineLife life;
    detail::RequestPace pace;
    detail::PacedClient client;
    ads::AmsAddr addr{};
};

detail::RequestPace::Budget twoIn(std::chrono::milliseconds window) {
    return {.requests = 2, .requestWindow = window, .connections = 2, .connectionWindow = window};
}

// Budget: two calls in any 200 ms. The first call is let through and then held in the client; a
// second goes at once; two more follow, and the held one reaches the PLC only after the third has.
// Counted from when it was let through, the held call's slot would be free by then, and three
// calls would reach the PLC within 200 ms.
TEST(RequestPace, ACallCountsUntilItEndedNotFromWhenItWasLetThrough) {
    for (const CallKind kind : {CallKind::Request, CallKind::Connection}) {
        SCOPED_TRACE(kind == CallKind::Request ? "requests" : "connections");
        constexpr auto kWindow = 200ms;
        Paced t(twoIn(kWindow));
        t.plc.holdNext();
        std::thread held([&] { t.call(kind); });
        ASSERT_TRUE(eventually([&] { return t.plc.holding(); }));
        t.call(kind);
        std::thread after([&] {
            t.call(kind);
            t.call(kind);
        });
        const bool third = eventually([&] { return t.plc.arrivals().size() >= 2; });
        t.plc.release();
        held.join();
        after.join();
        ASSERT_TRUE(third);
        EXPECT_EQ(t.plc.arrivals().size(), 4U);
        EXPECT_LE(t.plc.mostIn(kWindow), 2U);
    }
}

// Budget: one request in any 300 ms, one connection in any 10 s, taken. While the next call
// waits for room the operator opens or closes again and again: a connection attempt gives up and
// connects nothing; a request waits on for its room, and reaches the PLC no sooner than a window
// after the first call ended.
TEST(RequestPace, AnInterruptEndsAConnectionsWaitButNotARequests) {
    constexpr auto kWindow = 300ms;
    for (const CallKind kind : {CallKind::Request, CallKind::Connection}) {
        SCOPED_TRACE(kind == CallKind::Request ? "a request" : "a connection attempt");
        Paced t(
            {.requests = 1, .requestWindow = kWindow, .connections = 1, .connectionWindow = 10s});
        t.call(kind);
        const Clock::time_point firstEnded = Clock::now();
        std::atomic<bool> returned{false};
        std::int32_t result = -1;
        std::thread waiting([&] {
            result = t.call(kind);
            returned = true;
        });
        while (!returned) {
            t.pace.interrupt();
            std::this_thread::sleep_for(5ms);
        }
        waiting.join();
        if (kind == CallKind::Connection) {
            EXPECT_EQ(result, 0) << "a connection attempt that was overtaken gives up";
            EXPECT_EQ(t.plc.arrivals().size(), 1U);
        } else {
            EXPECT_EQ(result, 0);
            ASSERT_EQ(t.plc.arrivals().size(), 2U);
            EXPECT_GE(t.plc.arrivals()[1] - firstEnded, kWindow);
        }
    }
}

}  // namespace
}  // namespace tarsen::test
