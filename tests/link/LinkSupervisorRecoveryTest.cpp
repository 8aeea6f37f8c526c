// The recovery as the one writer of the supervisor's state runs it: an Open that failed is a
// failed attempt whatever the line does afterwards, a restart during an Open makes the attempt
// run again, a flapping PLC waits longer, options that would make it spin are refused, and
// random schedules of the PLC's life end with the link open and a jog that works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkSupervisor.h"
#include "link/detail/ForwardingClient.h"
#include "link/detail/LineLife.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakePlc.h"
#include "tests/support/FakeSupervised.h"
#include "tests/support/Supervised.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr auto kPatience = 5s;
const std::string kOpenText = "Open the communication port for the SPS (Runtime system 1).";

using Rig = FakeSupervised;

// The PLC goes, and comes back silent while the recovery's Open makes its handles: that Open
// fails on its time-outs. Once the line answers again, the link is open only after an Open that
// got every handle, and a jog then works.
TEST(LinkSupervisorRecovery, AnOpenThatRanIntoASilenceIsAFailedAttemptWhateverTheLineDoesAfter) {
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    t.plc.hold(FakePlc::Held::HandleRequest);
    t.client.loseConnection();
    ASSERT_TRUE(eventually([&] { return t.plc.waitingInHold() == 1; }, kPatience));
    t.plc.setSilent(true);
    t.plc.release();  // the first handle is made, the rest time out
    ASSERT_TRUE(t.waitForLatest([](const LinkState& s) {
        return s.phase == LinkPhase::Lost && s.status == 1861 &&
               s.reason.find("Open did not get every handle") != std::string::npos;
    }));
    const std::size_t opensBefore = t.link->count(kOpenText);
    const std::size_t from = t.states.size();
    t.plc.setSilent(false);

    ASSERT_TRUE(t.waitForPhase(from, LinkPhase::Open, kPatience));
    EXPECT_GT(t.link->count(kOpenText), opensBefore) << "open again with no Open";
    EXPECT_EQ(t.plc.liveHandles(), 11U);
    EXPECT_EQ(t.jogErrors(), 0U);
}

// The PLC's program restarts after the recovery's Open made its handles, before it ended: the
// handles are stale though the Open got them all, so the attempt runs again; the link is then
// open on handles that work.
TEST(LinkSupervisorRecovery, ARestartDuringTheRecoverysOpenMakesTheAttemptRunAgain) {
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    t.plc.restartProgram();
    const std::size_t handlesBefore = t.plc.handleRequests();
    EXPECT_GT(t.jogErrors(), 0U) << "the stale handle is how the host meets the restart";
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Lost));
    t.plc.hold(FakePlc::Held::ReadState);  // the attempt's state read after its Open
    ASSERT_TRUE(eventually(
        [&] { return t.plc.handleRequests() >= handlesBefore + 11 && t.plc.waitingInHold() >= 1; },
        kPatience));
    const std::size_t from = t.states.size();
    t.plc.restartProgram();
    t.plc.release();

    const auto lost = t.states.waitFor(
        from, [](const LinkState& s) { return s.phase == LinkPhase::Lost; }, kPatience);
    ASSERT_TRUE(lost) << "the attempt took stale handles for an open link";
    EXPECT_EQ(lost->status, 1809);
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    EXPECT_EQ(t.jogErrors(), 0U);
}

// The connection went: the host's jog fails on it, and the recovery's Close cannot release the
// handles either. The jog's Error texts are the host's; the Close's are marked as the
// recovery's, for subscribers and in the state, and an open clears them.
TEST(LinkSupervisorRecovery, TheErrorTextsOfTheRecoverysCloseAreMarkedAsItsOwn) {
    std::mutex lock;
    std::vector<std::pair<std::string, bool>> errors;  // the text, and whether the recovery's
    Rig t(quickSupervision(true));  // after what its subscriber uses: it goes first
    t.link->add_Error(AdsWrapper::ErrorDelegate([&](AdsWrapper&, const std::string& text) {
        std::lock_guard guard(lock);
        errors.emplace_back(text, t.supervisor.raisingRecoveryText());
    }));
    ASSERT_TRUE(t.supervisor.open());
    t.client.loseConnection();
    EXPECT_GT(t.jogErrors(), 0U);
    ASSERT_TRUE(t.waitForPhase(0, LinkPhase::Lost, kPatience));
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));

    std::lock_guard guard(lock);
    const auto mine =
        std::count_if(errors.begin(), errors.end(), [](auto& e) { return !e.second; });
    const auto recovery =
        std::find_if(errors.begin(), errors.end(), [](auto& e) { return e.second; });
    EXPECT_GT(mine, 0) << "the jog's own";
    ASSERT_NE(recovery, errors.end()) << "no Error text of the recovery's Close";
    EXPECT_THAT(recovery->first, HasSubstr("Not able to release"));
    const auto marked = t.states.waitFor(
        0,
        [&](const LinkState& s) {
            return std::find(s.recoveryTexts.begin(), s.recoveryTexts.end(), recovery->first) !=
                   s.recoveryTexts.end();
        },
        kPatience);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->lostOrRecovering());
    EXPECT_TRUE(t.supervisor.state().recoveryTexts.empty());
}

// A program loaded again every 50 ms: each Open works, and each loss comes soon after it. The
// waits between attempts grow to the cap and stay there while it flaps; once the link held for
// resetBackoffAfter, a loss starts from the first wait again.
TEST(LinkSupervisorRecovery, AFlappingPlcWaitsLongerUntilTheLinkHeld) {
    SupervisorOptions options = quickSupervision(true);
    options.maxRetry = 160ms;
    options.resetBackoffAfter = 400ms;
    Rig t(options);
    ASSERT_TRUE(t.supervisor.open());
    const auto flapUntil = Clock::now() + 2s;
    while (Clock::now() < flapUntil) {
        t.plc.loadProgram();
        std::this_thread::sleep_for(50ms);
    }
    std::vector<std::chrono::milliseconds> waits;
    for (const auto& [state, raisedAt] : t.states.entries()) {
        if (state.phase != LinkPhase::Lost || !state.nextAttempt) continue;
        waits.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(*state.nextAttempt - raisedAt));
    }
    ASSERT_GE(waits.size(), 5U);
    const auto atCap =
        std::count_if(waits.begin(), waits.end(), [](auto wait) { return wait > 120ms; });
    EXPECT_GE(atCap, 3) << "the pause never grew to its cap";
    EXPECT_LT(waits.back(), 170ms);
    const auto lastWaits = std::vector(waits.end() - 3, waits.end());
    for (const auto wait : lastWaits) EXPECT_GT(wait, 120ms) << "back at the first pause";

    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open));
    std::this_thread::sleep_for(500ms);  // held for longer than resetBackoffAfter
    const std::size_t from = t.states.size();
    t.client.loseConnection();
    const auto lost = t.states.waitFor(
        from, [](const LinkState& s) { return s.phase == LinkPhase::Lost; }, kPatience);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->attempt, 1U);
}

// The fake PLC's client as the PLC sees it: when each request and each connection attempt came.
class Timed final : public detail::ForwardingClient {
  public:
    Timed(ads::RouterClient& inner, detail::LineLife& life) : ForwardingClient(inner, life) {}
    std::int32_t AdsPortOpen() override {
        note(connections_);
        return ForwardingClient::AdsPortOpen();
    }
    // The most that came in any span of `window`.
    std::size_t requestsIn(Clock::duration window) const { return most(requests_, window); }
    std::size_t connectionsIn(Clock::duration window) const { return most(connections_, window); }

  private:
    std::int32_t request(detail::Request call) override {
        note(requests_);
        return call();
    }
    void note(std::vector<Clock::time_point>& times) {
        std::lock_guard guard(lock_);
        times.push_back(Clock::now());
    }
    std::size_t most(const std::vector<Clock::time_point>& times, Clock::duration window) const {
        std::lock_guard guard(lock_);
        std::size_t most = 0;
        for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
            while (times[last] - times[first] >= window) ++first;
            most = std::max(most, last - first + 1);
        }
        return most;
    }
    mutable std::mutex lock_;
    std::vector<Clock::time_point> requests_;
    std::vector<Clock::time_point> connections_;
};

// Point 3's PLC, a program loaded every 50 ms, and its connection lost now and then, against a
// recovery that would try again every 20 ms and a watch on the link's connection: with the budget
// as shipped, at most 80 requests in any second and 4 connections in any 5 s reach the PLC.
TEST(LinkSupervisorRecovery, EverythingTheLinkSendsKeepsToItsBudget) {
    FakePlc plc;
    plc.timeout = 100ms;
    FakePlcClient fake(plc);
    detail::LineLife life;
    Timed timed(fake, life);
    SupervisorOptions options = quickSupervision(true);
    options.maxRetry = 40ms;
    options.requestWindow = SupervisorOptions{}.requestWindow;
    options.connectionWindow = SupervisorOptions{}.connectionWindow;
    options.watch = PortUse::Shared;
    {
        Supervised t(timed, options);
        plc.sendCycles();
        ASSERT_TRUE(t.supervisor.open());
        const auto until = Clock::now() + 3s;
        for (int i = 0; Clock::now() < until; ++i) {
            plc.loadProgram();
            if (i % 10 == 9) fake.loseConnection();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GE(timed.requestsIn(1s), 40U) << "the link was not that busy";
        t.supervisor.close();
        t.supervisor.stop();
        plc.endCycles();
    }
    EXPECT_LE(timed.requestsIn(1s), 80U);
    EXPECT_LE(timed.connectionsIn(5s), 4U);
}

// Options that would make the supervisor or its watch retry or read without a pause, or see
// silence between two heartbeats, are refused where they are given, with the option named.
TEST(LinkSupervisorRecovery, OptionsThatWouldSpinAreRefusedAtConstruction) {
    struct Case {
        const char* option;
        std::function<void(SupervisorOptions&)> set;
    };
    const Case cases[] = {
        {"firstRetry", [](SupervisorOptions& o) { o.firstRetry = 0ms; }},
        {"firstRetry", [](SupervisorOptions& o) { o.firstRetry = -5ms; }},
        {"maxRetry", [](SupervisorOptions& o) { o.maxRetry = o.firstRetry - 1ms; }},
        {"stateReadInterval", [](SupervisorOptions& o) { o.stateReadInterval = 0ms; }},
        {"resetBackoffAfter", [](SupervisorOptions& o) { o.resetBackoffAfter = -1ms; }},
        {"firstRetry",
         [](SupervisorOptions& o) {
             o.watch = PortUse::Shared;
             o.watchOptions.firstRetry = 0ms;
         }},
        {"silenceLimit",
         [](SupervisorOptions& o) {
             o.watch = PortUse::Shared;
             o.watchOptions.silenceLimit = o.watchOptions.heartbeat;
         }},
        {"pollInterval",
         [](SupervisorOptions& o) {
             o.watch = PortUse::Shared;
             o.watchOptions.pollInterval = 0ms;
         }},
    };
    FakePlc plc;
    FakePlcClient client(plc);
    for (const Case& c : cases) {
        SupervisorOptions options = quickSupervision(true);
        c.set(options);
        try {
            LinkSupervisor supervisor(
                client, [](ads::RouterClient& r) { return std::make_unique<AdsWrapper>(r); },
                options);
            ADD_FAILURE() << c.option << ": taken";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.option));
        }
    }
}

// ---- random lives ------------------------------------------------------------------------------

// One event of a PLC's life, drawn from a seed: what it does to the fake PLC, and for how long.
struct LifeEvent {
    enum Kind { ConnectionLost, Silence, Stop, ConfigMode, Restart, Download, Jog, kKinds };
    Kind kind;
    std::chrono::milliseconds length;  // how long the fault lasts
    std::chrono::milliseconds after;   // the pause before the next event
};

const char* nameOf(LifeEvent::Kind kind) {
    static const char* const names[] = {"connection lost", "silence",  "STOP", "config mode",
                                        "restart",         "download", "jog"};
    return names[kind];
}

std::vector<LifeEvent> lifeOf(unsigned seed, std::size_t events) {
    std::mt19937 draw(seed);
    std::uniform_int_distribution<int> kind(0, LifeEvent::kKinds - 1);
    std::uniform_int_distribution<int> length(0, 400);
    std::uniform_int_distribution<int> after(0, 300);
    std::vector<LifeEvent> life;
    for (std::size_t i = 0; i < events; ++i)
        life.push_back({static_cast<LifeEvent::Kind>(kind(draw)),
                        std::chrono::milliseconds(length(draw)),
                        std::chrono::milliseconds(after(draw))});
    return life;
}

std::string told(unsigned seed, const std::vector<LifeEvent>& life) {
    std::string out = "seed " + std::to_string(seed) + ":";
    for (const LifeEvent& e : life)
        out += std::string(" ") + nameOf(e.kind) + " " + std::to_string(e.length.count()) + "ms +" +
               std::to_string(e.after.count()) + "ms;";
    return out;
}

// The last states raised, for a failure's message.
std::string lastStates(const Rig& t, std::size_t count = 8) {
    const auto states = t.states.since(0);
    std::string out;
    for (std::size_t i = states.size() > count ? states.size() - count : 0; i < states.size(); ++i)
        out += std::string("\n  ") + tarsen::phaseName(states[i].phase) + " #" +
               std::to_string(states[i].attempt) + " " + states[i].reason;
    return out;
}

// Plays one event; the jog is the host's, and also how a restarted program is met.
void play(Rig& t, const LifeEvent& e) {
    switch (e.kind) {
        case LifeEvent::ConnectionLost:
            t.plc.refuseConnections(true);
            t.client.loseConnection();
            std::this_thread::sleep_for(e.length);
            t.plc.refuseConnections(false);
            break;
        case LifeEvent::Silence:
            t.plc.setSilent(true);
            std::this_thread::sleep_for(e.length);
            t.plc.setSilent(false);
            break;
        case LifeEvent::Stop:
            t.plc.setAdsState(ads::adsstate::Stop);
            std::this_thread::sleep_for(e.length);
            t.plc.setAdsState(ads::adsstate::Run);
            break;
        case LifeEvent::ConfigMode:
            t.plc.setSystemState(ads::adsstate::Config);
            t.client.loseConnection();
            std::this_thread::sleep_for(e.length);
            t.plc.setSystemState(ads::adsstate::Run);
            break;
        case LifeEvent::Restart:
            t.plc.restartProgram();
            if (t.supervisor.state().phase == LinkPhase::Open) t.jogErrors();
            break;
        case LifeEvent::Download:
            t.plc.loadProgram();
            break;
        case LifeEvent::Jog:
            if (t.supervisor.state().phase == LinkPhase::Open) t.jogErrors();
            break;
        case LifeEvent::kKinds:
            break;
    }
}

// Random schedules of the PLC's life against the supervisor, each from a seed that replays it.
// Judged from what a host sees: a jog on a link said open works unless a fault came shortly
// before; after the last event the link is open again within the recovery's bound, on all its
// handles, and a jog works; the operator's Close leaves it closed. One test a seed: each life
// is seconds long, and the lives run side by side.
class LinkSupervisorRandomLives : public ::testing::TestWithParam<unsigned> {};

TEST_P(LinkSupervisorRandomLives, EndOpenWithAJogThatWorksAndNeverClaimOpenWhileCommandsFail) {
    constexpr auto kQuiet = 600ms;  // after a fault: longer than a loss takes to be noticed
    const unsigned seed = GetParam();
    const std::vector<LifeEvent> life = lifeOf(seed, 14);
    SCOPED_TRACE(told(seed, life));
    Rig t(quickSupervision(true));
    ASSERT_TRUE(t.supervisor.open());
    auto lastFault = Clock::now();
    for (const LifeEvent& e : life) {
        if (e.kind == LifeEvent::Jog && Clock::now() - lastFault > kQuiet &&
            t.supervisor.state().phase == LinkPhase::Open)
            EXPECT_EQ(t.jogErrors(), 0U) << "open while a jog fails";
        else
            play(t, e);
        if (e.kind != LifeEvent::Jog) lastFault = Clock::now();
        std::this_thread::sleep_for(e.after);
    }
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Open))
        << "not open again after the last event:" << lastStates(t);
    std::this_thread::sleep_for(kQuiet);
    ASSERT_EQ(t.supervisor.state().phase, LinkPhase::Open);
    EXPECT_EQ(t.jogErrors(), 0U);
    EXPECT_EQ(t.plc.liveHandles(), 11U);
    t.supervisor.close();
    const std::size_t from = t.states.size();
    EXPECT_FALSE(t.waitForPhase(from, LinkPhase::Open, 300ms)) << "Close was undone";
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    EXPECT_EQ(t.plc.liveHandles(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LinkSupervisorRandomLives,
                         ::testing::Values(1U, 2U, 3U, 5U, 8U, 13U, 21U, 34U),
                         [](const ::testing::TestParamInfo<unsigned>& seed) {
                             return "Seed" + std::to_string(seed.param);
                         });

}  // namespace
}  // namespace tarsen::test
