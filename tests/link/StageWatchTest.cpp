// The stage watch on notifications: what it reads, how it falls back to polling, and that it
// leaves no handle or notification behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/StageWatch.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakePlc.h"
#include "tests/support/ScriptedRouter.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 5s;  // catches a hang, not a slow machine
const std::string kX = "GVL_VISU.grPosPin1X";
const std::string kY = "GVL_VISU.grPosPin1Y";
const std::string kTarget = "GVL_VISU.grTargetPosition";

// Every reading the watch gave, to wait for one that fits.
struct Readings {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<StageSample> seen;

    void take(const StageSample& sample) {
        {
            std::lock_guard guard(lock);
            seen.push_back(sample);
        }
        arrived.notify_all();
    }
    bool waitFor(const std::function<bool(const StageSample&)>& fits) {
        std::unique_lock guard(lock);
        return arrived.wait_for(guard, kPatience,
                                [&] { return !seen.empty() && fits(seen.back()); });
    }
    StageSample latest() {
        std::lock_guard guard(lock);
        return seen.back();
    }
};

StageWatch::Options fastOptions() {
    StageWatch::Options options;
    options.pollInterval = 20ms;
    options.firstRetry = 30ms;
    return options;
}

struct Watched {
    FakePlc plc;
    FakePlcClient client{plc};
    Readings readings;
    StageWatch watch;

    explicit Watched(PortUse use = PortUse::Own, StageWatch::Options options = fastOptions())
        : watch(client, use, options) {
        plc.timeout = 50ms;
        plc.sendCycles();
        watch.subscribe([this](const StageSample& sample) { readings.take(sample); });
    }
    ~Watched() { plc.endCycles(); }  // before the watch and its sinks go
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    bool waitForPosition(float x, float y) {
        return readings.waitFor(
            [&](const StageSample& s) { return s.positionKnown() && s.x == x && s.y == y; });
    }
};

TEST(StageWatch, NotificationsOnChangeBecomeReadings) {
    Watched t;
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F)) << "the first values are read";
    EXPECT_EQ(t.plc.liveNotifications(), 7U + 1U) << "one on change each, and X's heartbeat";
    const auto settings = t.plc.notificationSettings();
    ASSERT_EQ(settings.size(), 8U);
    for (std::size_t i = 0; i < 7U; ++i) {
        EXPECT_EQ(settings[i].mode, ads::TransmissionMode::ServerOnChange);
        EXPECT_EQ(settings[i].cycleTime, 10ms);
    }
    EXPECT_EQ(settings[7].mode, ads::TransmissionMode::ServerCycle);
    EXPECT_EQ(settings[7].cycleTime, 1s);
    EXPECT_EQ(settings[7].length, 4U);
    const std::size_t readsAtStart = t.plc.reads();

    t.plc.setReal(kX, 12.5F);
    ASSERT_TRUE(t.waitForPosition(12.5F, 10.0F));
    // Samples of another width than the variable's: StageWatchMisfitSamples.
    t.plc.setReal(kX, 13.0F);
    ASSERT_TRUE(t.waitForPosition(13.0F, 10.0F));
    t.plc.setFlag("GVL_VISU.gbMoveX_FW", true);
    ASSERT_TRUE(t.readings.waitFor([](const StageSample& s) { return s.moving; }));
    t.plc.setReal(kTarget, 30.0F);
    ASSERT_TRUE(t.readings.waitFor([](const StageSample& s) { return s.target == 30.0F; }));
    const StageSample last = t.readings.latest();
    EXPECT_FALSE(last.polled);
    EXPECT_EQ(last.flagsStatus, 0);
    EXPECT_EQ(t.plc.reads(), readsAtStart) << "with notifications nothing is polled";
    EXPECT_EQ(t.plc.handleRequests(), 7U);
}

// A PLC sends an added notification's first sample from its last cycle; a read by handle right
// after it can be newer (a write that the next cycle will tell). The first sample was asked for
// before the read, so the read's value stands.
TEST(StageWatch, AFirstSampleOlderThanTheReadAfterItDoesNotUndoTheRead) {
    Watched t;
    t.plc.sendsFirstSample = true;
    t.plc.setBeforeTheCycle("GVL_VISU.gbMoveX_FW", {1});
    t.plc.setBeforeTheCycle(kTarget, bytesOf(100.0F));
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    t.plc.setReal(kX, 11.0F);  // comes after whatever the watch still held
    ASSERT_TRUE(t.waitForPosition(11.0F, 10.0F));
    std::lock_guard seen(t.readings.lock);
    for (const StageSample& sample : t.readings.seen) {
        if (!sample.positionKnown()) continue;
        EXPECT_TRUE(sample.moving) << "at X " << sample.x;
        EXPECT_EQ(sample.target, 100.0F) << "at X " << sample.x;
    }
}

// What goes to the router, on a client that takes no notifications: handles by name, reads by
// handle at the runtime's port, and no value written, only the handles released at the end. Its
// own port it opens and closes; the link's it leaves alone.
TEST(StageWatch, ReadsByHandleAndWritesNoVariable) {
    for (const PortUse use : {PortUse::Own, PortUse::Shared}) {
        SCOPED_TRACE(use == PortUse::Own ? "own port" : "shared port");
        ScriptedRouter router;  // refuses notifications (1793): the values are polled
        router.answer = [&](const Call& call) -> Answer {
            if (call.kind != CallKind::Read) return router.byDefault(call);
            switch (call.indexOffset) {  // handles 100 to 106, made in the order of the slots
                case 100:
                    return {0, bytesOf(12.5F)};
                case 101:
                    return {0, bytesOf(-3.0F)};
                case 104:
                    return {0, {1}};  // X backward
                case 106:
                    return {0, bytesOf(30.0F)};
                default:
                    return {0, {0, 0, 0, 0}};
            }
        };
        StageWatch::Options options = fastOptions();
        options.adsPort = 852;
        StageWatch watch(router, use, options);
        Readings readings;
        watch.subscribe([&](const StageSample& sample) { readings.take(sample); });
        watch.start();
        ASSERT_TRUE(readings.waitFor([](const StageSample& s) {
            return s.positionKnown() && s.x == 12.5F && s.y == -3.0F && s.moving &&
                   s.target == 30.0F;
        }));
        watch.stop();

        std::vector<std::string> names;
        for (const Call& call : router.callsOf(CallKind::ReadWrite)) {
            EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_HNDBYNAME);
            names.push_back(call.writtenText());
        }
        EXPECT_THAT(names,
                    ::testing::ElementsAre(kX, kY, "GVL_VISU.gbMoveY_FW", "GVL_VISU.gbMoveY_BW",
                                           "GVL_VISU.gbMoveX_BW", "GVL_VISU.gbMoveX_FW", kTarget))
            << "handles are made once, for the seven variables read";
        for (const Call& call : router.callsOf(CallKind::Read)) {
            EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_VALBYHND);
            EXPECT_TRUE(router.addressedAsGiven(call, 852));
        }
        const std::vector<Call> writes = router.callsOf(CallKind::Write);
        EXPECT_EQ(writes.size(), 7U) << "the seven handles released at the end";
        for (const Call& call : writes)
            EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_RELEASEHND) << "a value was written";
        const std::size_t portCalls = use == PortUse::Own ? 1U : 0U;
        EXPECT_EQ(router.callsOf(CallKind::PortOpen).size(), portCalls);
        EXPECT_EQ(router.callsOf(CallKind::PortClose).size(), portCalls);
    }
}

TEST(StageWatch, FallsBackToPollingWhenThePlcRefusesNotificationsAndSaysSo) {
    for (const std::int32_t refusal : {1793, 1811}) {
        SCOPED_TRACE(refusal);
        Watched t;
        t.plc.refuseNotifications(refusal);
        t.watch.start();
        ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
        EXPECT_TRUE(t.readings.latest().polled);
        EXPECT_EQ(t.readings.latest().refusal, refusal);
        EXPECT_EQ(t.plc.liveNotifications(), 0U);
        t.plc.setReal(kY, -3.0F);
        EXPECT_TRUE(t.waitForPosition(10.0F, -3.0F)) << "seen by polling";
    }
}

TEST(StageWatch, TimeOutsKeepTheHandles) {
    Watched t;
    t.plc.refuseNotifications(1793);  // polled: every poll is a request that can time out
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    t.plc.setSilent(true);
    ASSERT_TRUE(t.readings.waitFor([](const StageSample& s) { return s.positionStatus == 1861; }));
    std::this_thread::sleep_for(300ms);  // several polls that time out
    t.plc.setSilent(false);
    t.plc.setReal(kX, 1.0F);
    ASSERT_TRUE(t.waitForPosition(1.0F, 10.0F));
    EXPECT_EQ(t.plc.handleRequests(), 7U) << "no handle was made again";
    EXPECT_EQ(t.plc.liveHandles(), 7U);
}

TEST(StageWatch, AMoveFlagThatCannotBeReadDoesNotHideThePosition) {
    Watched t;
    t.plc.refuseNotifications(1793);
    t.plc.failReadsOf("GVL_VISU.gbMoveY_BW", 1808);
    t.watch.start();
    ASSERT_TRUE(t.readings.waitFor([](const StageSample& s) { return s.flagsStatus == 1808; }));
    const StageSample sample = t.readings.latest();
    EXPECT_TRUE(sample.positionKnown());
    EXPECT_EQ(sample.x, 10.0F);
    EXPECT_EQ(sample.targetStatus, 0);
}

// The reason comes with the reading, as the watch's own client gave it for that request: a host
// never asks the client afterwards (when another request may have spoken since).
TEST(StageWatch, APositionNotReadCarriesTheClientsReasonAndAReadOneNone) {
    Watched t;
    t.plc.refuseNotifications(1793);
    t.plc.failReadsOf(kY, 1808);
    t.watch.start();
    ASSERT_TRUE(t.readings.waitFor([](const StageSample& s) { return s.positionStatus == 1808; }));
    EXPECT_EQ(t.readings.latest().positionReason, "the PLC failed the read of " + kY);
    EXPECT_TRUE(t.readings.latest().flagsStatus == 0) << "the reads after it succeeded";

    t.plc.failReadsOf(kY, 0);
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    EXPECT_EQ(t.readings.latest().positionReason, "");
}

TEST(StageWatch, StopDeletesTheNotificationsAndReleasesTheHandles) {
    {
        Watched own;
        own.watch.start();
        ASSERT_TRUE(own.waitForPosition(10.0F, 10.0F));
        own.watch.stop();
        bool connected = true;
        own.client.AdsGetConnectionState(&connected);
        EXPECT_FALSE(connected) << "its own port is closed";
    }
    // Over a shared connection nothing goes with a port: the watch must give back each one.
    Watched shared(PortUse::Shared);
    ASSERT_NE(shared.client.AdsPortOpen(), 0);
    shared.watch.start();
    ASSERT_TRUE(shared.waitForPosition(10.0F, 10.0F));
    ASSERT_EQ(shared.plc.liveHandles(), 7U);
    shared.watch.stop();
    EXPECT_EQ(shared.plc.liveNotifications(), 0U);
    EXPECT_EQ(shared.plc.liveHandles(), 0U);
    bool connected = false;
    shared.client.AdsGetConnectionState(&connected);
    EXPECT_TRUE(connected) << "the shared port stays open";
}

TEST(StageWatch, AReadingFromBeforeAStopIsNotTakenForTheLiveOne) {
    Watched t;
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    t.watch.stop();
    t.plc.setReal(kX, 40.0F);  // moved by another client while nothing watched
    t.watch.start();
    const std::optional<StageSample> first = t.watch.last();
    EXPECT_TRUE(!first || first->x == 40.0F) << "the stage was taken to be at " << first->x;
    EXPECT_TRUE(t.waitForPosition(40.0F, 10.0F));
}

// The link was opened again while a read of X was on its way: the value it brings is of the old
// generation, and never given as a reading of the new one; the values are read anew instead.
TEST(StageWatch, AReadingOfAnOlderGenerationIsNeverGiven) {
    ScriptedRouter router;  // refuses notifications (1793): the values are polled
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    bool held = false;
    float x = 1.0F;
    router.answer = [&](const Call& call) -> Answer {
        if (call.kind != CallKind::Read) return router.byDefault(call);
        if (call.indexOffset != 100) return {0, {0, 0, 0, 0}};  // X's handle is the first
        std::unique_lock guard(lock);
        const float value = x;  // as the PLC had it when the request came
        held = hold;
        changed.notify_all();
        changed.wait(guard, [&] { return !hold; });
        return {0, bytesOf(value)};
    };
    StageWatch watch(router, PortUse::Own, fastOptions());
    Readings readings;
    watch.subscribe([&](const StageSample& sample) { readings.take(sample); });
    watch.setGeneration(1);
    watch.start();
    ASSERT_TRUE(readings.waitFor([](const StageSample& s) { return s.x == 1.0F; }));
    EXPECT_EQ(readings.latest().generation, 1U);

    std::unique_lock guard(lock);
    hold = true;
    ASSERT_TRUE(changed.wait_for(guard, kPatience, [&] { return held; })) << "a poll of X waits";
    x = 2.0F;
    watch.setGeneration(2);
    EXPECT_FALSE(watch.last()) << "nothing of generation 2 was read yet";
    const std::size_t before = readings.seen.size();
    hold = false;
    guard.unlock();
    changed.notify_all();

    ASSERT_TRUE(eventually([&] {
        const auto last = watch.last();
        EXPECT_TRUE(!last || (last->generation == 2U && last->x == 2.0F))
            << "given: generation " << last->generation << ", X " << last->x;
        return last.has_value();
    }));
    std::lock_guard seen(readings.lock);
    for (std::size_t i = before; i < readings.seen.size(); ++i) {
        EXPECT_EQ(readings.seen[i].generation, 2U);
        EXPECT_EQ(readings.seen[i].x, 2.0F);
    }
}

TEST(StageWatch, AReadingFromBeforeALostConnectionIsNeverGivenAsLive) {
    Watched t;
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    t.plc.refuseConnections(true);
    t.client.loseConnection();
    t.plc.setReal(kX, 40.0F);  // moved while nothing was connected
    const auto until = std::chrono::steady_clock::now() + 300ms;  // several tries again
    while (std::chrono::steady_clock::now() < until) {
        const auto last = t.watch.last();
        ASSERT_TRUE(!last || (!last->positionKnown() && last->x == 0.0F && last->target == 0.0F))
            << "the stage was taken to be at " << last->x;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(t.watch.last());
    EXPECT_EQ(t.watch.last()->positionStatus, 1864) << "it says why nothing is read";

    t.plc.refuseConnections(false);
    ASSERT_TRUE(eventually([&] {
        const auto last = t.watch.last();
        return last && last->positionKnown();
    }));
    EXPECT_EQ(t.watch.last()->x, 40.0F);
    EXPECT_GE(t.watch.attempts(), 2U) << "each try again counted";
}

TEST(StageWatch, MakesHandlesAndNotificationsAnewAfterALostConnectionOrARestart) {
    Watched t;
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));

    t.client.loseConnection();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (t.plc.handleRequests() < 14U && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(t.plc.handleRequests(), 14U) << "connected again, once";
    t.plc.setReal(kX, 2.0F);
    ASSERT_TRUE(t.waitForPosition(2.0F, 10.0F)) << "notifications again";

    t.plc.restartProgram();  // the PLC's notifications end with the old program
    t.watch.restart();
    while (t.plc.handleRequests() < 21U && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    t.plc.setReal(kX, 3.0F);
    ASSERT_TRUE(t.waitForPosition(3.0F, 10.0F));
    EXPECT_EQ(t.plc.liveHandles(), 7U) << "the stale ones were released";
    EXPECT_EQ(t.plc.liveNotifications(), 8U);
}

// A restart asked while a connection is being made (the host's Open as the watch reconnects) is
// done after it: that connection never stands, the one made after it does. A restart or a lost
// connection ends a connection that stands at once.
TEST(StageWatch, ItsConnectionStandsOnlyWithNoRestartOrLossAskedSinceItWasMade) {
    Watched t;
    std::atomic<int> ups = 0;
    std::atomic<int> downs = 0;
    std::atomic<bool> stoodUntilTheRestart = false;
    std::atomic<bool> stoodUntilTheSecondRestart = true;
    t.watch.onConnection({[&](const ads::AmsAddr&) {
                              if (ups++ == 0) t.watch.restart();
                          },
                          [&] {
                              // Told as the restart takes the connection down: the one after it
                              // may stand again at once, against this fake PLC.
                              const int down = downs++;
                              const bool stands = t.watch.connectionStands();
                              if (down == 0) stoodUntilTheRestart = stands;
                              if (down == 1) stoodUntilTheSecondRestart = stands;
                          }});
    EXPECT_FALSE(t.watch.connectionStands()) << "not started";
    t.watch.start();
    ASSERT_TRUE(eventually([&] { return t.watch.connectionStands(); }, kPatience));
    EXPECT_EQ(ups, 2) << "made again after the restart";
    EXPECT_FALSE(stoodUntilTheRestart) << "the connection the restart was asked during";
    EXPECT_EQ(t.plc.handleRequests(), 14U);

    t.watch.restart();
    ASSERT_TRUE(eventually([&] { return downs == 2; }, kPatience));
    EXPECT_FALSE(stoodUntilTheSecondRestart) << "from a restart on";
    ASSERT_TRUE(eventually([&] { return t.watch.connectionStands(); }, kPatience));
    EXPECT_EQ(t.plc.liveNotifications(), 8U);
    t.client.loseConnection();
    EXPECT_FALSE(t.watch.connectionStands()) << "from a lost connection on";
}

// The heartbeat: at rest nothing else comes, so a program restarted without a word and a line
// that went silent both show as silence, which the host hears of at once.
struct Silence {
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> told;

    void note() {
        std::lock_guard guard(lock);
        told.push_back(std::chrono::steady_clock::now());
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return told.size();
    }
    std::chrono::steady_clock::time_point first() {
        std::lock_guard guard(lock);
        return told.at(0);
    }
};

StageWatch::Options beatingOptions() {
    StageWatch::Options options = fastOptions();
    options.heartbeat = 50ms;
    options.silenceLimit = 300ms;
    return options;
}

TEST(StageWatch, AProgramRestartedAtRestIsNoticedByItsSilenceAndWatchedAnew) {
    Watched t(PortUse::Own, beatingOptions());
    Silence silence;
    t.watch.onSilence([&] { silence.note(); });
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    std::this_thread::sleep_for(600ms);  // twice the limit at rest: the heartbeat keeps it quiet
    EXPECT_EQ(silence.count(), 0U);

    t.plc.restartProgram();  // its notifications end; nothing is asked at rest
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (t.plc.handleRequests() < 14U && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(t.plc.handleRequests(), 14U) << "handles made anew after the check read's 1809";
    EXPECT_EQ(silence.count(), 1U);
    t.plc.setReal(kX, 5.0F);
    ASSERT_TRUE(t.waitForPosition(5.0F, 10.0F)) << "notifications again";
    EXPECT_EQ(t.plc.liveHandles(), 7U);
    EXPECT_EQ(t.plc.liveNotifications(), 8U);
}

TEST(StageWatch, ASilentLineIsToldWithinTheLimitWhateverTheReplyTimeOut) {
    Watched t(PortUse::Own, beatingOptions());
    t.plc.timeout = 10s;
    Silence silence;
    t.watch.onSilence([&] { silence.note(); });
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    const auto pulled = std::chrono::steady_clock::now();
    t.plc.setSilent(true);
    const auto deadline = pulled + kPatience;
    while (silence.count() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(silence.count(), 1U);
    // The heartbeat before the pull came at most one cycle before it.
    EXPECT_LE(silence.first() - pulled, 300ms + 50ms + 200ms) << "not after the reply time-out";
    EXPECT_GE(silence.first() - pulled, 300ms - 50ms - 10ms);

    t.plc.setSilent(false);  // the check read ends; the handles are kept
    t.plc.setReal(kX, 6.0F);
    ASSERT_TRUE(t.waitForPosition(6.0F, 10.0F));
    EXPECT_EQ(t.plc.handleRequests(), 7U);
}

TEST(StageWatch, PollingNeedsNoHeartbeat) {
    Watched t(PortUse::Own, beatingOptions());
    t.plc.refuseNotifications(1793);
    Silence silence;
    t.watch.onSilence([&] { silence.note(); });
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(silence.count(), 0U);
    EXPECT_EQ(t.plc.handleRequests(), 7U);
}

TEST(StageWatch, APolledReadOfAStaleHandleMakesThemAnew) {
    Watched t;
    t.plc.refuseNotifications(1811);
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    t.plc.restartProgram();
    t.plc.setReal(kX, 4.0F);
    ASSERT_TRUE(t.waitForPosition(4.0F, 10.0F));
    EXPECT_EQ(t.plc.handleRequests(), 14U);
    EXPECT_EQ(t.plc.liveHandles(), 7U);
}

// On notifications the watch waits no longer than its silence limit for the next sample, though
// it looks at the line only every heartbeat at rest: a silence is told about one limit after the
// last sample, not at the heartbeat after it (two heartbeats on here).
TEST(StageWatch, ASilenceIsToldAtItsLimitNotAtTheNextLookAtTheLine) {
    StageWatch::Options options = fastOptions();
    options.heartbeat = 1500ms;
    options.silenceLimit = 1600ms;
    Watched t(PortUse::Own, options);
    Silence silence;
    t.watch.onSilence([&] { silence.note(); });
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    // Pulled right after a heartbeat, so that the next look at the line is one heartbeat away.
    const auto before = t.watch.last()->receivedAt;
    ASSERT_TRUE(eventually([&] {
        const auto last = t.watch.last();
        return last && last->receivedAt != before;
    }));
    const auto pulled = std::chrono::steady_clock::now();
    t.plc.setSilent(true);
    ASSERT_TRUE(eventually([&] { return silence.count() > 0; }));
    t.plc.setSilent(false);
    EXPECT_LT(silence.first() - pulled, 2500ms) << "told at the second look, two heartbeats on";
}

// What the back-off tests look at: when each connection began (its first handle request).
std::vector<std::chrono::steady_clock::time_point> connectionStarts(const FakePlc& plc) {
    std::vector<std::chrono::steady_clock::time_point> starts;
    const auto times = plc.handleRequestTimes();
    for (std::size_t i = 0; i < times.size(); i += 7) starts.push_back(times[i]);
    return starts;
}

// The heartbeat's check read in a silence gets a reply that does not fit: the watch starts over,
// and makes its handles anew only after its first pause.
TEST(StageWatch, AfterACheckReadThatDoesNotFitTheWatchPausesBeforeItTriesAgain) {
    StageWatch::Options options = beatingOptions();
    options.firstRetry = 400ms;
    Watched t(PortUse::Own, options);
    Silence silence;
    t.watch.onSilence([&] { silence.note(); });
    t.watch.start();
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    t.plc.failReadsOf(kX, 1876);  // X carries the heartbeat
    t.plc.endCycles();
    ASSERT_TRUE(eventually([&] { return connectionStarts(t.plc).size() > 1; }));
    ASSERT_GT(silence.count(), 0U);
    EXPECT_GE(connectionStarts(t.plc)[1] - silence.first(), 400ms);
}

StageWatch::Options backoffOptions(std::chrono::milliseconds first,
                                   std::chrono::milliseconds longest) {
    StageWatch::Options options = fastOptions();
    options.firstRetry = first;
    options.maxRetry = longest;
    return options;
}

// Every connection's first read finds stale handles: each pause is twice the one before, up to
// the longest.
TEST(StageWatch, ItsBackOffDoublesFromOneFailedTryToTheNext) {
    Watched t(PortUse::Own, backoffOptions(100ms, 400ms));
    t.plc.failReadsOf(kX, 1809);
    t.watch.start();
    ASSERT_TRUE(eventually([&] { return connectionStarts(t.plc).size() >= 5; }));
    const auto starts = connectionStarts(t.plc);
    const std::chrono::milliseconds pauses[] = {100ms, 200ms, 400ms, 400ms};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(starts[i + 1] - starts[i], pauses[i]) << "before try " << i + 1;
    }
}

// Five failed tries grew the pause to 1.6 s; a connection that then stood longer than the longest
// pause starts the back-off from its first pause again when it is lost.
TEST(StageWatch, ItsBackOffStartsAgainAfterAConnectionThatStood) {
    Watched t(PortUse::Own, backoffOptions(50ms, 2000ms));
    t.plc.failReadsOf(kX, 1809);
    t.watch.start();
    ASSERT_TRUE(eventually([&] { return t.watch.attempts() >= 5; }));
    t.plc.failReadsOf(kX, 0);
    ASSERT_TRUE(t.waitForPosition(10.0F, 10.0F));
    ASSERT_EQ(t.watch.attempts(), 5U);
    std::this_thread::sleep_for(2200ms);  // it stands longer than the longest pause

    const std::size_t before = connectionStarts(t.plc).size();
    const auto lost = std::chrono::steady_clock::now();
    t.client.loseConnection();
    ASSERT_TRUE(eventually([&] { return connectionStarts(t.plc).size() > before; }));
    const auto pause = connectionStarts(t.plc)[before] - lost;
    EXPECT_GE(pause, 50ms);
    EXPECT_LT(pause, 1000ms) << "the grown pause, 1.6 s, was not reset";
}

}  // namespace
}  // namespace tarsen::test
