// The supervisor against a PLC that goes and comes back: what it reports, when it tries again,
// and that the operator's close and a stop end it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkSupervisor.h"
#include "tests/support/FakePlc.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr auto kPatience = 5s;  // catches a hang, not a slow machine
const std::string kOpenText = "Open the communication port for the SPS (Runtime system 1).";
const std::string kCloseText = "Release the handles of the SPS variables.";

// A link that notes its texts under a lock (the recovery raises them on another thread) and
// leaves out the pause, so that a recovery takes no seconds.
class NotingLink : public AdsWrapper {
  public:
    explicit NotingLink(ads::RouterClient& router) : AdsWrapper(router) {
        add_Error([this](AdsWrapper&, const std::string& text) { note("error: " + text); });
        add_Message([this](AdsWrapper&, const std::string& text) { note(text); });
    }
    ~NotingLink() override {
        try {
            Dispose();
        } catch (...) {
        }
    }
    std::vector<std::string> texts() const {
        std::lock_guard guard(lock_);
        return texts_;
    }
    std::size_t count(const std::string& text) const {
        const auto all = texts();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }

  protected:
    void OnMessage(const std::string& text) override { raise_Message(*this, text); }

  private:
    void note(const std::string& text) {
        std::lock_guard guard(lock_);
        texts_.push_back(text);
    }
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
};

// Short waits, so that a test sees several attempts in a moment.
SupervisorOptions quick(bool recover = false) {
    SupervisorOptions options;
    options.recover = recover;
    options.watchInterval = 20ms;
    options.firstRetry = 20ms;
    options.maxRetry = 80ms;
    return options;
}

struct Seen {
    LinkState state;
    Clock::time_point at;
};

struct Supervised {
    FakePlc plc;
    FakePlcClient client{plc};
    FakePlcClient watchClient{plc};  // a watch's own port (SupervisorOptions::Watch::Own)
    NotingLink* link = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> states;
    LinkSupervisor supervisor;

    explicit Supervised(SupervisorOptions options = quick())
        : supervisor(
              client,
              [this](ads::RouterClient& router) {
                  auto made = std::make_unique<NotingLink>(router);
                  link = made.get();
                  return made;
              },
              withWatchClient(options)) {
        plc.timeout = 100ms;
        plc.sendCycles();
        supervisor.subscribe([this](const LinkState& state) {
            {
                std::lock_guard guard(lock);
                states.push_back({state, Clock::now()});
            }
            changed.notify_all();
        });
    }
    ~Supervised() {
        plc.endCycles();  // before the watch and its sinks go
        supervisor.stop();
    }
    Supervised(const Supervised&) = delete;
    Supervised& operator=(const Supervised&) = delete;

    bool waitFor(const std::function<bool(const LinkState&)>& fits) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kPatience,
                                [&] { return !states.empty() && fits(states.back().state); });
    }
    SupervisorOptions withWatchClient(SupervisorOptions options) {
        if (options.watch == SupervisorOptions::Watch::Own) options.watchRouter = &watchClient;
        return options;
    }
    bool waitForNotifications(std::size_t count) {
        const auto deadline = Clock::now() + kPatience;
        while (plc.liveNotifications() != count && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return plc.liveNotifications() == count;
    }
    bool waitForWatchedX(float x) {
        const auto deadline = Clock::now() + kPatience;
        const auto seen = [&] {
            const auto last = supervisor.watch()->last();
            return last && last->positionKnown() && last->x == x;
        };
        while (!seen() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return seen();
    }
    bool waitForPhase(LinkPhase phase) {
        return waitFor([&](const LinkState& s) { return s.phase == phase; });
    }
    std::vector<Seen> seen() {
        std::lock_guard guard(lock);
        return states;
    }
    std::size_t timesIn(LinkPhase phase) {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(std::count_if(
            states.begin(), states.end(), [&](const Seen& s) { return s.state.phase == phase; }));
    }
};

TEST(LinkSupervisor, OpenReportsOpeningThenOpenAndAtRestOnlyTheAdsStateIsRead) {
    Supervised t;
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    ASSERT_TRUE(t.supervisor.open());
    const auto states = t.seen();
    ASSERT_GE(states.size(), 2U);
    EXPECT_EQ(states[0].state.phase, LinkPhase::Opening);
    EXPECT_EQ(states[1].state.phase, LinkPhase::Open);
    EXPECT_EQ(t.link->count(kOpenText), 1U);

    const auto deadline = Clock::now() + kPatience;
    while (t.plc.readStates() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(t.plc.readStates(), 4U) << "the state is read while at rest";
    EXPECT_EQ(t.plc.handleRequests(), 11U) << "nothing else is asked";
    EXPECT_EQ(t.plc.reads(), 0U);
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Open);
}

TEST(LinkSupervisor, ALostConnectionIsRetriedWithBackOffUntilThePlcComesBack) {
    Supervised t(quick(true));
    ASSERT_TRUE(t.supervisor.open());
    t.plc.refuseConnections(true);
    t.client.loseConnection();

    ASSERT_TRUE(t.waitFor([](const LinkState& s) { return s.attempt >= 4; }));
    t.plc.refuseConnections(false);
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Open));

    const auto states = t.seen();
    const auto firstLost = std::find_if(states.begin(), states.end(), [](const Seen& s) {
        return s.state.phase == LinkPhase::Lost;
    });
    ASSERT_NE(firstLost, states.end());
    EXPECT_THAT(firstLost->state.reason, HasSubstr("1862"));
    EXPECT_EQ(firstLost->state.status, 1862);
    // Each attempt starts no earlier than announced, and the waits double up to the most.
    const std::chrono::milliseconds waits[] = {20ms, 40ms, 80ms, 80ms};
    Clock::time_point attemptEnded = firstLost->at;
    unsigned expected = 1;
    for (auto it = firstLost; it != states.end(); ++it) {
        const LinkState& s = it->state;
        if (s.phase == LinkPhase::Lost && expected <= 4) {
            ASSERT_EQ(s.attempt, expected);
            ASSERT_TRUE(s.nextAttempt.has_value());
            EXPECT_GE(*s.nextAttempt - attemptEnded, waits[expected - 1] - 10ms) << expected;
        }
        if (s.phase == LinkPhase::Opening) {
            EXPECT_EQ(s.attempt, expected);
            ++expected;
        }
        if (s.phase == LinkPhase::Lost) attemptEnded = it->at;
    }
    EXPECT_EQ(states.back().state.phase, LinkPhase::Open);
    EXPECT_TRUE(states.back().state.reason.empty());
    EXPECT_GE(t.link->count(kOpenText), 5U) << "each attempt ran Open, with its texts";
    EXPECT_GE(t.link->count(kCloseText), 4U) << "and Close before it";
    EXPECT_EQ(t.plc.liveHandles(), 11U);
}

TEST(LinkSupervisor, TheHostsCommandsGoOnWhileTheConnectionGoesAndComesBack) {
    Supervised t(quick(true));
    ASSERT_TRUE(t.supervisor.open());
    std::atomic<bool> done{false};
    std::thread host([&] {
        while (!done) {
            t.link->SavePos1();
            t.link->ButtonUp();
        }
    });
    for (std::size_t round = 1; round <= 5; ++round) {
        t.client.loseConnection();  // told on this thread, while the host's run on theirs
        std::unique_lock guard(t.lock);
        ASSERT_TRUE(t.changed.wait_for(guard, kPatience,
                                       [&] {
                                           return std::count_if(t.states.begin(), t.states.end(),
                                                                [](const Seen& s) {
                                                                    return s.state.phase ==
                                                                           LinkPhase::Open;
                                                                }) > static_cast<long>(round) &&
                                                  t.states.back().state.phase == LinkPhase::Open;
                                       }))
            << "round " << round;
    }
    done = true;
    host.join();
    EXPECT_EQ(t.timesIn(LinkPhase::Lost), 5U);
    EXPECT_EQ(t.plc.liveHandles(), 11U);
}

TEST(LinkSupervisor, ASilentLineIsNoticedByTheStateReadAndStaysLostWithoutRecovery) {
    Supervised t;
    ASSERT_TRUE(t.supervisor.open());
    t.plc.setSilent(true);
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Lost));
    const LinkState lost = t.supervisor.state();
    EXPECT_EQ(lost.status, 1861);
    EXPECT_THAT(lost.reason, HasSubstr("did not answer"));
    EXPECT_EQ(lost.attempt, 0U);
    EXPECT_FALSE(lost.nextAttempt.has_value());

    // A command on the dead line fails at once with the code, not after a time-out per request.
    const auto before = Clock::now();
    t.link->SavePos1();
    EXPECT_LT(Clock::now() - before, t.plc.timeout);
    EXPECT_THAT(t.link->texts().back(), HasSubstr("ErrorID 1861"));
    t.plc.setSilent(false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Lost) << "no recovery was asked for";
    EXPECT_EQ(t.link->count(kOpenText), 1U);
}

TEST(LinkSupervisor, APlcInStopIsLostUntilItRunsAgain) {
    Supervised t(quick(true));
    ASSERT_TRUE(t.supervisor.open());
    t.plc.setAdsState(ads::adsstate::Stop);
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Lost));
    EXPECT_EQ(t.supervisor.state().reason, "the PLC is in STOP (ADS state 6)");
    ASSERT_TRUE(t.waitFor([](const LinkState& s) { return s.attempt >= 3; }));
    EXPECT_EQ(t.link->count(kOpenText), 1U) << "a stopped PLC is only asked for its state";

    t.plc.setAdsState(ads::adsstate::Config);
    ASSERT_TRUE(t.waitFor([](const LinkState& s) {
        return s.phase == LinkPhase::Lost && s.reason == "the PLC is in config mode (ADS state 15)";
    }));
    t.plc.setAdsState(ads::adsstate::Run);
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Open));
    EXPECT_EQ(t.link->count(kOpenText), 2U) << "handles made anew once it runs";
}

TEST(LinkSupervisor, StaleHandlesFromACommandAreMadeAnew) {
    SupervisorOptions options = quick(true);
    options.watch = SupervisorOptions::Watch::Shared;
    Supervised t(options);
    ASSERT_TRUE(t.supervisor.open());
    const auto watchReady = [&] { return t.plc.liveNotifications() == 7U + 1U; };
    const auto deadline = Clock::now() + kPatience;
    while (!watchReady() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(watchReady());

    t.plc.restartProgram();
    t.link->ButtonUp();
    EXPECT_THAT(t.link->texts().back(), HasSubstr("ErrorID 1809"));
    ASSERT_TRUE(t.waitFor([](const LinkState& s) { return s.status == 1809; }));
    EXPECT_THAT(t.supervisor.state().reason, HasSubstr("handles are stale"));
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Open));
    while (!watchReady() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(watchReady()) << "the watch made its notifications anew";
    EXPECT_EQ(t.plc.liveHandles(), 11U + 7U) << "the stale ones were released";

    const std::size_t textsBefore = t.link->texts().size();
    t.link->ButtonUp();
    EXPECT_EQ(t.link->texts().size(), textsBefore) << "the new handles work";

    t.supervisor.close();
    EXPECT_EQ(t.plc.liveNotifications(), 0U) << "the watch went before the link closed";
    EXPECT_EQ(t.plc.liveHandles(), 0U);
}

TEST(LinkSupervisor, AWatchOnAClientOfItsOwnIsMadeAnewAfterARecoveryAndEndsWithClose) {
    // Two clients of one PLC, as two ports on one router: the link's and the watch's.
    struct Own {
        FakePlc plc;
        FakePlcClient link{plc};
        FakePlcClient watch{plc};
    };
    auto own = std::make_unique<Own>();
    own->plc.sendCycles();
    SupervisorOptions options = quick(true);
    options.watch = SupervisorOptions::Watch::Own;
    options.watchRouter = &own->watch;
    NotingLink* link = nullptr;
    LinkSupervisor supervisor(
        own->link,
        [&](ads::RouterClient& router) {
            auto made = std::make_unique<NotingLink>(router);
            link = made.get();
            return made;
        },
        options);
    const auto waitUntil = [](const std::function<bool()>& done) {
        const auto deadline = Clock::now() + kPatience;
        while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return done();
    };
    ASSERT_TRUE(supervisor.open());
    ASSERT_TRUE(waitUntil([&] { return own->plc.liveNotifications() == 7U + 1U; }));

    own->plc.restartProgram();
    link->ButtonDown();
    // The watch may meet the stale handles on its own before the recovery remakes it, so it can
    // ask for its handles more than twice; what must hold is that both sets were made anew and
    // that no stale or extra handle is left.
    ASSERT_TRUE(waitUntil([&] { return own->plc.handleRequests() >= 2U * (11U + 7U); }))
        << "the link's handles and the watch's made anew";
    ASSERT_TRUE(waitUntil([&] {
        return supervisor.state().phase == LinkPhase::Open &&
               own->plc.liveNotifications() == 7U + 1U && own->plc.liveHandles() == 11U + 7U;
    })) << "open again with one set of handles and notifications each";

    supervisor.close();
    EXPECT_EQ(own->plc.liveHandles(), 0U);
    EXPECT_EQ(own->plc.liveNotifications(), 0U);
    supervisor.stop();
}

TEST(LinkSupervisor, AnOperatorsCloseStaysClosed) {
    Supervised t(quick(true));
    ASSERT_TRUE(t.supervisor.open());
    t.supervisor.close();
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    t.client.loseConnection();
    t.plc.setAdsState(ads::adsstate::Stop);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    EXPECT_EQ(t.link->count(kOpenText), 1U);

    // Also when it comes while the recovery waits for its next attempt.
    SupervisorOptions slow = quick(true);
    slow.firstRetry = slow.maxRetry = 10s;
    Supervised u(slow);
    ASSERT_TRUE(u.supervisor.open());
    u.client.loseConnection();
    ASSERT_TRUE(u.waitForPhase(LinkPhase::Lost));
    u.supervisor.close();
    EXPECT_EQ(u.supervisor.state().phase, LinkPhase::Closed);
    EXPECT_EQ(u.link->count(kOpenText), 1U);
}

TEST(LinkSupervisor, AnOpenThatFailsStartsTheWatchAndIsTriedAgain) {
    Supervised t(quick(true));
    t.plc.refuseConnections(true);
    EXPECT_FALSE(t.supervisor.open());
    const LinkState lost = t.supervisor.state();
    EXPECT_EQ(lost.phase, LinkPhase::Lost);
    EXPECT_EQ(lost.status, 1864);
    EXPECT_EQ(lost.attempt, 1U);
    t.plc.refuseConnections(false);
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Open));

    Supervised off;  // without recovery the failure is reported all the same
    off.plc.refuseConnections(true);
    EXPECT_FALSE(off.supervisor.open());
    EXPECT_EQ(off.supervisor.state().phase, LinkPhase::Lost);
    EXPECT_EQ(off.supervisor.state().attempt, 0U);
}

TEST(LinkSupervisor, StopReturnsPromptlyDuringBackOffAndDuringAStalledOpen) {
    SupervisorOptions slow = quick(true);
    slow.firstRetry = slow.maxRetry = 30s;
    {
        Supervised t(slow);
        ASSERT_TRUE(t.supervisor.open());
        t.client.loseConnection();
        ASSERT_TRUE(t.waitForPhase(LinkPhase::Lost));
        const auto before = Clock::now();
        t.supervisor.stop();
        EXPECT_LT(Clock::now() - before, 2s) << "the back-off of 30 s was not waited out";
    }
    // A PLC that takes the connection and then answers nothing: each request of the recovery's
    // Open would wait a second.
    Supervised t(quick(true));
    t.plc.timeout = 1s;
    ASSERT_TRUE(t.supervisor.open());
    t.client.loseConnection();
    t.plc.setSilent(true);
    ASSERT_TRUE(t.waitFor([](const LinkState& s) { return s.phase == LinkPhase::Opening; }));
    const auto before = Clock::now();
    t.supervisor.stop();
    EXPECT_LT(Clock::now() - before, 3s) << "one request's time-out, not one per request";
}

// At rest only the heartbeat of the stage watch comes: its silence is what shows a program
// restarted without a word (the ADS state stays RUN) and a pulled cable before the state read's
// time-out, on either kind of watch, with the tools' own figures.
struct WatchedAtRest {
    const char* name;
    SupervisorOptions::Watch watch;
};
void PrintTo(const WatchedAtRest& row, std::ostream* os) {
    *os << row.name;
}
class LinkSupervisorAtRest : public ::testing::TestWithParam<WatchedAtRest> {};

SupervisorOptions atRest(const WatchedAtRest& row) {
    SupervisorOptions options = quick(true);
    options.watchInterval = 1s;
    options.watch = row.watch;
    return options;  // the watch's heartbeat and silence limit as shipped: 1 s, 2.5 s
}

TEST_P(LinkSupervisorAtRest, ARuntimeRestartedAtRestIsNoticedAndRecovered) {
    Supervised t(atRest(GetParam()));
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(t.waitForNotifications(8U));
    std::this_thread::sleep_for(3s);  // longer than the limit: the heartbeat keeps the link open
    ASSERT_EQ(t.supervisor.state().phase, LinkPhase::Open);

    const auto restarted = Clock::now();
    t.plc.restartProgram();
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Lost));
    EXPECT_LE(Clock::now() - restarted, 3500ms);
    EXPECT_EQ(t.supervisor.state().status, 1861);
    EXPECT_THAT(t.supervisor.state().reason, HasSubstr("the PLC sent nothing for 2.5 s"));
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Open));
    ASSERT_TRUE(t.waitForNotifications(8U)) << "the watch's notifications made anew";
    const std::size_t textsBefore = t.link->texts().size();
    t.link->ButtonUp();
    EXPECT_EQ(t.link->texts().size(), textsBefore) << "the link's new handles work";
    t.plc.setReal("GVL_VISU.grPosPin1X", 21.0F);
    EXPECT_TRUE(t.waitForWatchedX(21.0F));
}

TEST_P(LinkSupervisorAtRest, ASilentLineIsLostWithinTheLimitWhateverTheReplyTimeOut) {
    Supervised t(atRest(GetParam()));
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(t.waitForNotifications(8U));
    t.plc.timeout = 10s;
    const auto pulled = Clock::now();
    t.plc.setSilent(true);
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Lost));
    EXPECT_LE(Clock::now() - pulled, 3500ms) << "not the state read's time-out of 10 s";
    EXPECT_EQ(t.supervisor.state().status, 1861);
    t.plc.setSilent(false);  // the requests that wait end, and the recovery brings it back
    ASSERT_TRUE(t.waitForPhase(LinkPhase::Open));
}

INSTANTIATE_TEST_SUITE_P(Watch, LinkSupervisorAtRest,
                         ::testing::Values(WatchedAtRest{"Shared",
                                                         SupervisorOptions::Watch::Shared},
                                           WatchedAtRest{"Own", SupervisorOptions::Watch::Own}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarsen::test
