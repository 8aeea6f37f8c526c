// The read-only stage monitor: what it sends (a scripted router) and what it sees of a moving stage
// (the virtual PLC over TCP).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "link/StageMonitor.h"
#include "sim/VirtualPlc.h"
#include "tests/support/RecordingLink.h"
#include "tests/support/ScriptedRouter.h"

namespace tarsen {
namespace {

using test::Answer;
using test::Call;
using test::CallKind;
using test::ScriptedRouter;
using PortUse = StageMonitor::PortUse;

// ---- what goes to the router ----------------------------------------------------------------

// No call of the monitor may write a PLC variable: the only writes are handle releases.
void expectNoValueWritten(const ScriptedRouter& router) {
    for (const Call& call : router.callsOf(CallKind::Write))
        EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_RELEASEHND) << "a value was written";
}

// The scripted answers lean on the default router numbering handles from 100 in the order they are
// asked for: 100 is the first name in the list below (X), 101 the second (Y), 104 the fifth
// (gbMoveX_BW). Asking for the names in another order would feed these values to the wrong fields.
TEST(StageMonitorCalls, ReadsPositionAndMoveFlagsByHandleAndWritesNothing) {
    ScriptedRouter router;
    router.answer = [&](const Call& call) -> Answer {
        if (call.kind == CallKind::Read && call.indexOffset == 100)
            return {0, test::bytesOf(12.5F)};
        if (call.kind == CallKind::Read && call.indexOffset == 101)
            return {0, test::bytesOf(-3.0F)};
        if (call.kind == CallKind::Read && call.indexOffset == 104) return {0, {1}};  // X backward
        return router.byDefault(call);
    };
    {
        // The inner scope ends the monitor's life before the calls are counted, so the releases
        // and the port close made by its destructor are among them.
        StageMonitor monitor(router, PortUse::Own, 852);
        for (int i = 0; i < 3; ++i) {
            const StageReading reading = monitor.read();
            ASSERT_TRUE(reading.ok()) << reading.status;
            EXPECT_EQ(reading.x, 12.5F);
            EXPECT_EQ(reading.y, -3.0F);
            EXPECT_TRUE(reading.moving);
        }
    }
    std::vector<std::string> names;
    for (const Call& call : router.callsOf(CallKind::ReadWrite)) {
        EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_HNDBYNAME);
        names.push_back(call.writtenText());
    }
    // ElementsAre checks order and number as well as the names, so a second round of handle
    // requests during the three reads would fail here.
    EXPECT_THAT(names, ::testing::ElementsAre("GVL_VISU.grPosPin1X", "GVL_VISU.grPosPin1Y",
                                              "GVL_VISU.gbMoveY_FW", "GVL_VISU.gbMoveY_BW",
                                              "GVL_VISU.gbMoveX_BW", "GVL_VISU.gbMoveX_FW"))
        << "handles are made once, for the six variables read";
    // Three reads of six variables each, 3 x 6 = 18: every read fetches all six values again
    // through the handles made by the first.
    EXPECT_EQ(router.callsOf(CallKind::Read).size(), 18U);
    for (const Call& call : router.callsOf(CallKind::Read)) {
        EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_VALBYHND);
        ASSERT_TRUE(call.addr.has_value());
        EXPECT_EQ(call.addr->port, 852);
    }
    EXPECT_EQ(router.callsOf(CallKind::Write).size(), 6U) << "all six released at the end";
    expectNoValueWritten(router);
    EXPECT_EQ(router.callsOf(CallKind::PortOpen).size(), 1U);
    EXPECT_EQ(router.callsOf(CallKind::PortClose).size(), 1U);
}

// The first read makes six handles and release() gives them back; the second read has to make six
// new ones, which the destructor returns. That gives 6 + 6 = 12 release writes, while the port
// stays untouched because it belongs to whoever shares it.
TEST(StageMonitorCalls, SharedPortIsNeverOpenedNorClosed) {
    ScriptedRouter router;
    {
        StageMonitor monitor(router, PortUse::Shared);
        EXPECT_TRUE(monitor.read().ok());
        monitor.release();
        EXPECT_TRUE(monitor.read().ok());
    }
    EXPECT_TRUE(router.callsOf(CallKind::PortOpen).empty());
    EXPECT_TRUE(router.callsOf(CallKind::PortClose).empty());
    EXPECT_EQ(router.callsOf(CallKind::Write).size(), 12U)
        << "released twice: by release, at the end";
    expectNoValueWritten(router);
}

TEST(StageMonitorCalls, AFailedReadStartsOverExceptAfterATimeOutAndReleasesOnlyOverALinkThatWorks) {
    struct Case {
        std::int32_t status;
        std::size_t releases;  // after the failed read
        std::size_t portCloses;
        std::size_t portOpens;  // after the next read
    };
    // SymbolNotFound is an answer, so the link still works: the six handles go back, then the port
    // is closed. After SocketError nothing can be delivered, so the port is closed without
    // releases. Timeout keeps both port and handles, and the next read carries on with them, hence
    // one open in all.
    for (const Case c :
         {Case{ads::status::SymbolNotFound, 6, 1, 2}, Case{ads::status::SocketError, 0, 1, 2},
          Case{ads::status::Timeout, 0, 0, 1}}) {
        SCOPED_TRACE(c.status);
        ScriptedRouter router;
        bool fail = true;
        router.answer = [&](const Call& call) -> Answer {
            // Only value reads fail. The handle requests before them still succeed, so the monitor
            // already holds all six handles when the failure arrives. The lambda captures the flag
            // by reference, so clearing it below lets the same monitor recover.
            if (call.kind == CallKind::Read && fail) return {c.status, {}};
            return router.byDefault(call);
        };
        StageMonitor monitor(router, PortUse::Own);
        EXPECT_EQ(monitor.read().status, c.status);
        EXPECT_EQ(router.callsOf(CallKind::Write).size(), c.releases);
        EXPECT_EQ(router.callsOf(CallKind::PortClose).size(), c.portCloses);
        fail = false;
        EXPECT_TRUE(monitor.read().ok());
        EXPECT_EQ(router.callsOf(CallKind::PortOpen).size(), c.portOpens);
        // Each port opening brings one set of six handles: 12 requests where the monitor started
        // over, 6 after the time-out.
        EXPECT_EQ(router.callsOf(CallKind::ReadWrite).size(), 6U * c.portOpens)
            << "handles are made again only after the link failed or the PLC refused";
    }
}

TEST(StageMonitorCalls, NoOpenPortIsReportedWithoutARequest) {
    ScriptedRouter router;
    router.answer = [&](const Call& call) -> Answer {
        // Port 0 means that none was opened, which is how the owning monitor finds out. The
        // sharing one opens no port itself and learns it from the refused local address.
        if (call.kind == CallKind::PortOpen) return {0, {}};
        if (call.kind == CallKind::GetLocalAddress) return {ads::status::PortNotOpen, {}};
        return router.byDefault(call);
    };
    StageMonitor own(router, PortUse::Own);
    EXPECT_EQ(own.read().status, ads::status::PortNotOpen);
    StageMonitor shared(router, PortUse::Shared);
    EXPECT_EQ(shared.read().status, ads::status::PortNotOpen);
    EXPECT_TRUE(router.callsOf(CallKind::ReadWrite).empty());
    EXPECT_TRUE(router.callsOf(CallKind::Read).empty());
}

// ---- against the virtual PLC ----------------------------------------------------------------

struct StageMonitorOverTcp : ::testing::Test {
    sim::VirtualPlc plc;
    std::unique_ptr<ads::TcpRouterClient> linkRouter;
    std::unique_ptr<test::RecordingLink> link;

    void SetUp() override {
        ASSERT_TRUE(plc.start());
        linkRouter = std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc.port());
        link = std::make_unique<test::RecordingLink>(*linkRouter);
    }
    void TearDown() override {
        // The link was built on *linkRouter, so it has to go before the client it refers to.
        link.reset();
        linkRouter.reset();
    }
};

TEST_F(StageMonitorOverTcp, SeesTheStageMoveAndTeachesNothing) {
    ads::TcpRouterClient monitorRouter("127.0.0.1", plc.port());
    StageMonitor monitor(monitorRouter, PortUse::Own);

    const StageReading atRest = monitor.read();
    ASSERT_TRUE(atRest.ok()) << "reads with the link closed: " << atRest.status;
    EXPECT_EQ(atRest.x, 10.0F);
    EXPECT_EQ(atRest.y, 10.0F);
    EXPECT_FALSE(atRest.moving);

    ASSERT_TRUE(link->Open());
    // The stage starts at 10, so the way is 20 units. Polling every 50 ms gives up to about 20
    // readings during the move; only three in between are demanded below, which leaves room for a
    // slow machine.
    link->set_TargetPosition(30.0F);  // one second at the default 20 units/s
    link->ButtonRight();
    // From here on every value write is refused: the monitor reads all the same.
    plc.faults().forceStatus(sim::RequestKind::WriteValue, ads::status::InvalidData);

    std::vector<float> xs;
    bool sawMoving = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const StageReading reading = monitor.read();
        ASSERT_TRUE(reading.ok()) << reading.status;
        EXPECT_EQ(reading.y, 10.0F);
        xs.push_back(reading.x);
        sawMoving = sawMoving || reading.moving;
        // Both conditions are needed: a reading at rest alone could come from before the move has
        // begun, and the target position alone could still carry a set move flag.
        if (!reading.moving && reading.x == 30.0F) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the move did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(sawMoving);
    std::size_t between = 0;
    for (std::size_t i = 1; i < xs.size(); ++i) {
        EXPECT_GE(xs[i], xs[i - 1]) << "the position only grows on a move right";
        // The bounds are strict, so readings at the start or at the target do not count as seen on
        // the way.
        if (xs[i] > 10.0F && xs[i] < 30.0F) ++between;
    }
    EXPECT_GE(between, 3U) << "positions on the way were seen";

    EXPECT_EQ(plc.runtime().taughtPin1(), std::nullopt);
    EXPECT_EQ(plc.runtime().taughtOpposite(), std::nullopt);
    EXPECT_EQ(plc.clientPorts().size(), 2U) << "the monitor holds a port of its own";
    monitor.release();
    EXPECT_EQ(plc.handleCount(), 11U) << "only the link's handles are left";
}

TEST_F(StageMonitorOverTcp, SharingTheLinksRouterClientReadsOnlyWhileTheLinkIsOpen) {
    StageMonitor monitor(*linkRouter, PortUse::Shared);
    EXPECT_EQ(monitor.read().status, ads::status::PortNotOpen);
    // The failed read did not make the shared client connect; only opening the link does that.
    EXPECT_EQ(plc.connectionCount(), 0U);

    ASSERT_TRUE(link->Open());
    const StageReading reading = monitor.read();
    ASSERT_TRUE(reading.ok()) << reading.status;
    EXPECT_EQ(reading.x, 10.0F);
    EXPECT_EQ(plc.clientPorts().size(), 1U) << "no port of its own";
    // The link's 11 handles and the monitor's 6 live on the same port.
    EXPECT_EQ(plc.handleCount(), 17U);

    monitor.release();
    EXPECT_EQ(plc.handleCount(), 11U);
    link->Close();
    EXPECT_EQ(monitor.read().status, ads::status::PortNotOpen);

    // A link opened anew is picked up, also when the monitor was not released before a close.
    ASSERT_TRUE(link->Open());
    EXPECT_TRUE(monitor.read().ok());
    link->Close();
    ASSERT_TRUE(link->Open());
    // The monitor still holds handles from the closed connection, and its read reports the failure
    // instead of retrying unseen. That failure makes it drop them, so the following read makes new
    // ones and succeeds. A caller must expect one failed reading after such a reopening.
    EXPECT_FALSE(monitor.read().ok()) << "the handles of the old connection are gone";
    EXPECT_TRUE(monitor.read().ok());
    // The monitor's failed reads stay its own: sharing the client raises no error on the link.
    EXPECT_TRUE(link->errors().empty());
}

}  // namespace
}  // namespace tarsen
