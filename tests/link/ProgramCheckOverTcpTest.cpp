// The program check against a PLC that answers each symbol request slowly (within the client's
// time-out), with one name missing: it ends at its deadline, a cancel ends it within half a
// second also while a request waits for its reply, and the supervisor's close() cancels it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ads/TcpRouterClient.h"
#include "link/LinkSupervisor.h"
#include "link/ProgramCheck.h"
#include "tests/support/Eventually.h"
#include "tests/support/MisfitPlc.h"
#include "tests/support/RecordingLink.h"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr auto kTimeout = 1000ms;
constexpr auto kSlowAnswer = 900ms;  // within the time-out
// How long a cancel may take to end the check.
constexpr auto kCancelWithin = 500ms;

test::MisfitScript slowProgram() {
    test::MisfitScript script;
    script.missing = {"GVL_VISU.grTargetPosition"};
    script.symbolReplyDelay = kSlowAnswer;
    return script;
}

ads::AmsAddr runtimeOf(ads::TcpRouterClient& client) {
    ads::AmsAddr runtime{};
    EXPECT_EQ(client.AdsGetLocalAddress(&runtime), 0);
    runtime.port = 851;
    return runtime;
}

TEST(ProgramCheckOverTcp, EndsAtItsDeadlineThoughEachAnswerComesInTime) {
    test::MisfitPlc plc(slowProgram());
    ads::TcpRouterClient client("127.0.0.1", plc.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    const auto start = Clock::now();
    const ProgramReport report =
        checkProgram(client, runtimeOf(client), {.deadline = 2 * kTimeout});
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 2 * kTimeout);
    EXPECT_LT(took, 2 * kTimeout + kCancelWithin) << "eleven slow answers would take 10 s";
    EXPECT_EQ(report.ended, CheckEnd::Deadline);
    EXPECT_EQ(report.rows[0].verdict, ProgramVerdict::Fits);
    EXPECT_THAT(report.stopped, HasSubstr("The program check ended at its deadline of 2 s: the "
                                          "variables from GVL_VISU."));
    // The reply that came after the deadline is dropped: the line serves the next request.
    std::uint8_t version = 0;
    const ads::AmsAddr runtime = runtimeOf(client);
    EXPECT_EQ(client.AdsSyncReadReq(&runtime, ads::ADSIGRP_SYM_VERSION, 0, 1, &version), 0)
        << client.lastError();
}

// A cancel from another thread ends the request that waits for its slow reply, and the check
// with it; the client's reason says the request was cancelled.
TEST(ProgramCheckOverTcp, ACancelEndsARequestThatWaitsForItsReply) {
    test::MisfitPlc plc(slowProgram());
    ads::TcpRouterClient client("127.0.0.1", plc.port(), 5000ms);
    ASSERT_NE(client.AdsPortOpen(), 0);
    const ads::AmsAddr runtime = runtimeOf(client);
    std::atomic<bool> cancel{false};
    std::atomic<Clock::time_point::rep> cancelledAt{0};
    std::thread canceller([&] {
        EXPECT_TRUE(test::eventually([&] { return plc.symbolInfoRequests() >= 2; }));
        cancelledAt = Clock::now().time_since_epoch().count();
        cancel = true;
    });
    const ProgramReport report = checkProgram(client, runtime, {.cancel = &cancel});
    const std::string reason = client.lastError();
    const auto ended = Clock::now();
    canceller.join();
    EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelledAt.load())), kCancelWithin);
    EXPECT_EQ(report.ended, CheckEnd::Cancelled);
    EXPECT_EQ(report.rows[0].verdict, ProgramVerdict::Fits);
    EXPECT_EQ(report.rows[1].verdict, ProgramVerdict::NotAnswered);
    EXPECT_EQ(report.stopped,
              "The program check was cancelled: the variables from GVL_VISU.gbMoveY_BW on were "
              "not checked");
    EXPECT_EQ(reason, "the request was cancelled before its reply came");
    EXPECT_EQ(plc.symbolInfoRequests(), 2U) << "nothing asked after the cancel";
}

// The supervisor's Open fails on the missing name and checks the program; a close() while that
// check waits for a slow answer ends it: open() returns within half a second, and no symbol
// request is sent after the close.
TEST(ProgramCheckOverTcp, TheSupervisorsCloseCancelsItsCheck) {
    test::MisfitPlc plc(slowProgram());
    ads::TcpRouterClient client("127.0.0.1", plc.port(), 5000ms);
    LinkSupervisor supervisor(
        client,
        [](ads::RouterClient& router) { return std::make_unique<test::RecordingLink>(router); },
        SupervisorOptions{});
    auto opened = std::async(std::launch::async, [&] { return supervisor.open(); });
    ASSERT_TRUE(test::eventually([&] { return plc.symbolInfoRequests() >= 1; }, 20s));
    const auto closing = Clock::now();
    std::thread closer([&] { supervisor.close(); });
    ASSERT_EQ(opened.wait_for(kCancelWithin), std::future_status::ready)
        << "the check went on after the close";
    EXPECT_FALSE(opened.get());
    closer.join();
    EXPECT_LT(Clock::now() - closing, 5000ms) << "the close did not wait for the slow answers";
    const std::size_t asked = plc.symbolInfoRequests();
    supervisor.stop();
    EXPECT_EQ(plc.symbolInfoRequests(), asked);
    EXPECT_EQ(plc.liveHandles(), 0U);
}

// A symbol answer later than the time-out (1.5 s against 1 s): the check's request times out and
// its reply comes late, and is dropped. The Close that follows the failed Open releases every
// handle that Open made, with no time-out of its own: the check's time-out was not the link's.
TEST(ProgramCheckOverTcp, ALateAnswerToTheCheckLeavesTheLinksCloseWhole) {
    test::MisfitScript script = slowProgram();
    script.symbolReplyDelay = 1500ms;
    test::MisfitPlc plc(script);
    ads::TcpRouterClient client("127.0.0.1", plc.port(), kTimeout);
    test::RecordingLink* link = nullptr;
    LinkSupervisor supervisor(
        client,
        [&](ads::RouterClient& router) {
            auto made = std::make_unique<test::RecordingLink>(router);
            link = made.get();
            return made;
        },
        SupervisorOptions{});
    EXPECT_FALSE(supervisor.open());
    EXPECT_EQ(plc.liveHandles(), 10U);
    // The late reply arrives before the Close is done.
    supervisor.close();
    EXPECT_EQ(plc.liveHandles(), 0U);
    // Its one failure is the release of the handle Open did not get (1808), never a time-out.
    for (const test::Text& error : link->errors())
        EXPECT_THAT(error.text, ::testing::Not(HasSubstr("1861")));
    supervisor.stop();
}

}  // namespace
}  // namespace tarsen
