// The supervisor against a PLC that goes and comes back: what it reports, when it tries again,
// and that the operator's close and a stop end it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkSupervisor.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakePlc.h"
#include "tests/support/FakeSupervised.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/ScriptedRouter.h"
#include "tests/support/Supervised.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kPatience = 5s;  // catches a hang, not a slow machine
const std::string kOpenText = "Open the communication port for the SPS (Runtime system 1).";
const std::string kCloseText = "Release the handles of the SPS variables.";
// In the PLC while open with a stage watch: the watch's seven on change and its heartbeat, and
// the supervisor's one on the program's symbol version.
constexpr std::size_t kNotifications = 7 + 1 + 1;

using Rig = FakeSupervised;

TEST(LinkSupervisor, OpenReportsOpeningThenOpenAndAtRestTheStateAndOneHandleAreRead) {
    Rig t;
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    ASSERT_TRUE(t.supervisor.open());
    const auto states = t.states.since(0);
    ASSERT_GE(states.size(), 2U);
    EXPECT_EQ(states[0].phase, LinkPhase::Opening);
    EXPECT_EQ(states[1].phase, LinkPhase::Open);
    EXPECT_EQ(t.link->count(kOpenText), 1U);

    EXPECT_TRUE(eventually([&] { return t.plc.readStates() >= 4; }, kPatience))
        << "the state is read while at rest";
    EXPECT_EQ(t.plc.handleRequests(), test::kHandles) << "nothing else is asked";
    // Beside each state read, one read by the link's first handle, which a restart makes stale.
    EXPECT_GE(t.plc.reads(), 1U);
    EXPECT_LE(t.plc.reads(), t.plc.readStates());
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Open);
}

// A runtime restarted at rest still says RUN, and without a stage watch no heartbeat stops: the
// read at rest by one of the link's handles finds them stale before any command of the host
// meets them, and the link is opened again.
TEST(LinkSupervisor, ARuntimeRestartedAtRestIsFoundBeforeACommandMeetsItsHandles) {
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    const std::size_t from = t.states.size();
    t.plc.restartProgram();
    const auto lost = t.waitForPhase(from, LinkPhase::Lost, kPatience);
    ASSERT_TRUE(lost) << "a restart at rest is found with no command sent";
    EXPECT_EQ(lost->status, 1809);
    EXPECT_THAT(lost->reason, HasSubstr("its handles are stale"));
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    EXPECT_TRUE(t.supervisor.state().plcRestarted);
    const std::size_t textsBefore = t.link->texts().size();
    t.link->ButtonUp();
    EXPECT_EQ(t.link->texts().size(), textsBefore) << "the command meets the new handles";
}

TEST(LinkSupervisor, ALostConnectionIsRetriedUntilThePlcComesBack) {
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    t.plc.refuseConnections(true);
    t.client.loseConnection();

    ASSERT_TRUE(t.waitForLatest([](const LinkState& s) { return s.attempt >= 4; }));
    t.plc.refuseConnections(false);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));

    const auto states = t.states.since(0);
    const auto firstLost = std::find_if(states.begin(), states.end(), [](const LinkState& s) {
        return s.phase == LinkPhase::Lost;
    });
    ASSERT_NE(firstLost, states.end());
    EXPECT_THAT(firstLost->reason, HasSubstr("1862"));
    EXPECT_EQ(firstLost->status, 1862);
    // Each loss announces the attempt that comes next, and the attempt runs under that number.
    unsigned expected = 1;
    for (auto it = firstLost; it != states.end(); ++it) {
        if (it->phase == LinkPhase::Lost && expected <= 4) {
            ASSERT_EQ(it->attempt, expected);
            EXPECT_TRUE(it->nextAttempt.has_value());
        }
        // An attempt that runs may be raised again with its Close's texts (recoveryTexts).
        const bool sameAttempt = it != firstLost && std::prev(it)->phase == LinkPhase::Opening;
        if (it->phase == LinkPhase::Opening && !sameAttempt) {
            EXPECT_EQ(it->attempt, expected);
            ++expected;
        }
    }
    EXPECT_EQ(states.back().phase, LinkPhase::Open);
    EXPECT_TRUE(states.back().reason.empty());
    // An attempt first tries to reach the PLC's router; while it takes no connection, that is all
    // the attempt does: the reason is what it saw then, and no Open runs for nothing.
    const auto refused = std::find_if(
        firstLost + 1, states.end(), [](const LinkState& s) { return s.phase == LinkPhase::Lost; });
    ASSERT_NE(refused, states.end());
    EXPECT_EQ(refused->reason, "no connection to the PLC's router could be made (ErrorID 1864)");
    EXPECT_EQ(t.link->count(kOpenText), 2U) << "the operator's Open and the one that worked";
    EXPECT_EQ(t.link->count(kCloseText), 1U);
    EXPECT_EQ(t.plc.liveHandles(), test::kHandles);
}

// The waits between attempts double from the first and stop at the cap, as 0.5, 1, 2, 4, 5, 5 s
// do with the options as shipped (a cap that is no doubling of the first wait).
TEST(LinkSupervisor, TheBackOffDoublesFromTheFirstWaitAndStopsAtItsCap) {
    SupervisorOptions options = quickSupervision(true);
    options.firstRetry = 20ms;
    options.maxRetry = 100ms;
    const std::chrono::milliseconds waits[] = {20ms, 40ms, 80ms, 100ms, 100ms, 100ms, 100ms};
    Rig t(options);
    ASSERT_TRUE(t.supervisor.open());
    t.plc.refuseConnections(true);  // every attempt fails
    const auto lostAt = Clock::now();
    t.client.loseConnection();
    ASSERT_TRUE(t.waitForLatest([](const LinkState& s) { return s.attempt > 7; }));

    // An attempt's wait is set when the loss before it is entered: after the attempt before it
    // started (no earlier than announced), and before the loss is raised.
    auto previous = lostAt;
    unsigned attempt = 1;
    for (const auto& [state, raisedAt] : t.states.entries()) {
        if (state.phase != LinkPhase::Lost || attempt > std::size(waits)) continue;
        SCOPED_TRACE(attempt);
        ASSERT_EQ(state.attempt, attempt);
        ASSERT_TRUE(state.nextAttempt.has_value());
        const auto wait = waits[attempt - 1];
        EXPECT_GE(*state.nextAttempt - previous, wait) << "a wait shorter than its turn";
        EXPECT_LE(*state.nextAttempt - raisedAt, wait) << "a wait longer than its turn";
        previous = *state.nextAttempt;
        ++attempt;
    }
    EXPECT_GT(attempt, std::size(waits));
}

TEST(LinkSupervisor, TheHostsCommandsGoOnWhileTheConnectionGoesAndComesBack) {
    Rig t(quickSupervision(true));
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
        ASSERT_TRUE(eventually(
            [&] {
                return t.timesIn(LinkPhase::Open) > round &&
                       t.supervisor.state().phase == LinkPhase::Open;
            },
            kPatience))
            << "round " << round;
    }
    done = true;
    host.join();
    EXPECT_EQ(t.timesIn(LinkPhase::Lost), 5U);
    EXPECT_EQ(t.plc.liveHandles(), test::kHandles);
}

TEST(LinkSupervisor, ASilentLineIsNoticedByTheStateReadAndStaysLostWithoutRecovery) {
    Rig t;
    ASSERT_TRUE(t.supervisor.open());
    t.plc.setSilent(true);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Lost));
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

// After a failure on our side of the link the link's next requests fail at once with its code,
// without reaching the client; a refusal by the PLC, or a reply that did not fit, leaves the line
// to the next request.
TEST(LinkSupervisor, AfterAFailureOnOurSideTheLinksRequestsFailAtOnce) {
    struct Case {
        std::int32_t status;
        bool failsFast;
    };
    for (const Case c : {Case{1861, true}, Case{1862, true}, Case{1864, true}, Case{1808, false},
                         Case{1876, false}}) {
        SCOPED_TRACE(c.status);
        ScriptedRouter router;  // no ReadState: the link is supervised by its requests' codes
        Supervised t(router, quickSupervision());
        ASSERT_TRUE(t.supervisor.open());
        bool failNext = true;
        router.answer = [&](const Call& call) -> Answer {
            if (call.kind == CallKind::Write && std::exchange(failNext, false))
                return {c.status, {}};
            return router.byDefault(call);
        };
        const std::size_t before = router.calls.size();
        t.link->ButtonUp();  // the target's write fails: no flag write follows
        t.link->SavePos1();  // two reads and a write
        const std::size_t reached = router.calls.size() - before;
        const std::vector<std::string> texts = t.link->texts();
        if (c.failsFast) {
            EXPECT_EQ(reached, 1U) << "only the request that failed reached the client";
            ASSERT_GE(texts.size(), 3U);
            for (std::size_t i = texts.size() - 3; i < texts.size(); ++i)
                EXPECT_THAT(texts[i], EndsWith("ErrorID " + std::to_string(c.status)));
            EXPECT_TRUE(t.waitForPhase(0, LinkPhase::Lost, kPatience));
            EXPECT_EQ(t.supervisor.state().status, c.status);
        } else {
            EXPECT_EQ(reached, 4U) << "every request went to the client";
            EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Open);
        }
    }
}

TEST(LinkSupervisor, APlcInStopIsLostUntilItRunsAgain) {
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    t.plc.setAdsState(ads::adsstate::Stop);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Lost));
    EXPECT_EQ(t.supervisor.state().reason, "the PLC is in STOP (ADS state 6)");
    ASSERT_TRUE(t.waitForLatest([](const LinkState& s) { return s.attempt >= 3; }));
    EXPECT_EQ(t.link->count(kOpenText), 1U) << "a stopped PLC is only asked for its state";

    t.plc.setAdsState(ads::adsstate::Config);
    ASSERT_TRUE(t.waitForLatest([](const LinkState& s) {
        return s.phase == LinkPhase::Lost &&
               s.reason == "the PLC system is in config mode (ADS state 15)";
    }));
    t.plc.setAdsState(ads::adsstate::Run);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    EXPECT_EQ(t.link->count(kOpenText), 2U) << "handles made anew once it runs";
}

// Config mode as a PLC system tells it: its router closes the connection, and then the runtime's
// port is not found (6) while the system service says 15. The loss is told as what was seen, then
// as config mode; only the system's state is read until it runs again.
TEST(LinkSupervisor, ConfigModeIsToldFromTheSystemServiceAndEndsOpenAgain) {
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    t.plc.setSystemState(ads::adsstate::Config);
    t.client.loseConnection();
    const auto firstLoss = t.waitForPhase(0, LinkPhase::Lost, kPatience);
    ASSERT_TRUE(firstLoss);
    EXPECT_EQ(firstLoss->reason, "the connection to the PLC was lost (ErrorID 1862)");
    ASSERT_TRUE(t.waitForLatest([](const LinkState& s) {
        return s.phase == LinkPhase::Lost && s.attempt >= 3 &&
               s.reason == "the PLC system is in config mode (ADS state 15)";
    }));
    EXPECT_EQ(t.supervisor.state().adsState, ads::adsstate::Config);
    EXPECT_EQ(t.link->count(kOpenText), 1U) << "no Open while the runtime is not there";
    t.plc.setSystemState(ads::adsstate::Run);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    EXPECT_TRUE(t.supervisor.state().plcRestarted) << "its runtime started anew";
    EXPECT_EQ(t.plc.liveHandles(), test::kHandles);

    // An Open that meets the runtime's 6 asks the system too, and says so.
    t.supervisor.close();
    t.plc.setSystemState(ads::adsstate::Config);
    EXPECT_FALSE(t.supervisor.open());
    EXPECT_EQ(t.supervisor.state().reason, "the PLC system is in config mode (ADS state 15)");
}

// Each Open is a generation of the link, and the watch's readings say which one they came on: a
// host gets a reading to act on only of the current one, while open or in STOP (marked so), never
// from before a loss. A restarted program is told on the Open that follows it; a STOP is not.
// What a reading is worth by the state, which the relay gives with it and a host judges again
// when the state changes.
TEST(LinkSupervisor, AReadingsWorthFollowsItsGenerationAndTheLinksPhase) {
    struct Case {
        std::uint64_t readOn;
        LinkPhase phase;
        std::uint64_t generation;
        std::int32_t status;
        std::uint16_t adsState;
        ReadingWorth worth;
    };
    const Case cases[] = {
        {1, LinkPhase::Open, 1, 0, 0, ReadingWorth::Live},
        {1, LinkPhase::Open, 2, 0, 0, ReadingWorth::Stale},
        {1, LinkPhase::Opening, 2, 0, 0, ReadingWorth::Stale},
        {1, LinkPhase::Lost, 1, 0, ads::adsstate::Stop, ReadingWorth::InStop},
        {1, LinkPhase::Lost, 1, 0, ads::adsstate::Config, ReadingWorth::Held},
        {1, LinkPhase::Lost, 1, 1861, ads::adsstate::Stop, ReadingWorth::Held},
        {1, LinkPhase::Closed, 1, 0, 0, ReadingWorth::Held},
        {0, LinkPhase::Closed, 0, 0, 0, ReadingWorth::Held},  // a watch of its own, never opened
        {2, LinkPhase::Open, 1, 0, 0, ReadingWorth::Held},    // read on an Open not told yet
    };
    for (const Case& c : cases) {
        StageSample sample;
        sample.generation = c.readOn;
        LinkState state;
        state.phase = c.phase;
        state.generation = c.generation;
        state.status = c.status;
        state.adsState = c.adsState;
        EXPECT_EQ(worthOf(sample, state), c.worth)
            << "read on " << c.readOn << ", " << phaseName(c.phase) << " " << c.generation;
    }
}

TEST(LinkSupervisor, ReadingsAreLiveOnlyOfTheCurrentGenerationAndARestartIsTold) {
    SupervisorOptions options = quickSupervision(true);
    options.watch = PortUse::Shared;
    Rig t(options);
    std::mutex relayedLock;
    std::vector<LinkReading> relayed;
    const Subscription relay = t.supervisor.subscribeReadingsScoped([&](const LinkReading& r) {
        std::lock_guard guard(relayedLock);
        relayed.push_back(r);
    });
    EXPECT_FALSE(t.supervisor.liveSample()) << "nothing before the first Open";
    ASSERT_TRUE(t.supervisor.open());
    // A reading that came before the state said open is relayed as held; the stage moves on, so
    // that the next one comes after it.
    float x = 10.0F;
    ASSERT_TRUE(eventually(
        [&] {
            {
                std::lock_guard guard(relayedLock);
                if (!relayed.empty() && relayed.back().worth == ReadingWorth::Live &&
                    relayed.back().sample.generation == 1 && relayed.back().sample.positionKnown())
                    return true;
            }
            t.plc.setReal("GVL_VISU.grPosPin1X", x += 0.5F);
            return false;
        },
        kPatience))
        << "the supervisor relays the watch's reading with its worth";
    EXPECT_EQ(t.supervisor.state().generation, 1U);
    EXPECT_FALSE(t.supervisor.state().plcRestarted) << "the first open";
    ASSERT_TRUE(eventually([&] { return t.supervisor.liveSample().has_value(); }, kPatience));
    EXPECT_EQ(t.supervisor.liveSample()->sample.generation, 1U);
    EXPECT_FALSE(t.supervisor.liveSample()->inStop);

    t.plc.setAdsState(ads::adsstate::Stop);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Lost));
    const auto inStop = t.supervisor.liveSample();
    ASSERT_TRUE(inStop) << "the position stays visible in STOP";
    EXPECT_TRUE(inStop->inStop);
    t.plc.setAdsState(ads::adsstate::Run);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    EXPECT_EQ(t.supervisor.state().generation, 2U);
    EXPECT_FALSE(t.supervisor.state().plcRestarted) << "a STOP keeps the program";
    ASSERT_TRUE(eventually([&] { return t.supervisor.liveSample().has_value(); }, kPatience));
    EXPECT_EQ(t.supervisor.liveSample()->sample.generation, 2U) << "read anew on this Open";

    const std::size_t from = t.states.size();
    t.plc.restartProgram();
    t.link->ButtonUp();
    const auto lost = t.waitForPhase(from, LinkPhase::Lost, kPatience);
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->plcRestarted) << "told from the first sign on";
    EXPECT_FALSE(t.supervisor.state().phase == LinkPhase::Lost && t.supervisor.liveSample())
        << "a reading from before the loss is not live";
    const auto back = t.waitForPhase(from, LinkPhase::Open, kPatience);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->plcRestarted);
    EXPECT_EQ(back->generation, 3U);
}

TEST(LinkSupervisor, StaleHandlesFromACommandAreMadeAnew) {
    SupervisorOptions options = quickSupervision(true);
    options.watch = PortUse::Shared;
    Rig t(options);
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(t.waitForNotifications(kNotifications));

    t.plc.restartProgram();
    t.link->ButtonUp();
    EXPECT_THAT(t.link->texts().back(), HasSubstr("ErrorID 1809"));
    ASSERT_TRUE(t.waitForLatest([](const LinkState& s) { return s.status == 1809; }));
    EXPECT_THAT(t.supervisor.state().reason, HasSubstr("handles are stale"));
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    EXPECT_TRUE(t.waitForNotifications(kNotifications)) << "the watch made its notifications anew";
    EXPECT_EQ(t.plc.liveHandles(), 11U + 7U) << "the stale ones were released";

    const std::size_t textsBefore = t.link->texts().size();
    t.link->ButtonUp();
    EXPECT_EQ(t.link->texts().size(), textsBefore) << "the new handles work";

    t.supervisor.close();
    EXPECT_EQ(t.plc.liveNotifications(), 0U) << "the watch went before the link closed";
    EXPECT_EQ(t.plc.liveHandles(), 0U);
}

// A watch of its own reads anew at an Open, before the state says open: those readings are
// relayed as held. The stage stands, so the watch has nothing new to say after it; its latest
// reading is relayed again once the link is open, live, of the Open's generation.
TEST(LinkSupervisor, AReadingRelayedBeforeTheLinkWasOpenIsRelayedAgainOnceItIs) {
    SupervisorOptions options = quickSupervision(true);
    options.watch = PortUse::Own;
    Rig t(options);
    std::mutex relayedLock;
    std::optional<LinkReading> latest;
    const Subscription relay = t.supervisor.subscribeReadingsScoped([&](const LinkReading& r) {
        std::lock_guard guard(relayedLock);
        latest = r;
    });
    const auto latestIsLive = [&] {
        const std::uint64_t generation = t.supervisor.state().generation;
        std::lock_guard guard(relayedLock);
        return latest && latest->worth == ReadingWorth::Live &&
               latest->sample.generation == generation && latest->sample.positionKnown();
    };
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(eventually(latestIsLive, kPatience));

    ASSERT_TRUE(t.supervisor.open()) << "the operator opens again: a new generation";
    EXPECT_EQ(t.supervisor.state().generation, 2U);
    EXPECT_TRUE(eventually(latestIsLive, kPatience))
        << "the host's last reading is live once the link is open";
}

TEST(LinkSupervisor, AWatchOnAClientOfItsOwnIsMadeAnewAfterARecoveryAndEndsWithClose) {
    // Two clients of one PLC, as two ports on one router: the link's and the watch's.
    SupervisorOptions options = quickSupervision(true);
    options.watch = PortUse::Own;
    Rig t(options);
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(t.waitForNotifications(kNotifications));

    t.plc.restartProgram();
    t.link->ButtonDown();
    // The watch may meet the stale handles on its own before the recovery remakes it, so it can
    // ask for its handles more than twice; what must hold is that both sets were made anew and
    // that no stale or extra handle is left.
    ASSERT_TRUE(eventually([&] { return t.plc.handleRequests() >= 2U * (11U + 7U); }, kPatience))
        << "the link's handles and the watch's made anew";
    ASSERT_TRUE(eventually(
        [&] {
            return t.supervisor.state().phase == LinkPhase::Open &&
                   t.plc.liveNotifications() == kNotifications && t.plc.liveHandles() == 11U + 7U;
        },
        kPatience))
        << "open again with one set of handles and notifications each";

    t.supervisor.close();
    EXPECT_EQ(t.plc.liveHandles(), 0U);
    EXPECT_EQ(t.plc.liveNotifications(), 0U);
}

TEST(LinkSupervisor, AnOperatorsCloseStaysClosed) {
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    t.supervisor.close();
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    t.client.loseConnection();
    t.plc.setAdsState(ads::adsstate::Stop);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    EXPECT_EQ(t.link->count(kOpenText), 1U);

    // Also when it comes while the recovery waits for its next attempt.
    SupervisorOptions slow = quickSupervision(true);
    slow.firstRetry = slow.maxRetry = 10s;
    Rig u(slow);
    ASSERT_TRUE(u.supervisor.open());
    u.client.loseConnection();
    ASSERT_TRUE(u.waitUntilIn(LinkPhase::Lost));
    u.supervisor.close();
    EXPECT_EQ(u.supervisor.state().phase, LinkPhase::Closed);
    EXPECT_EQ(u.link->count(kOpenText), 1U);
}

// The operator closes while a recovery attempt runs: whichever step the attempt is at, the link
// ends closed, with nothing of it or of the stage watch left in the PLC, and no Open follows.
TEST(LinkSupervisor, ARecoveryAttemptThatEndsAfterTheOperatorsCloseLeavesTheLinkClosed) {
    struct Case {
        const char* step;
        // Loses the link and holds the attempt's next request of one kind in the PLC.
        std::function<bool(Rig&)> loseAndHold;
        // Where the operator's close has come when the attempt goes on: closed already, or
        // waiting for the Open that the attempt runs.
        LinkPhase closeAt;
    };
    const Case cases[] = {
        {"the attempt asks the state of a PLC that was in STOP",
         [](Rig& t) {
             t.plc.setAdsState(ads::adsstate::Stop);
             if (!t.waitUntilIn(LinkPhase::Lost)) return false;
             t.plc.hold(FakePlc::Held::ReadState);
             t.plc.setAdsState(ads::adsstate::Run);  // the held read answers RUN
             return true;
         },
         LinkPhase::Closed},
        {"the attempt's Open makes its handles",
         [](Rig& t) {
             t.plc.hold(FakePlc::Held::HandleRequest);
             t.client.loseConnection();
             return t.waitUntilIn(LinkPhase::Lost);
         },
         LinkPhase::Closing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        SupervisorOptions options = quickSupervision(true);
        options.watch = PortUse::Own;
        Rig t(options);
        ASSERT_TRUE(t.supervisor.open());
        ASSERT_TRUE(t.waitForNotifications(kNotifications));
        ASSERT_TRUE(c.loseAndHold(t));
        ASSERT_TRUE(eventually([&] { return t.plc.waitingInHold() == 1; }, kPatience));

        std::thread closer([&] { t.supervisor.close(); });
        EXPECT_TRUE(t.waitForPhase(0, c.closeAt, kPatience));
        t.plc.release();
        closer.join();
        const std::size_t opens = t.link->count(kOpenText);
        EXPECT_FALSE(eventually([&] { return t.link->count(kOpenText) > opens; }, 500ms))
            << "an Open after the operator's Close";

        EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
        EXPECT_EQ(t.plc.liveHandles(), 0U);
        EXPECT_EQ(t.plc.liveNotifications(), 0U);
        bool connected = true;
        t.client.AdsGetConnectionState(&connected);
        EXPECT_FALSE(connected) << "the link's port is left open";
        EXPECT_FALSE(t.supervisor.watch()->running());
        const auto states = t.states.since(0);
        const auto closing = std::find_if(states.rbegin(), states.rend(), [](const LinkState& s) {
            return s.phase == LinkPhase::Closing;
        });
        EXPECT_TRUE(std::none_of(states.rbegin(), closing, [](const LinkState& s) {
            return s.phase == LinkPhase::Open;
        })) << "open after the operator's close";
    }
}

// The operator's Close while their own Open runs on another thread: it waits for that Open, and
// the link ends closed; the Open's result is dropped.
TEST(LinkSupervisor, AnOperatorsCloseDuringTheirOwnOpenLeavesTheLinkClosed) {
    Rig t(quickSupervision(true));
    t.plc.hold(FakePlc::Held::HandleRequest);
    bool opened = true;
    std::thread opener([&] { opened = t.supervisor.open(); });
    ASSERT_TRUE(eventually([&] { return t.plc.waitingInHold() == 1; }, kPatience));
    std::thread closer([&] { t.supervisor.close(); });
    EXPECT_TRUE(t.waitForPhase(0, LinkPhase::Closing, kPatience));
    t.plc.release();
    opener.join();
    closer.join();
    EXPECT_FALSE(opened);
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    EXPECT_EQ(t.plc.liveHandles(), 0U);
    std::this_thread::sleep_for(100ms);  // several attempts' waits
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    EXPECT_EQ(t.link->count(kOpenText), 1U);
}

// A host that shuts down while a recovery attempt opens the link: the attempt finishes the Open it
// is in with the codes its requests really get (no 1856 of a halted request), and stop() then
// releases the link, leaving nothing in the PLC.
TEST(LinkSupervisor, StopDuringARecoveryAttemptLetsItsOpenEndAndReleasesTheLink) {
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    t.plc.hold(FakePlc::Held::HandleRequest);
    t.client.loseConnection();
    ASSERT_TRUE(eventually([&] { return t.plc.waitingInHold() == 1; }, kPatience));
    std::thread stopper([&] { t.supervisor.stop(); });
    std::this_thread::sleep_for(50ms);
    t.plc.release();
    stopper.join();
    for (const std::string& text : t.link->texts()) EXPECT_THAT(text, Not(HasSubstr("1856")));
    EXPECT_EQ(t.link->texts().back(), kCloseText) << "released by stop()";
    EXPECT_EQ(t.plc.liveHandles(), 0U);
}

TEST(LinkSupervisor, AnOpenThatFailsStartsTheSupervisionAndIsTriedAgain) {
    Rig t(quickSupervision(true));
    t.plc.refuseConnections(true);
    EXPECT_FALSE(t.supervisor.open());
    const LinkState lost = t.supervisor.state();
    EXPECT_EQ(lost.phase, LinkPhase::Lost);
    EXPECT_EQ(lost.status, 1864);
    EXPECT_EQ(lost.attempt, 1U);
    t.plc.refuseConnections(false);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));

    Rig off;  // without recovery the failure is reported all the same
    off.plc.refuseConnections(true);
    EXPECT_FALSE(off.supervisor.open());
    EXPECT_EQ(off.supervisor.state().phase, LinkPhase::Lost);
    EXPECT_EQ(off.supervisor.state().attempt, 0U);
}

TEST(LinkSupervisor, StopReturnsPromptlyDuringBackOffAndDuringAStalledOpen) {
    SupervisorOptions slow = quickSupervision(true);
    slow.firstRetry = slow.maxRetry = 30s;
    {
        Rig t(slow);
        ASSERT_TRUE(t.supervisor.open());
        t.client.loseConnection();
        ASSERT_TRUE(t.waitUntilIn(LinkPhase::Lost));
        const auto before = Clock::now();
        t.supervisor.stop();
        EXPECT_LT(Clock::now() - before, 2s) << "the back-off of 30 s was not waited out";
    }
    // A PLC that takes the connection and then answers nothing: each request of the recovery's
    // Open would wait a second.
    Rig t(quickSupervision(true));
    t.plc.timeout = 1s;
    ASSERT_TRUE(t.supervisor.open());
    t.client.loseConnection();
    t.plc.setSilent(true);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Opening));
    const auto before = Clock::now();
    t.supervisor.stop();
    EXPECT_LT(Clock::now() - before, 3s) << "one request's time-out, not one per request";
}

// At rest only the heartbeat of the stage watch comes: its silence is what shows a program
// restarted without a word (the ADS state stays RUN) and a pulled cable before the state read's
// time-out, on either kind of watch, with the tools' own figures.
struct WatchedAtRest {
    const char* name;
    PortUse watch;
};
void PrintTo(const WatchedAtRest& row, std::ostream* os) {
    *os << row.name;
}
class LinkSupervisorAtRest : public ::testing::TestWithParam<WatchedAtRest> {};

SupervisorOptions atRest(const WatchedAtRest& row) {
    SupervisorOptions options = quickSupervision(true);
    options.stateReadInterval = 1s;
    options.watch = row.watch;
    return options;  // the watch's heartbeat and silence limit as shipped: 1 s, 2.5 s
}

TEST_P(LinkSupervisorAtRest, ARuntimeRestartedAtRestIsNoticedAndRecovered) {
    Rig t(atRest(GetParam()));
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(t.waitForNotifications(kNotifications));
    std::this_thread::sleep_for(3s);  // longer than the limit: the heartbeat keeps the link open
    ASSERT_EQ(t.supervisor.state().phase, LinkPhase::Open);

    const auto restarted = Clock::now();
    const std::size_t from = t.states.size();
    t.plc.restartProgram();
    // Looked for from the restart on: a quick recovery may be open again before a look at the
    // latest state.
    const auto lost = t.waitForPhase(from, LinkPhase::Lost, kPatience);
    ASSERT_TRUE(lost);
    EXPECT_LE(Clock::now() - restarted, 3500ms);
    // Noticed as a silence (or, on a busy machine, by the watch's stale handle first), then told
    // as what the watch's check read or the recovery finds.
    EXPECT_TRUE(lost->status == 1809 ||
                lost->reason.find("the PLC sent nothing for 2.5 s") != std::string::npos)
        << lost->reason;
    const auto stale = t.states.waitFor(
        from,
        [](const LinkState& s) {
            return s.status == 1809 && s.reason.find("its handles are stale") != std::string::npos;
        },
        kPatience);
    EXPECT_TRUE(stale) << "the restart told as such";
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    EXPECT_TRUE(t.supervisor.state().plcRestarted);
    ASSERT_TRUE(t.waitForNotifications(kNotifications))
        << "the watch's notifications made anew: " << t.plc.liveNotifications() << " "
        << t.link->count(kOpenText) << " " << t.supervisor.watch()->running();
    const std::size_t textsBefore = t.link->texts().size();
    t.link->ButtonUp();
    EXPECT_EQ(t.link->texts().size(), textsBefore) << "the link's new handles work";
    t.plc.setReal("GVL_VISU.grPosPin1X", 21.0F);
    EXPECT_TRUE(t.waitForWatchedX(21.0F));
}

TEST_P(LinkSupervisorAtRest, ASilentLineIsLostWithinTheLimitWhateverTheReplyTimeOut) {
    Rig t(atRest(GetParam()));
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(t.waitForNotifications(kNotifications));
    t.plc.timeout = 10s;
    const auto pulled = Clock::now();
    t.plc.setSilent(true);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Lost));
    EXPECT_LE(Clock::now() - pulled, 3500ms) << "not the state read's time-out of 10 s";
    EXPECT_EQ(t.supervisor.state().status, 1861);
    t.plc.setSilent(false);  // the requests that wait end, and the recovery brings it back
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    // The connection stood through the silence, and with it the handles: once the heartbeat came
    // again the link is open without Close and Open, on the same generation.
    EXPECT_EQ(t.link->count(kOpenText), 1U);
    EXPECT_EQ(t.link->count(kCloseText), 0U);
    EXPECT_EQ(t.supervisor.state().generation, 1U);
    EXPECT_FALSE(t.supervisor.state().plcRestarted);
    const std::size_t textsBefore = t.link->texts().size();
    t.link->ButtonUp();
    EXPECT_EQ(t.link->texts().size(), textsBefore) << "the link's requests go out again";
}

INSTANTIATE_TEST_SUITE_P(Watch, LinkSupervisorAtRest,
                         ::testing::Values(WatchedAtRest{"Shared", PortUse::Shared},
                                           WatchedAtRest{"Own", PortUse::Own}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarsen::test
