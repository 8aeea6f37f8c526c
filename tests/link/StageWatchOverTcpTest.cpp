// The stage watch against the virtual PLC over TCP: what it sees of a moving stage, that it
// teaches nothing, and that on the link's own client it reads only while the link is open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "link/StageWatch.h"
#include "sim/VirtualPlc.h"
#include "tests/support/Eventually.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/MisfitPlc.h"
#include "tests/support/Recorded.h"
#include "tests/support/RecordingLink.h"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;  // catches a hang, not a slow machine

// Short waits: a connection is tried again, and a silence noticed, within a few hundred ms.
StageWatch::Options quickly() {
    StageWatch::Options options;
    options.firstRetry = 50ms;
    options.heartbeat = 100ms;
    options.silenceLimit = 300ms;
    return options;
}

struct StageWatchOverTcp : ::testing::Test {
    sim::VirtualPlc plc;
    std::unique_ptr<ads::TcpRouterClient> linkRouter;
    std::unique_ptr<test::RecordingLink> link;
    test::Recorded<StageSample> readings;

    void SetUp() override {
        ASSERT_TRUE(plc.start());
        linkRouter = std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc.port());
        link = std::make_unique<test::RecordingLink>(*linkRouter);
    }
    void TearDown() override {
        link.reset();
        linkRouter.reset();
    }
    void record(StageWatch& watch) {
        watch.subscribe([this](const StageSample& s) { readings.add(s); });
    }
    std::optional<StageSample> waitFor(const std::function<bool(const StageSample&)>& wanted) {
        return readings.waitFor(readings.size() > 0 ? readings.size() - 1 : 0, wanted, kPatience);
    }
};

TEST_F(StageWatchOverTcp, SeesTheStageMoveAndTeachesNothing) {
    ads::TcpRouterClient watchRouter("127.0.0.1", plc.port());
    StageWatch watch(watchRouter, PortUse::Own, quickly());
    record(watch);
    watch.start();
    const auto atRest = waitFor([](const StageSample& s) { return s.positionKnown(); });
    ASSERT_TRUE(atRest) << "reads with the link closed";
    EXPECT_EQ(atRest->x, 10.0F);
    EXPECT_EQ(atRest->y, 10.0F);
    EXPECT_FALSE(atRest->moving);

    ASSERT_TRUE(link->Open());
    const std::size_t before = readings.size();
    link->set_TargetPosition(30.0F);  // one second at the default 20 units/s
    link->ButtonRight();
    // From here on every value write is refused: the watch reads all the same.
    plc.faults().forceStatus(sim::RequestKind::WriteValue, ads::status::InvalidData);
    ASSERT_TRUE(readings.waitFor(
        before, [](const StageSample& s) { return !s.moving && s.x == 30.0F; }, kPatience))
        << "the move did not end";

    bool sawMoving = false;
    std::size_t between = 0;
    float lastX = 10.0F;
    for (const StageSample& s : readings.since(before)) {
        ASSERT_TRUE(s.positionKnown()) << s.positionStatus;
        EXPECT_EQ(s.y, 10.0F);
        EXPECT_GE(s.x, lastX) << "the position only grows on a move right";
        lastX = s.x;
        sawMoving = sawMoving || s.moving;
        if (s.x > 10.0F && s.x < 30.0F) ++between;
    }
    EXPECT_TRUE(sawMoving);
    EXPECT_GE(between, 3U) << "positions on the way were seen";

    EXPECT_EQ(plc.runtime().taughtPin1(), std::nullopt);
    EXPECT_EQ(plc.runtime().taughtOpposite(), std::nullopt);
    EXPECT_EQ(plc.clientPorts().size(), 2U) << "the watch holds a port of its own";
    watch.stop();
    EXPECT_EQ(plc.handleCount(), test::kHandles) << "only the link's handles are left";
}

TEST_F(StageWatchOverTcp, OnTheLinksClientItReadsOnlyWhileTheLinkIsOpen) {
    StageWatch watch(*linkRouter, PortUse::Shared, quickly());
    record(watch);
    watch.start();
    ASSERT_TRUE(
        waitFor([](const StageSample& s) { return s.positionStatus == ads::status::PortNotOpen; }));
    EXPECT_EQ(plc.connectionCount(), 0U) << "no connection of its own";

    ASSERT_TRUE(link->Open());
    const auto reading = waitFor([](const StageSample& s) { return s.positionKnown(); });
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->x, 10.0F);
    EXPECT_EQ(plc.clientPorts().size(), 1U) << "no port of its own";
    EXPECT_EQ(plc.handleCount(), 11U + 7U);

    // Closed under it: the watch finds the link closed, and a link opened anew is picked up.
    link->Close();
    ASSERT_TRUE(waitFor([](const StageSample& s) { return !s.positionKnown(); }));
    ASSERT_TRUE(link->Open());
    ASSERT_TRUE(waitFor([](const StageSample& s) { return s.positionKnown(); }));
    EXPECT_EQ(plc.handleCount(), 11U + 7U) << "its handles made anew on the new connection";

    watch.stop();
    EXPECT_EQ(plc.handleCount(), test::kHandles);
    EXPECT_EQ(plc.clientPorts().size(), 1U) << "the link's port stays open";
    EXPECT_TRUE(link->errors().empty());
}

// In STOP the PLC answers reads and sends its notifications: the watch reads on and keeps what
// it made, so that the position stays in view.
TEST_F(StageWatchOverTcp, ReadsOnWhileThePlcIsInStop) {
    ads::TcpRouterClient watchRouter("127.0.0.1", plc.port());
    StageWatch watch(watchRouter, PortUse::Own, quickly());
    std::atomic<int> silences{0};
    watch.onSilence([&] { ++silences; });
    record(watch);
    watch.start();
    ASSERT_TRUE(waitFor([](const StageSample& s) { return s.positionKnown(); }));
    plc.faults().stopRuntime();
    std::this_thread::sleep_for(1s);  // three silence limits, ten heartbeats
    const std::optional<StageSample> reading = watch.last();
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->positionKnown()) << reading->positionStatus;
    EXPECT_EQ(reading->x, 10.0F);
    EXPECT_EQ(silences.load(), 0) << "the heartbeat goes on in STOP";
    EXPECT_EQ(watch.attempts(), 0U) << "nothing was made anew";
    EXPECT_LE(std::chrono::steady_clock::now() - reading->receivedAt, 500ms)
        << "its age shows the heartbeat's samples";
}

// Each reading says its age: the PLC's time stamp of its newest value, exactly as the notification
// carried it, and when that value arrived here; a polled one has no stamp.
TEST(StageWatchReadingAge, TheStampOfTheNewestValueAndWhenItArrived) {
    constexpr std::uint64_t kFirst = 133'500'000'000'000'000ULL;  // FILETIME, in 2024
    constexpr std::uint64_t kMoved = kFirst + 12'345'678;
    test::MisfitPlc plc;
    ASSERT_TRUE(plc.valid());
    plc.setStamp(kFirst);
    ads::TcpRouterClient router("127.0.0.1", plc.port());
    StageWatch watch(router, PortUse::Own, quickly());
    watch.setGeneration(7);
    watch.start();
    ASSERT_TRUE(test::eventually([&] {
        const auto last = watch.last();
        return last && last->plcTime == kFirst;
    })) << "the first samples carry the stamp";

    const auto before = std::chrono::steady_clock::now();
    plc.setStamp(kMoved);
    plc.setReal("GVL_VISU.grPosPin1Y", 12.5F);
    ASSERT_TRUE(test::eventually([&] {
        const auto last = watch.last();
        return last && last->y == 12.5F;
    }));
    const auto after = std::chrono::steady_clock::now();
    const StageSample reading = *watch.last();
    EXPECT_EQ(reading.plcTime, kMoved);
    EXPECT_GE(reading.receivedAt, before);
    EXPECT_LE(reading.receivedAt, after);
    EXPECT_EQ(reading.generation, 7U);
    watch.stop();

    test::MisfitScript refusing;
    refusing.refuseAdds = ads::status::ServiceNotSupported;
    test::MisfitPlc polledPlc(refusing);
    ads::TcpRouterClient polledRouter("127.0.0.1", polledPlc.port());
    StageWatch polled(polledRouter, PortUse::Own, quickly());
    const auto started = std::chrono::steady_clock::now();
    polled.start();
    ASSERT_TRUE(test::eventually([&] {
        const auto last = polled.last();
        return last && last->positionKnown();
    }));
    EXPECT_TRUE(polled.last()->polled);
    EXPECT_EQ(polled.last()->plcTime, 0U);
    EXPECT_GE(polled.last()->receivedAt, started);
}

}  // namespace
}  // namespace tarsen
