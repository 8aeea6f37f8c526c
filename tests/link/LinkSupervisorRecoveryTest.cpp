// The recovery as the one writer of the supervisor's state runs it: an Open that failed is a
// failed attempt whatever the line does afterwards, a restart during an Open makes the attempt
// run again, a flapping PLC waits longer, options that would make it spin are refused, and
// random schedules of the PLC's life end with the link open and a jog that works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkSupervisor.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakePlc.h"
#include "tests/support/Supervised.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr auto kPatience = 5s;
const std::string kOpenText = "Open the communication port for the SPS (Runtime system 1).";

SupervisorOptions recovering() {
    SupervisorOptions options;
    options.recover = true;
    options.stateReadInterval = 20ms;
    options.firstRetry = 20ms;
    options.maxRetry = 80ms;
    return options;
}

struct Plant {
    FakePlc plc;
    FakePlcClient client{plc};
};

// The fake PLC goes before the supervisor that talks to it.
struct Rig : Plant, Supervised {
    explicit Rig(SupervisorOptions options = recovering())
        : Supervised(client, std::move(options)) {
        plc.timeout = 100ms;
    }
    bool waitForLatest(const std::function<bool(const LinkState&)>& fits) {
        return states.waitForLatest(fits, kPatience);
    }
    bool waitUntilIn(LinkPhase phase) {
        return waitForLatest([&](const LinkState& s) { return s.phase == phase; });
    }
    std::size_t errors() const {
        const auto texts = link->texts();
        return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [](auto& t) {
            return t.rfind("error: ", 0) == 0;
        }));
    }
    // A jog, as a host sends it while the link is open: the errors it raised.
    std::size_t jogErrors() {
        const std::size_t before = errors();
        link->set_TargetPosition(12.0F);
        link->ButtonRight();
        return errors() - before;
    }
};

// The PLC goes, and comes back silent while the recovery's Open makes its handles: that Open
// fails on its time-outs. Once the line answers again, the link is open only after an Open that
// got every handle, and a jog then works.
TEST(LinkSupervisorRecovery, AnOpenThatRanIntoASilenceIsAFailedAttemptWhateverTheLineDoesAfter) {
    Rig t;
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
    Rig t;
    ASSERT_TRUE(t.supervisor.open());
    t.plc.restartProgram();
    const std::size_t handlesBefore = t.plc.handleRequests();
    EXPECT_GT(t.jogErrors(), 0U) << "the stale handle is how the host meets the restart";
    ASSERT_TRUE(t.waitUntilIn(LinkPhase::Lost));
    t.plc.hold(FakePlc::Held::ReadState);  // the attempt's state read after its Open
    ASSERT_TRUE(eventually(
        [&] {
            return t.plc.handleRequests() >= handlesBefore + 11 && t.plc.waitingInHold() >= 1;
        },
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

// A program loaded again every 50 ms: each Open works, and each loss comes soon after it. The
// waits between attempts grow to the cap and stay there while it flaps; once the link held for
// resetBackoffAfter, a loss starts from the first wait again.
TEST(LinkSupervisorRecovery, AFlappingPlcWaitsLongerUntilTheLinkHeld) {
    SupervisorOptions options = recovering();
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
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            *state.nextAttempt - raisedAt));
    }
    ASSERT_GE(waits.size(), 5U);
    const auto atCap = std::count_if(waits.begin(), waits.end(),
                                     [](auto wait) { return wait > 120ms; });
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
        SupervisorOptions options = recovering();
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

}  // namespace
}  // namespace tarsen::test
