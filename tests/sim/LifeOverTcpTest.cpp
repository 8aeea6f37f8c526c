// The virtual PLC over TCP: device notifications as a client sees them, and the PLC's life
// (restart, config mode, STOP, a silent line).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "sim/VirtualPlc.h"
#include "sim/detail/StreamProcessor.h"
#include "tests/sim/LogLines.h"
#include "tests/sim/RawClient.h"
#include "tests/support/Eventually.h"

namespace tarsen::sim {
namespace {

using namespace test;  // NOLINT: the frame helpers of this directory
namespace st = ads::status;
using std::chrono::milliseconds;

// The two modes differ in what the tests expect: with kOnChange one sample at once and then one
// per changed value, with kCyclic a sample each cycle even while the value stands still.
constexpr std::uint32_t kOnChange = fr::mode::ServerOnChange;
constexpr std::uint32_t kCyclic = fr::mode::ServerCycle;
// 10'000 steps of 100 ns make 1 ms, so 5 * k1ms is 50'000 on the wire and shows as "cycle 5.0 ms"
// in the PLC's log.
constexpr std::uint32_t k1ms = 10'000;  // in the wire's 100 ns units

// The present time as a FILETIME, to compare with the stamps that parseNotifications reads.
std::uint64_t filetimeNow() {
    const auto unix100ns =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    // FILETIME counts 100 ns steps from 1601, the system clock from 1970; the constant is the
    // distance between the two. One second after the start of 1970 gives 116'444'736'010'000'000.
    return 116'444'736'000'000'000ULL + static_cast<std::uint64_t>(unix100ns);
}

// A client that reads replies and notifications from one stream, keeping them apart.
class NotedClient {
  public:
    explicit NotedClient(std::uint16_t port) : raw_(port) {}
    // Direct access for tests that need the bare connection. A frame read through it bypasses
    // samples_, so a notification received this way is lost to take().
    RawClient& raw() { return raw_; }

    // Sends a request and returns its reply; notifications that come first are kept.
    Reply ask(const ByteVector& request) {
        // EXPECT rather than ASSERT, here and in the other helpers that return a value: a Google
        // Test ASSERT returns void and would not compile in them.
        EXPECT_TRUE(raw_.send(request));
        // The first frame that is not a notification counts as the reply; its invoke id is not
        // compared with the request's. So only one request may be open at a time, and a test that
        // doubts whose reply it got must check header.invokeId itself.
        for (;;) {
            auto frame = raw_.receiveFrame();
            EXPECT_TRUE(frame) << "no reply";
            // The empty Reply has no result, and an empty optional does not equal 0U, so the
            // caller's check of the result fails as well.
            if (!frame) return {};
            if (!keepIfNotification(*frame)) return parseReply(*frame);
        }
    }
    std::uint32_t handleOf(std::string_view name) {
        const Reply reply = ask(handleRequest(name));
        EXPECT_EQ(reply.result, 0U) << name;
        return fromLe32(reply.data);
    }
    // Returns the notification's handle, or 0 when the PLC refused, which is why callers assert
    // that it is not 0. The handle is what follows the result in the reply; `cycle` is in 100 ns
    // units.
    std::uint32_t add(std::uint32_t handle, std::uint32_t length, std::uint32_t mode,
                      std::uint32_t cycle) {
        const Reply reply = ask(addNotificationRequest(handle, length, mode, cycle));
        EXPECT_EQ(reply.result, 0U);
        EXPECT_EQ(reply.header.commandId, fr::cmd::AddDeviceNotification);
        return reply.result == 0U ? fromLe32(reply.data) : 0;
    }
    // Reads notifications for `span`; what came before is kept too.
    void listen(milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        // The clock is read anew for each frame, so `span` limits the whole wait and a steady flow
        // of notifications cannot prolong it.
        for (auto now = std::chrono::steady_clock::now(); now < end;
             now = std::chrono::steady_clock::now()) {
            auto frame = raw_.receiveFrame(std::chrono::duration_cast<milliseconds>(end - now));
            // No frame ends the listening, even if part of `span` is left.
            if (!frame) return;
            EXPECT_TRUE(keepIfNotification(*frame)) << "a reply nobody asked for";
        }
    }
    // The samples of `handle` kept so far, and forgets all.
    std::vector<NoteSample> take(std::uint32_t handle) {
        std::vector<NoteSample> of;
        for (const NoteSample& sample : samples_)
            if (sample.handle == handle) of.push_back(sample);
        // Samples of other handles go too. A test with two notifications can use this to drop the
        // first sample of one while it takes those of the other, but must not expect to take both
        // from the same listen().
        samples_.clear();
        return of;
    }

  private:
    // Returns false also for a frame that does not decode, so that the caller reports it: ask()
    // through parseReply, listen() through its own expectation. One frame may add several samples.
    bool keepIfNotification(const ByteVector& frame) {
        auto packet = fr::decodeAmsPacket(frame);
        if (!packet || packet->header.commandId != fr::cmd::DeviceNotification) return false;
        for (NoteSample& sample : parseNotifications(frame)) samples_.push_back(sample);
        return true;
    }

    RawClient raw_;
    // In order of arrival, from ask() and listen() alike, until take() empties it.
    std::vector<NoteSample> samples_;
};

// Each test gets a PLC of its own. Members are destroyed in reverse order, so `plc` goes before
// `log`, whose logger it was given; keep `log` declared first.
struct LifeFixture : ::testing::Test {
    LogLines log;
    std::unique_ptr<VirtualPlc> plc;
    void SetUp() override {
        ServerOptions options;
        options.stage.speed = 200.0;  // a jog of 30 units takes 150 ms
        options.log = log.logger();
        plc = std::make_unique<VirtualPlc>(options);
        // A fatal failure in SetUp makes Google Test skip the test's body, so no test runs against
        // a PLC that did not start.
        ASSERT_TRUE(plc->start());
    }
    std::uint16_t port() const { return plc->port(); }
};

TEST_F(LifeFixture, AJogArrivesOnChangeWithTimeStampsOfNowAndEndsWithTheDelete) {
    NotedClient client(port());
    const std::uint32_t x = client.handleOf("GVL_VISU.grPosPin1X");
    const std::uint32_t target = client.handleOf("GVL_VISU.grTargetPosition");
    const std::uint32_t right = client.handleOf("GVL_VISU.gbMoveX_FW");
    // Taken before the notification is added, so that it is a lower bound for the stamps checked
    // below.
    const std::uint64_t before = filetimeNow();
    const std::uint32_t onX = client.add(x, 4, kOnChange, 5 * k1ms);
    ASSERT_NE(onX, 0U);
    // 100 ms are 20 cycles of 5 ms, so a server that sent unchanged values would be seen here.
    client.listen(milliseconds(100));
    auto samples = client.take(onX);
    ASSERT_EQ(samples.size(), 1U) << "the current value at once, then nothing: it stands still";
    EXPECT_EQ(floatOf(samples[0].value), 10.0F);

    // The target is written first, then the move flag that sets the stage going: from 10 to 40 at
    // 200 units a second, 150 ms.
    ASSERT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(40.0F))).result,
              0U);
    ASSERT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, right, {1})).result, 0U);
    // The client does not read during this wait; samples of the move queue up on the connection
    // and the listen() after it collects them.
    ASSERT_TRUE(plc->runtime().waitUntilIdle(milliseconds(2000)));
    client.listen(milliseconds(50));
    const std::uint64_t after = filetimeNow();
    samples = client.take(onX);
    ASSERT_GE(samples.size(), 3U) << "the move is seen on its way";
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GT(floatOf(samples[i].value), floatOf(samples[i - 1].value)) << "only changes";
        // Values must rise strictly, but two samples may share a time stamp.
        EXPECT_GE(samples[i].filetime, samples[i - 1].filetime);
    }
    EXPECT_EQ(floatOf(samples.back().value), 40.0F);
    // In the 100 ns steps of FILETIME. The stamps may lie up to a second outside the interval
    // measured by the test.
    constexpr std::uint64_t kOneSecond = 10'000'000;
    EXPECT_GE(samples.front().filetime, before - kOneSecond);
    EXPECT_LE(samples.back().filetime, after + kOneSecond);

    EXPECT_EQ(client.ask(deleteNotificationRequest(onX)).result, 0U);
    client.take(onX);  // whatever came before the delete's reply
    ASSERT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(20.0F))).result,
              0U);
    // The jog back from 40 to 20 really changes the value watched, so silence afterwards is due to
    // the delete and not to a stage at rest.
    const std::uint32_t left = client.handleOf("GVL_VISU.gbMoveX_BW");
    ASSERT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, left, {1})).result, 0U);
    ASSERT_TRUE(plc->runtime().waitUntilIdle(milliseconds(2000)));
    client.listen(milliseconds(50));
    EXPECT_TRUE(client.take(onX).empty()) << "nothing after the delete";

    const std::string x7 = "GVL_VISU.grPosPin1X (handle " + std::to_string(x) + ")";
    EXPECT_EQ(log.containing("add notification on " + x7 +
                             ", on change, cycle 5.0 ms -> 0, "
                             "notification " +
                             std::to_string(onX)),
              1U);
    EXPECT_EQ(log.containing("delete notification " + std::to_string(onX) + " -> 0"), 1U);
}

// The PLC sleeps until a sample can be due; what another connection writes, or a new program,
// must still wake a connection that holds only notifications on change and has nothing else due.
TEST_F(LifeFixture, AChangeFromElsewhereOrANewProgramWakesAClientThatWaitsOnChangesOnly) {
    NotedClient watcher(port());
    const std::uint32_t target = watcher.handleOf("GVL_VISU.grTargetPosition");
    const std::uint32_t onTarget = watcher.add(target, 4, kOnChange, 10 * k1ms);
    // Built by hand because add() always uses the group for values by handle. Here the group is
    // the symbol version's, the offset 0 and the length one byte.
    const std::uint32_t onVersion = [&] {
        const Reply reply = watcher.ask(
            addNotificationRequest(0, 1, kOnChange, 10 * k1ms, toPlc(), ads::ADSIGRP_SYM_VERSION));
        EXPECT_EQ(reply.result, 0U);
        return fromLe32(reply.data);
    }();
    watcher.listen(milliseconds(100));
    // This take also drops the first sample of onVersion, so the single version sample expected
    // further down can only be the new program's.
    ASSERT_EQ(watcher.take(onTarget).size(), 1U) << "the first sample, then nothing: at rest";

    NotedClient writer(port());
    const std::uint32_t theirs = writer.handleOf("GVL_VISU.grTargetPosition");
    ASSERT_EQ(writer.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, theirs, floatBytes(33.0F))).result,
              0U);
    // Generous bounds: without a wake the sample would not come at all.
    watcher.listen(milliseconds(1000));
    auto samples = watcher.take(onTarget);
    ASSERT_EQ(samples.size(), 1U) << "the other client's write";
    EXPECT_EQ(samples[0].value, floatBytes(33.0F));

    plc->faults().downloadProgram();
    watcher.listen(milliseconds(1000));
    samples = watcher.take(onVersion);
    ASSERT_EQ(samples.size(), 1U) << "the new program's symbol version";
    EXPECT_EQ(samples[0].value, ByteVector{static_cast<std::uint8_t>(kFirstSymbolVersion + 1)});
    // Of the watcher's two notifications the one on the symbol version remains; it is not tied to
    // a handle of the old program.
    EXPECT_TRUE(eventually([&] { return plc->stats().notifications == 1; }))
        << "the notification on the target went with the old program";
}

TEST_F(LifeFixture, AClientThatLeavesWith200NotificationsOpenHarmsNothing) {
    {
        NotedClient leaver(port());
        const std::uint32_t y = leaver.handleOf("GVL_VISU.grPosPin1Y");
        for (int i = 0; i < 200; ++i) ASSERT_NE(leaver.add(y, 4, kCyclic, k1ms), 0U) << i;
        EXPECT_EQ(plc->stats().notifications, 200U);
    }
    EXPECT_TRUE(eventually([&] { return plc->stats().notifications == 0; }));
    EXPECT_TRUE(eventually([&] { return plc->connectionCount() == 0; }));
    EXPECT_EQ(log.containing("200 notifications dropped with the connection"), 1U);

    NotedClient next(port());
    const std::uint32_t y = next.handleOf("GVL_VISU.grPosPin1Y");
    const std::uint32_t note = next.add(y, 4, kOnChange, k1ms);
    next.listen(milliseconds(50));
    EXPECT_EQ(next.take(note).size(), 1U);
}

TEST_F(LifeFixture, AClientThatDoesNotReadHoldsAtMostAFrameOfNotifications) {
    RawClient client(port());
    const Reply handle = client.ask(handleRequest("GVL_VISU.grPosPin1X"));
    ASSERT_EQ(handle.result, 0U);
    const std::uint32_t x = fromLe32(handle.data);
    // Every notification the connection may hold, cyclic at 1 ms, asked in one go; then the
    // client reads nothing. Once the socket buffers are full the server must hold back.
    ByteVector adds;
    // Invoke ids run upward from 1000, so that the loop below can tell whether a reply is missing,
    // doubled or out of order.
    for (std::uint32_t i = 0; i < kMaxNotificationsPerConnection; ++i)
        adds = concat(adds, addNotificationRequest(x, 4, kCyclic, k1ms, toPlc(1000 + i)));
    ASSERT_TRUE(client.send(adds));
    // Waiting for deferred notifications makes sure that the server is already holding back when
    // the unsent bytes are measured.
    ASSERT_TRUE(
        eventually([&] { return plc->stats().notificationsDeferred > 100; }, milliseconds(20'000)));
    // 50 looks 2 ms apart watch the limit for at least 100 ms, in which 1 ms cycles keep falling
    // due.
    for (int i = 0; i < 50; ++i) {
        EXPECT_LE(plc->stats().unsentBytes, kMaxNotificationFrameSize);
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(plc->connectionCount(), 1U) << "a slow reader is not closed";

    // Reading again, it gets whole frames, every reply once and in order, and notifications.
    ASSERT_TRUE(client.send(readRequest(ads::ADSIGRP_SYM_VALBYHND, x, 4, toPlc(99))));
    std::uint32_t nextInvokeId = 1000;
    std::size_t notifications = 0;
    for (;;) {
        const auto frame = client.receiveFrame();
        ASSERT_TRUE(frame) << "the read's reply never came";
        const auto packet = fr::decodeAmsPacket(*frame);
        ASSERT_TRUE(packet);
        if (packet->header.commandId == fr::cmd::DeviceNotification) {
            ASSERT_TRUE(fr::checkNotificationStream(packet->data));
            ++notifications;
            continue;
        }
        if (packet->header.invokeId == 99U) break;
        // Google Test evaluates each argument once, so the increment inside the assertion is
        // sound.
        ASSERT_EQ(packet->header.invokeId, nextInvokeId++);
    }
    EXPECT_EQ(nextInvokeId, 1000 + kMaxNotificationsPerConnection) << "every add answered";
    EXPECT_GT(notifications, 0U);
}

TEST_F(LifeFixture, ARestartAnswersOldHandles1809DropsNotificationsAndServesNewHandles) {
    NotedClient client(port());
    const std::uint32_t x = client.handleOf("GVL_VISU.grPosPin1X");
    const std::uint64_t before = filetimeNow();
    const std::uint32_t note = client.add(x, 4, kCyclic, k1ms);
    client.listen(milliseconds(50));
    const auto cyclic = client.take(note);
    // About 50; fewer than 20 would mean waits on the timer tick, not on the cycle.
    ASSERT_GE(cyclic.size(), 20U) << "a sample each millisecond, unchanged or not";
    constexpr std::uint64_t kOneSecond = 10'000'000;
    EXPECT_GE(cyclic.front().filetime, before - kOneSecond);
    EXPECT_LE(cyclic.back().filetime, filetimeNow() + kOneSecond);
    EXPECT_EQ(floatOf(cyclic.back().value), 10.0F);

    plc->faults().restartRuntime();
    EXPECT_EQ(client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, x, 4)).result,
              std::uint32_t{st::SymbolVersionInvalid});
    // The first listen() and take() clear away samples sent before the restart. Only the next 60
    // ms count, in which a surviving 1 ms notification would bring about 60 samples.
    client.listen(milliseconds(30));
    client.take(note);
    client.listen(milliseconds(60));
    EXPECT_TRUE(client.take(note).empty()) << "notifications are gone";
    EXPECT_EQ(plc->stats().notifications, 0U);

    const std::uint32_t fresh = client.handleOf("GVL_VISU.grPosPin1X");
    const Reply read = client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, fresh, 4));
    EXPECT_EQ(read.result, 0U);
    EXPECT_EQ(floatOf(read.data), 10.0F);
    EXPECT_TRUE(eventually([&] { return log.containing("runtime restarted: handles") == 1; }));
}

// As a real system's router: at the switch to config mode every connection is closed; then it
// accepts again, the runtime's port is not found and the system service says config.
TEST_F(LifeFixture, ConfigModeClosesTheConnectionsAtTheSwitchThenAcceptsAndSaysConfig) {
    NotedClient holder(port());
    ASSERT_NE(holder.handleOf("GVL_VISU.gbMoveY_FW"), 0U);
    // This client connects but sends nothing, so its closing shows that the switch reaches idle
    // connections too.
    RawClient quiet(port());
    ASSERT_TRUE(quiet.connectPort());
    // The AMS port picks who answers over the same TCP connection: the system service, or the
    // runtime at toPlc's default 851.
    const auto stateAt = [](RawClient& client, std::uint16_t amsPort) {
        return client.ask(encoded(
            [&](fr::Buffer out) { return fr::encodeReadStateRequest(out, toPlc(1, amsPort)); }));
    };

    // Read before the switch, so that less than 1000 ms on this clock, checked below, proves that
    // the answers came while config mode still lasted.
    const auto began = std::chrono::steady_clock::now();
    plc->faults().enterConfigMode(milliseconds(1000));
    EXPECT_TRUE(holder.raw().closedByServer());
    EXPECT_TRUE(quiet.closedByServer());
    EXPECT_TRUE(eventually([&] { return plc->connectionCount() == 0; }));
    EXPECT_EQ(plc->handleCount(), 0U);

    RawClient during(port());
    ASSERT_TRUE(during.connectPort()) << "accepted and served by the router";
    const Reply system = stateAt(during, ads::kSystemServicePort);
    EXPECT_EQ(system.header.errorCode, 0U);
    // What follows the result is two 16-bit fields, the ADS state and then the device state; the
    // mask keeps the first.
    EXPECT_EQ(fromLe32(system.data) & 0xFFFF, ads::adsstate::Config);
    const Reply runtime = during.ask(handleRequest("GVL_VISU.gbMoveY_FW"));
    EXPECT_EQ(runtime.header.errorCode, std::uint32_t{st::TargetPortNotFound});
    // The error stands in the AMS header and the reply carries no ADS data, so there is no result
    // to read.
    EXPECT_FALSE(runtime.result);
    ASSERT_LT(std::chrono::steady_clock::now() - began, milliseconds(1000)) << "the test is late";

    ASSERT_TRUE(eventually([&] { return !plc->faults().inConfigMode(); }));
    const Reply run = stateAt(during, ads::kSystemServicePort);
    EXPECT_EQ(fromLe32(run.data) & 0xFFFF, ads::adsstate::Run);
    const Reply handle = during.ask(handleRequest("GVL_VISU.gbMoveY_FW"));
    EXPECT_EQ(handle.result, 0U) << "the same connection reaches the runtime in RUN";
    EXPECT_EQ(plc->connectionCount(), 1U);
    // One line each for `holder` and `quiet`; `during` connected after the switch and stays open.
    EXPECT_EQ(log.containing("closed: the PLC went to config mode"), 2U);
    EXPECT_TRUE(eventually([&] { return log.containing("config mode ended: the runtime") == 1; }));
}

TEST_F(LifeFixture, StopHoldsTheStageRefusesWritesAndGivesState6) {
    NotedClient client(port());
    const std::uint32_t target = client.handleOf("GVL_VISU.grTargetPosition");
    const std::uint32_t up = client.handleOf("GVL_VISU.gbMoveY_FW");
    const ByteVector readState =
        encoded([](fr::Buffer out) { return fr::encodeReadStateRequest(out, toPlc()); });
    // Reads the next frame directly, without sorting, which works because this client adds no
    // notifications. Gives 0 when no frame comes.
    const auto state = [&] {
        EXPECT_TRUE(client.raw().send(readState));
        const auto frame = client.raw().receiveFrame();
        return frame ? fr::decodeReadStateResponse(fr::decodeAmsPacket(*frame)->data)->adsState
                     : std::uint16_t{0};
    };
    ASSERT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(90.0F))).result,
              0U);
    ASSERT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, up, {1})).result, 0U);
    // Past 11 the move is surely under way, and the 79 units left to 90 take about 395 ms, so the
    // stop falls in its middle.
    ASSERT_TRUE(eventually([&] { return plc->runtime().position().y > 11.0; }));

    plc->faults().stopRuntime();
    EXPECT_EQ(state(), ads::adsstate::Stop);
    std::this_thread::sleep_for(milliseconds(30));  // a cycle under way ends
    const Position held = plc->runtime().position();
    // At 200 units a second a stage still moving would cover 20 units in this time.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(plc->runtime().position(), held) << "the stage stands still in STOP";
    EXPECT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(5.0F))).result,
              std::uint32_t{st::InvalidState});

    plc->faults().resumeRuntime();
    EXPECT_EQ(state(), ads::adsstate::Run);
    ASSERT_TRUE(plc->runtime().waitUntilIdle(milliseconds(2000)));
    // Ending at 90 also shows that the refused write of 5 left the target as it was.
    EXPECT_EQ(plc->runtime().position().y, 90.0) << "the move goes on to its target in RUN";
}

TEST_F(LifeFixture, ASilentLineAnswersNothingClosesNothingAndThenAnswersAgain) {
    NotedClient client(port());
    const std::uint32_t x = client.handleOf("GVL_VISU.grPosPin1X");
    const std::uint32_t note = client.add(x, 4, kCyclic, 2 * k1ms);
    plc->faults().silenceLine(milliseconds(600));
    // 30 ms here and 150 ms below stay well within the 600 ms of silence.
    client.listen(milliseconds(30));
    client.take(note);  // what was on its way when the line went silent

    ASSERT_TRUE(client.raw().send(readRequest(ads::ADSIGRP_SYM_VALBYHND, x, 4, toPlc(50))));
    // A 2 ms cycle would bring some 75 samples in this time, so one quiet wait covers both replies
    // and notifications.
    EXPECT_FALSE(client.raw().receiveFrame(milliseconds(150))) << "no reply, no notification";
    EXPECT_EQ(plc->connectionCount(), 1U) << "nothing closed";

    ASSERT_TRUE(eventually([&] { return !plc->faults().lineSilent(); }));
    // ask() takes whatever reply comes first, so a late answer to request 50 would show up here as
    // the wrong invoke id.
    const Reply read = client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, x, 4, toPlc(51)));
    EXPECT_EQ(read.header.invokeId, 51U) << "the request sent in the silence is never answered";
    EXPECT_EQ(read.result, 0U);
    client.listen(milliseconds(30));
    // No new add was sent: the notification made before the silence has outlived it.
    EXPECT_FALSE(client.take(note).empty()) << "notifications come again";
}

}  // namespace
}  // namespace tarsen::sim
