// The supervisor over TCP: the virtual PLC goes away and comes back on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ads/TcpRouterClient.h"
#include "link/LinkSupervisor.h"
#include "sim/Faults.h"
#include "sim/Symbols.h"
#include "sim/VirtualPlc.h"
#include "tests/support/Eventually.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/RecordingLink.h"

namespace tarsen {
namespace {

using namespace std::chrono_literals;

bool waitForPhase(LinkSupervisor& supervisor, LinkPhase phase) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (supervisor.state().phase != phase) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(LinkSupervisorOverTcp, BringsTheLinkBackWhenThePlcReturns) {
    auto plc = std::make_unique<sim::VirtualPlc>();
    ASSERT_TRUE(plc->start()) << plc->lastError();
    const std::uint16_t port = plc->port();
    ads::TcpRouterClient client("127.0.0.1", port, 1000ms);
    SupervisorOptions options;
    options.recover = true;
    options.stateReadInterval = 50ms;
    options.firstRetry = 50ms;
    options.maxRetry = 200ms;
    test::RecordingLink* link = nullptr;
    LinkSupervisor supervisor(
        client,
        [&](ads::RouterClient& router) {
            // Its texts are read here only once the supervisor is stopped.
            auto made = std::make_unique<test::RecordingLink>(router);
            link = made.get();
            return made;
        },
        options);
    ASSERT_TRUE(supervisor.open());
    EXPECT_EQ(plc->handleCount(), test::kHandles);

    plc.reset();                   // gone: its connections close
    supervisor.link().ButtonUp();  // whatever notices first, a command on the dead link does
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Lost));
    EXPECT_NE(supervisor.state().status, 0);

    sim::ServerOptions same;
    same.port = port;
    plc = std::make_unique<sim::VirtualPlc>(same);
    ASSERT_TRUE(plc->start()) << plc->lastError();
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Open));
    EXPECT_EQ(plc->handleCount(), test::kHandles) << "the handles made anew, on the new PLC";

    supervisor.close();
    supervisor.stop();
    EXPECT_EQ(plc->handleCount(), 0U);
    EXPECT_FALSE(link->errors().empty()) << "the command on the dead link was reported";
}

// A target declared LREAL has a handle all the same: Open gets every handle, and the check of the
// target after it tells the hosts that a jog would write no target the PLC takes; once the
// program declares it REAL again (a new symbol version), the check is made again and clears it.
TEST(LinkSupervisorOverTcp, KnowsAfterOpenThatTheTargetDoesNotFit) {
    sim::VirtualPlc plc;
    ASSERT_TRUE(
        plc.faults().setSymbolType("GVL_VISU.grTargetPosition", *sim::parsePlcType("LREAL")));
    ASSERT_TRUE(plc.start()) << plc.lastError();
    ads::TcpRouterClient client("127.0.0.1", plc.port(), 1000ms);
    LinkSupervisor supervisor(
        client, [](ads::RouterClient& router) { return std::make_unique<AdsWrapper>(router); },
        SupervisorOptions{});
    ASSERT_TRUE(supervisor.open());
    EXPECT_EQ(supervisor.state().targetUnfit,
              "GVL_VISU.grTargetPosition is LREAL (8 bytes) on the PLC; the stage link needs "
              "REAL (4 bytes)");
    supervisor.close();
    supervisor.stop();
}

// A program loaded again whose target is now an LREAL: the recovery's Open gets every handle,
// and checks the new program all the same, so that its sentence is the program's and no jog goes
// toward a target the PLC would not take.
TEST(LinkSupervisorOverTcp, TheRecoveryAfterANewProgramChecksTheProgramAgain) {
    sim::VirtualPlc plc;
    ASSERT_TRUE(plc.start()) << plc.lastError();
    ads::TcpRouterClient client("127.0.0.1", plc.port(), 1000ms);
    SupervisorOptions options;
    options.recover = true;
    options.firstRetry = 50ms;
    options.maxRetry = 200ms;
    LinkSupervisor supervisor(
        client, [](ads::RouterClient& router) { return std::make_unique<AdsWrapper>(router); },
        options);
    ASSERT_TRUE(supervisor.open());
    EXPECT_TRUE(supervisor.state().program.empty());
    EXPECT_TRUE(supervisor.state().targetUnfit.empty());

    ASSERT_TRUE(
        plc.faults().setSymbolType("GVL_VISU.grTargetPosition", *sim::parsePlcType("LREAL")));
    plc.faults().downloadProgram();
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Lost));
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Open));
    const std::string sentence =
        "GVL_VISU.grTargetPosition is LREAL (8 bytes) on the PLC; the stage link needs REAL "
        "(4 bytes)";
    const LinkState state = supervisor.state();
    EXPECT_EQ(state.program, std::vector<std::string>{sentence}) << "the program not checked";
    EXPECT_EQ(state.targetUnfit, sentence);
    EXPECT_TRUE(state.plcRestarted);
    supervisor.close();
    supervisor.stop();
}

// A program that Open cannot get past (the target renamed) is tried again at the cap of the
// back-off, or as soon as a new program is loaded: its symbol version is followed while lost.
TEST(LinkSupervisorOverTcp, AProgramFaultIsTriedAgainWhenANewProgramIsLoaded) {
    sim::VirtualPlc plc;
    const std::string target = "GVL_VISU.grTargetPosition";
    ASSERT_TRUE(plc.faults().renameSymbol(target, "GVL_VISU.grTargetPos"));
    ASSERT_TRUE(plc.start()) << plc.lastError();
    ads::TcpRouterClient client("127.0.0.1", plc.port(), 1000ms);
    SupervisorOptions options;
    options.recover = true;
    options.firstRetry = 50ms;
    options.maxRetry = 60s;  // far beyond the test: only the new program brings the attempt
    LinkSupervisor supervisor(
        client, [](ads::RouterClient& router) { return std::make_unique<AdsWrapper>(router); },
        options);
    EXPECT_FALSE(supervisor.open());
    const LinkState lost = supervisor.state();
    ASSERT_EQ(lost.phase, LinkPhase::Lost);
    EXPECT_EQ(lost.program,
              std::vector<std::string>{target + " is not in the PLC program; closest name: "
                                                "GVL_VISU.grTargetPos"});

    ASSERT_TRUE(plc.faults().renameSymbol("GVL_VISU.grTargetPos", target));
    plc.faults().downloadProgram();
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Open)) << supervisor.state().reason;
    const LinkState open = supervisor.state();
    EXPECT_TRUE(open.program.empty());
    EXPECT_TRUE(open.plcRestarted);
    EXPECT_EQ(plc.handleCount(), test::kHandles);
    supervisor.close();
    supervisor.stop();
}

// A PLC killed and started again comes back with its program's first symbol version. Through a
// router the program is followed on the watch's own connection, which is not there yet for the
// link's Open when the watch gave up its port during the outage: the version it finds once it is
// back is the one of that Open, not a program loaded since.
TEST(LinkSupervisorOverTcp, APlcStartedAgainIsNoNewProgramToTheWatchThatComesBackLate) {
    auto plc = std::make_unique<sim::VirtualPlc>();
    plc->faults().downloadProgram();
    ASSERT_TRUE(plc->start()) << plc->lastError();
    const std::uint16_t port = plc->port();
    ads::TcpRouterClient client("127.0.0.1", port, 1000ms);
    ads::TcpRouterClient watchRouter("127.0.0.1", port, 1000ms);
    SupervisorOptions options;
    options.recover = true;
    options.stateReadInterval = 50ms;
    options.firstRetry = 50ms;
    options.maxRetry = 200ms;
    options.watch = PortUse::Own;
    options.watchRouter = &watchRouter;
    options.watchOptions.firstRetry = 2s;  // it tries during the outage, gives up its port,
    options.watchOptions.maxRetry = 2s;    // and is back only after the link's Open
    LinkSupervisor supervisor(
        client, [](ads::RouterClient& router) { return std::make_unique<AdsWrapper>(router); },
        options);
    ASSERT_TRUE(supervisor.open());
    ASSERT_TRUE(test::eventually([&] { return supervisor.liveSample().has_value(); }));
    // A new program (version 3), and the Open after it with the watch's connection standing.
    plc->faults().downloadProgram();
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Lost));
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Open));
    ASSERT_TRUE(test::eventually([&] { return supervisor.liveSample().has_value(); }));

    plc.reset();
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Lost));
    std::this_thread::sleep_for(2500ms);  // the outage, past the watch's first try
    sim::ServerOptions same;
    same.port = port;
    plc = std::make_unique<sim::VirtualPlc>(same);
    ASSERT_TRUE(plc->start()) << plc->lastError();
    ASSERT_TRUE(waitForPhase(supervisor, LinkPhase::Open));
    const std::uint64_t generation = supervisor.state().generation;

    // The watch's connection stands again once it reads the new PLC's position.
    ASSERT_TRUE(test::eventually([&] { return supervisor.liveSample().has_value(); }))
        << supervisor.state().reason;
    std::this_thread::sleep_for(300ms);  // what the follower found is entered by then, at least
    const LinkState state = supervisor.state();
    EXPECT_EQ(state.phase, LinkPhase::Open) << state.reason;
    EXPECT_EQ(state.generation, generation) << "lost again, with no fault since the Open";
    supervisor.close();
    supervisor.stop();
}

}  // namespace
}  // namespace tarsen
