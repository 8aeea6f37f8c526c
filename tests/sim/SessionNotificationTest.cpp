// Device notifications and the PLC's life (restart, STOP, a silent line) in one connection's
// request handling, without a socket: the time is handed in, so every cycle is exact.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ads/Status.h"
#include "tests/sim/SessionFixture.h"

namespace tarsen::sim {
namespace {

using namespace test;  // NOLINT: the frame helpers of this directory
namespace st = ads::status;
using std::chrono::milliseconds;

// The two transmission modes the tests below add notifications with. Others, such as mode 1 and
// None, are turned down with ModeNotSupported, as the first test shows.
constexpr std::uint32_t kOnChange = fr::mode::ServerOnChange;
constexpr std::uint32_t kCyclic = fr::mode::ServerCycle;
// 100,000 steps of 100 ns make 10 ms, which is why the tests step their handed-in time by
// milliseconds(10) to reach the next cycle.
constexpr std::uint32_t k10ms = 100'000;  // in the wire's 100 ns units
// The session fixture, under the name of what these tests look at.
using NotificationFixture = SessionFixture;

// Each request is wrong in one respect, so the result code tells which check refused it. The
// frames keep consistent length fields, which brings them past the framing to the checks of the
// notification itself. After the refusals the session must hold nothing, neither a count nor a due
// time.
TEST_F(NotificationFixture, AddRefusesWhatItCannotServe) {
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    struct Case {
        const char* what;
        ByteVector request;
        std::uint32_t result;
    };
    // When four bytes are cut off the end, both length fields must shrink with them. With the old
    // AMS/TCP length the stream would wait for four more bytes, and with the old AMS data length
    // the answer would be an AMS error instead of InvalidSize.
    ByteVector shortAdd = addNotificationRequest(target, 4, kOnChange, k10ms);
    shortAdd.resize(shortAdd.size() - 4);
    shortAdd[2] = static_cast<std::uint8_t>(shortAdd[2] - 4);  // the AMS/TCP length
    // The data length starts at byte 20 of the AMS header, behind two net ids of 6 bytes, two
    // ports of 2, and the command and state flags of 2 each: 12 + 4 + 4 = 20. Changing its low
    // byte alone works as long as the subtraction needs no borrow.
    shortAdd[fr::kTcpHeaderSize + 20] =
        static_cast<std::uint8_t>(shortAdd[fr::kTcpHeaderSize + 20] - 4);
    for (const Case& c : {
             Case{"an unknown handle", addNotificationRequest(target + 99, 4, kOnChange, k10ms),
                  st::SymbolNotFound},
             Case{"another width", addNotificationRequest(target, 1, kOnChange, k10ms),
                  st::InvalidSize},
             Case{"a client-side mode", addNotificationRequest(target, 4, 1, k10ms),
                  st::ModeNotSupported},
             Case{"mode none", addNotificationRequest(target, 4, fr::mode::None, k10ms),
                  st::ModeNotSupported},
             Case{"another index group",
                  addNotificationRequest(target, 4, kOnChange, k10ms, toPlc(), 0x4020),
                  st::InvalidIndexGroup},
             Case{"a request four bytes short", shortAdd, st::InvalidSize},
         }) {
        // A refusal is an ordinary ADS reply under the command id of the request, with the code in
        // its result. The connection stays open, so the loop can go on with the same stream.
        const Reply reply = ask(c.request);
        EXPECT_EQ(reply.header.commandId, fr::cmd::AddDeviceNotification) << c.what;
        EXPECT_EQ(reply.result, c.result) << c.what;
    }
    EXPECT_EQ(stream.session().notificationCount(), 0U);
    EXPECT_FALSE(stream.session().nextNotificationDue());

    EXPECT_EQ(remove(12345), std::uint32_t{st::NotificationHandleInvalid});
    // The payload of a delete is one four-byte handle, so a fifth byte makes it too long, again
    // with both length fields adjusted. Notification 1 does not exist either, so InvalidSize also
    // shows that the size is checked before the handle is looked up.
    ByteVector longDelete = deleteNotificationRequest(1);
    longDelete.push_back(0);
    longDelete[2] = static_cast<std::uint8_t>(longDelete[2] + 1);
    longDelete[fr::kTcpHeaderSize + 20] =
        static_cast<std::uint8_t>(longDelete[fr::kTcpHeaderSize + 20] + 1);
    const Reply refused = ask(longDelete);
    EXPECT_EQ(refused.header.commandId, fr::cmd::DeleteDeviceNotification);
    EXPECT_EQ(refused.result, std::uint32_t{st::InvalidSize});
}

// One 10 ms notification is followed through handed-in times: at t0 it sends 12.5, at 10 ms
// nothing, at 15 ms the new -1.0 is held back, and at 20 ms it goes out. The look at 10 ms uses up
// its cycle although it sends nothing, which puts the next one at 20 ms.
TEST_F(NotificationFixture, OnChangeSendsTheCurrentValueAtOnceThenOnlyChangesUntilDeleted) {
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    write(target, floatBytes(12.5F));
    const std::uint32_t note = add(target, 4, kOnChange, k10ms);
    ASSERT_NE(note, 0U);
    // Read the clock after the add, not before. The first due time is no later than a reading made
    // afterwards, while an earlier t0 could fall before it, and the first collect would then
    // return nothing.
    const auto t0 = Clock::now();
    ASSERT_LE(*stream.session().nextNotificationDue(), t0) << "due at once";

    auto samples = collect(t0);
    ASSERT_EQ(samples.size(), 1U) << "the first carries the current value, changed or not";
    EXPECT_EQ(samples[0].handle, note);
    EXPECT_EQ(samples[0].filetime, kStamp);
    EXPECT_EQ(samples[0].value, floatBytes(12.5F));

    EXPECT_TRUE(collect(t0 + milliseconds(10)).empty()) << "no change, nothing sent";
    write(target, floatBytes(-1.0F));
    EXPECT_TRUE(collect(t0 + milliseconds(15)).empty()) << "not due before its cycle";
    samples = collect(t0 + milliseconds(20));
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].value, floatBytes(-1.0F));

    // Deleting is not idempotent: the second delete of the same handle is refused as invalid. The
    // write after it, collected well past the next cycle, shows that no pending sample outlives
    // the notification.
    EXPECT_EQ(remove(note), 0U);
    EXPECT_EQ(remove(note), std::uint32_t{st::NotificationHandleInvalid});
    write(target, floatBytes(3.0F));
    EXPECT_TRUE(collect(t0 + milliseconds(100)).empty());
    EXPECT_FALSE(stream.session().nextNotificationDue());
}

// Nothing was sent before, so the first sample is due at its add and carries the value, also
// one of all zero bytes, which a comparison with "nothing sent yet" as zeros would hold back.
TEST_F(NotificationFixture, OnChangeSendsItsFirstSampleAtOnceAlsoWhenTheValueIsZero) {
    // 100,000,000 steps of 100 ns are 10 s. With a cycle this long, a sample collected right after
    // the add can come only from the first look being due at once, not from a cycle that happened
    // to run out.
    constexpr std::uint32_t k10s = 100'000'000;
    struct Case {
        std::string_view name;
        std::uint32_t width;
        ByteVector value;
    };
    for (const Case& c : {Case{"GVL_VISU.gbMoveX_FW", 1, {0}},
                          Case{"GVL_VISU.grTargetPosition", 4, floatBytes(0.0F)},
                          Case{"GVL_VISU.grPosPin1Y", 4, floatBytes(10.0F)}}) {
        // Each variable gets a notification of its own, deleted at the end of the pass, so that
        // each collect sees one sample at most. Nothing is written beforehand: 0, 0.0 and 10.0 are
        // the values a fresh runtime holds.
        const std::uint32_t note = add(handleOf(c.name), c.width, kOnChange, k10s);
        ASSERT_NE(note, 0U) << c.name;
        const auto now = Clock::now();
        EXPECT_LE(*stream.session().nextNotificationDue(), now) << c.name << " due at once";
        const auto samples = collect(now);
        ASSERT_EQ(samples.size(), 1U) << c.name << ": the first sample, not a cycle later";
        EXPECT_EQ(samples[0].handle, note);
        EXPECT_EQ(samples[0].value, c.value) << c.name;
        EXPECT_TRUE(collect(now + milliseconds(1)).empty()) << c.name << ": no change";
        EXPECT_EQ(remove(note), 0U);
    }
}

// A PLC that sends a REAL in another width: 2 bytes cut the value short, 8 add zeros after it;
// a BOOL keeps its width, and the hook refuses a width no value has.
TEST_F(NotificationFixture, SamplesOfARealCarryTheWidthTheFaultGives) {
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    const std::uint32_t flag = handleOf("GVL_VISU.gbMoveX_FW");
    write(target, floatBytes(12.5F));
    const ByteVector real = floatBytes(12.5F);
    // 12.5 is 00 00 48 41 on the wire. Width 2 therefore leaves 00 00, and width 8 gives 00 00 48
    // 41 00 00 00 00.
    ByteVector padded = real;
    padded.resize(8, 0);
    struct Case {
        std::uint32_t width;
        ByteVector value;
    };
    for (const Case& c : {Case{2, ByteVector(real.begin(), real.begin() + 2)}, Case{8, padded}}) {
        ASSERT_TRUE(faults.setRealSampleWidth(c.width));
        // The add still asks for the variable's own length of 4. The fault changes what the
        // samples carry and not which length an add accepts, so asking for the faulty width here
        // would be refused as InvalidSize.
        const std::uint32_t note = add(target, 4, kOnChange, k10ms);
        const std::uint32_t flagNote = add(flag, 1, kOnChange, k10ms);
        const auto samples = collect(Clock::now());
        ASSERT_EQ(samples.size(), 2U) << c.width;
        // Both notifications are due at once and arrive in one collect. The handle decides which
        // value is expected, so the check does not depend on their order. The flag was not
        // written, so it stays a single zero byte under either width.
        for (const NoteSample& sample : samples) {
            const ByteVector expected = sample.handle == note ? c.value : ByteVector{0};
            EXPECT_TRUE(sample.handle == note || sample.handle == flagNote);
            EXPECT_EQ(sample.value, expected) << c.width;
        }
        EXPECT_EQ(remove(note), 0U);
        EXPECT_EQ(remove(flagNote), 0U);
    }
    // The loop leaves width 8 in force, which is what the two refused calls must not disturb. The
    // fault is taken away with nullopt, not with 0.
    EXPECT_FALSE(faults.setRealSampleWidth(0U));
    EXPECT_FALSE(faults.setRealSampleWidth(9U));
    EXPECT_EQ(faults.realSampleWidth(), 8U) << "a refused width leaves the one before";
    ASSERT_TRUE(faults.setRealSampleWidth(std::nullopt));
    const std::uint32_t note = add(target, 4, kOnChange, k10ms);
    const auto samples = collect(Clock::now());
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].value, real) << "its own width again";
    EXPECT_EQ(remove(note), 0U);
}

// What lets the PLC sleep at rest: a notification on change asks for no look until a value has
// changed; a cyclic one asks every cycle.
TEST_F(NotificationFixture, OnChangeAsksForALookOnlyOnceAValueChanged) {
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    const std::uint32_t note = add(target, 4, kOnChange, k10ms);
    // The collect at t0 sends the first sample and brings the notification to rest, with no due
    // time. It also starts the cycle, so a change made right afterwards becomes due 10 ms after t0
    // at the latest.
    const auto t0 = Clock::now();
    ASSERT_EQ(collect(t0).size(), 1U);
    EXPECT_FALSE(stream.session().nextNotificationDue()) << "nothing changed: no look is due";

    write(target, floatBytes(0.0F));  // the value it has: no change
    EXPECT_FALSE(stream.session().nextNotificationDue());
    write(target, floatBytes(4.0F));
    // The write alone brings the due time back, with no collect in between. A caller that sleeps
    // while nothing is due must therefore ask again after each handled request.
    const auto due = stream.session().nextNotificationDue();
    ASSERT_TRUE(due) << "a change: a look is due";
    EXPECT_GT(*due, t0) << "at its cycle, not before";
    EXPECT_LE(*due, t0 + milliseconds(10));
    // The due time itself is handed in as the current time, so the test needs no sleep. Once the
    // change is sent, the notification is at rest again.
    const auto samples = collect(*due);
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].handle, note);
    EXPECT_FALSE(stream.session().nextNotificationDue());

    // The on-change notification is at rest here, so the due time that appears can come only from
    // the cyclic one, which needs no change of value.
    const std::uint32_t beat = add(target, 4, kCyclic, k10ms);
    ASSERT_NE(beat, 0U);
    EXPECT_TRUE(stream.session().nextNotificationDue()) << "a cyclic one is due every cycle";
}

// Two notifications watch the same flag, with cycles of 1 ms (10 steps are 1 µs, raised to the
// minimum) and 10 ms. Both send at t0, neither at 0.5 ms, only the fast one at 1 ms, both once at
// 500 ms, and only the fast one at 501 ms.
TEST_F(NotificationFixture, CyclicSendsEveryCycleAndDropsWhatItFellBehindOn) {
    const std::uint32_t flag = handleOf("GVL_VISU.gbMoveY_FW");
    // A cycle time below 1 ms is taken as 1 ms.
    const std::uint32_t fast = add(flag, 1, kCyclic, 10);
    const std::uint32_t slow = add(flag, 1, kCyclic, k10ms);
    ASSERT_NE(fast, 0U);
    ASSERT_NE(fast, slow);
    const auto t0 = Clock::now();

    auto samples = collect(t0);
    ASSERT_EQ(samples.size(), 2U);
    EXPECT_EQ(samples[0].frameIndex, samples[1].frameIndex) << "one frame, one stamp";
    EXPECT_EQ(samples[0].handle, fast);
    EXPECT_EQ(samples[1].handle, slow);
    EXPECT_EQ(samples[0].value, ByteVector{0});
    EXPECT_TRUE(collect(t0 + std::chrono::microseconds(500)).empty()) << "1 ms at least";

    write(flag, {1});
    samples = collect(t0 + milliseconds(1));
    ASSERT_EQ(samples.size(), 1U) << "only the fast one is due";
    EXPECT_EQ(samples[0].value, ByteVector{1});

    // Half a second unread: one sample of each, not five hundred, and the next a cycle later.
    const auto late = t0 + milliseconds(500);
    // By now the slow notification has fifty cycles behind it, at 10, 20 and so on up to 500 ms,
    // yet it sends one sample. The second collect at the same time is empty because the due times
    // have moved past `late`, not just on to the next missed cycle.
    EXPECT_EQ(collect(late).size(), 2U);
    EXPECT_TRUE(collect(late).empty());
    EXPECT_EQ(collect(late + milliseconds(1)).size(), 1U);
}

TEST_F(NotificationFixture, AConnectionHoldsAtMostTheCapOfNotifications) {
    const std::uint32_t x = handleOf("GVL_VISU.grPosPin1X");
    std::uint32_t last = 0;
    // One symbol handle can carry many notifications, so a single variable is enough to fill the
    // session to exactly its cap.
    for (std::size_t i = 0; i < kMaxNotificationsPerConnection; ++i) {
        last = add(x, 4, kOnChange, k10ms);
        ASSERT_NE(last, 0U) << i;
    }
    std::uint32_t result = 0;
    EXPECT_EQ(add(x, 4, kOnChange, k10ms, &result), 0U);
    EXPECT_EQ(result, std::uint32_t{st::NoMoreHandles});

    // The session is called directly because the size of the raw bytes matters here. With each
    // notification due at once, a full connection must still fit into kMaxNotificationFrameSize,
    // so the cap and the frame size have to be changed together.
    ByteVector out;
    stream.session().collectNotifications(Clock::now(), kStamp, out);
    EXPECT_LE(out.size(), kMaxNotificationFrameSize);
    EXPECT_EQ(parseNotifications(out).size(), kMaxNotificationsPerConnection);

    EXPECT_EQ(remove(last), 0U);
    EXPECT_NE(add(x, 4, kOnChange, k10ms), 0U) << "room again after a delete";
    // One notification was deleted and one added, so the session is full again when end() has to
    // drop them all.
    stream.session().end();
    EXPECT_EQ(stream.session().notificationCount(), 0U);
}

TEST_F(NotificationFixture, ARestartMakesOldHandlesStaleAndDropsNotifications) {
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    const std::uint32_t flag = handleOf("GVL_VISU.gbMoveX_FW");
    ASSERT_NE(add(target, 4, kOnChange, k10ms), 0U);

    // After the restart the session still knows the old handles but treats them as stale. Read,
    // write and add answer SymbolVersionInvalid instead of SymbolNotFound, so a client can tell
    // that it has to look its names up again.
    faults.restartRuntime();
    EXPECT_EQ(ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, target, 4)).result,
              std::uint32_t{st::SymbolVersionInvalid});
    EXPECT_EQ(ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(1.0F))).result,
              std::uint32_t{st::SymbolVersionInvalid});
    std::uint32_t result = 0;
    EXPECT_EQ(add(target, 4, kOnChange, k10ms, &result), 0U);
    EXPECT_EQ(result, std::uint32_t{st::SymbolVersionInvalid});
    // The earlier notification is gone without a delete from the client, and the refused add has
    // left nothing behind. The collect 50 ms later, five cycles on, confirms that no sample is
    // still to come.
    EXPECT_EQ(stream.session().notificationCount(), 0U) << "gone with the old runtime";
    EXPECT_TRUE(collect(Clock::now() + milliseconds(50)).empty());

    // A stale handle's release frees it and says it was stale; then it is unknown.
    EXPECT_EQ(ask(releaseRequest(flag)).result, std::uint32_t{st::SymbolVersionInvalid});
    EXPECT_EQ(ask(releaseRequest(flag)).result, std::uint32_t{st::SymbolNotFound});

    // The old handle of this variable has not been released, and the new one gets another number.
    // A late request with the old number thus cannot reach the variable through the new handle.
    const std::uint32_t fresh = handleOf("GVL_VISU.grTargetPosition");
    EXPECT_NE(fresh, target);
    write(fresh, floatBytes(2.0F));
    ASSERT_NE(add(fresh, 4, kOnChange, k10ms), 0U);
    const auto samples = collect(Clock::now());
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].value, floatBytes(2.0F));
}

TEST_F(NotificationFixture, StopGivesState6AndRefusesWritesButNotReads) {
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    const ByteVector readState =
        encoded([](fr::Buffer out) { return fr::encodeReadStateRequest(out, toPlc()); });
    // process appends to the reply it is given, so each call starts with an empty one. The encoded
    // request can be sent again unchanged.
    const auto stateNow = [&] {
        ByteVector reply;
        stream.process(readState, reply);
        return fr::decodeReadStateResponse(fr::decodeAmsPacket(reply)->data)->adsState;
    };
    EXPECT_EQ(stateNow(), ads::adsstate::Run);
    write(target, floatBytes(4.0F));

    // The variable holds 4.0 when the STOP begins, and the write in between asks for 9.0. The read
    // therefore shows whether the refusal came before the value was stored.
    faults.stopRuntime();
    EXPECT_EQ(stateNow(), ads::adsstate::Stop);
    EXPECT_EQ(ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(9.0F))).result,
              std::uint32_t{st::InvalidState});
    const Reply read = ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, target, 4));
    EXPECT_EQ(read.result, 0U);
    EXPECT_EQ(read.data, floatBytes(4.0F)) << "the refused write changed nothing";
    EXPECT_NE(handleOf("GVL_VISU.gbMoveY_FW"), 0U) << "handles are still given";

    faults.resumeRuntime();
    EXPECT_EQ(stateNow(), ads::adsstate::Run);
    write(target, floatBytes(9.0F));

    // Faults run on the real clock, unlike the notification cycles, so this part has to sleep: 40
    // ms reach past a STOP of 30 ms.
    faults.stopRuntime(milliseconds(30));
    EXPECT_EQ(stateNow(), ads::adsstate::Stop);
    std::this_thread::sleep_for(milliseconds(40));
    EXPECT_EQ(stateNow(), ads::adsstate::Run) << "a timed STOP ends by itself";
}

// The system service (port 10000) says what the whole system does. At the switch to config mode
// the router closes the connections; a new one finds the runtime's port gone, and back in RUN
// the runtime answers again.
TEST_F(NotificationFixture, TheSystemServiceTellsRunFromConfigModeWhateverTheRuntimeDoes) {
    // An AMS error in the header means that no ADS state follows, so it becomes nullopt and a
    // missing port differs from any state. The connection is a parameter because the test asks
    // through one from before the switch and one opened after it.
    const auto stateAt = [](StreamProcessor& connection,
                            std::uint16_t port) -> std::optional<std::uint16_t> {
        ByteVector reply;
        connection.process(encoded([&](fr::Buffer out) {
                               return fr::encodeReadStateRequest(out, toPlc(5, port));
                           }),
                           reply);
        const auto packet = fr::decodeAmsPacket(reply);
        EXPECT_TRUE(packet);
        if (!packet || packet->header.errorCode != 0) return std::nullopt;
        return fr::decodeReadStateResponse(packet->data)->adsState;
    };
    EXPECT_EQ(stateAt(stream, ads::kSystemServicePort), ads::adsstate::Run);
    faults.stopRuntime();
    EXPECT_EQ(stateAt(stream, ads::kPlcRuntimePort), ads::adsstate::Stop);
    EXPECT_EQ(stateAt(stream, ads::kSystemServicePort), ads::adsstate::Run) << "the system runs";
    faults.resumeRuntime();

    // The checks down to the sleep have to run within these 60 ms; the sleep of 80 ms then reaches
    // past their end.
    faults.enterConfigMode(milliseconds(60));
    EXPECT_TRUE(
        exchange(test::readRequest(ads::ADSIGRP_SYM_VALBYHND, 1, 4), StreamProcessor::Step::Close)
            .empty())
        << "a connection from before the switch is closed, unanswered";
    // This connection shares the runtime and the faults through the context but has a session of
    // its own. Opened during config mode, it is not closed by it and lives on into RUN.
    StreamProcessor during(context);
    EXPECT_EQ(stateAt(during, ads::kSystemServicePort), ads::adsstate::Config);
    EXPECT_EQ(stateAt(during, ads::kPlcRuntimePort), std::nullopt);
    ByteVector reply;
    during.process(handleRequest("GVL_VISU.grTargetPosition"), reply);
    const Reply refused = parseReply(reply);
    EXPECT_EQ(refused.header.errorCode, std::uint32_t{st::TargetPortNotFound});
    EXPECT_FALSE(refused.result) << "the router's error, no ADS data";

    std::this_thread::sleep_for(milliseconds(80));
    EXPECT_EQ(stateAt(during, ads::kSystemServicePort), ads::adsstate::Run);
    EXPECT_EQ(stateAt(during, ads::kPlcRuntimePort), ads::adsstate::Run);
    // The buffer still holds the refusal from config mode, and process would append the new reply
    // behind it.
    reply.clear();
    during.process(handleRequest("GVL_VISU.grTargetPosition"), reply);
    EXPECT_EQ(parseReply(reply).result, 0U) << "the runtime answers again";
}

TEST_F(NotificationFixture, ASilentLineDropsFramesUnansweredAndNeverAnswersThemLater) {
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    faults.silenceLine(milliseconds(200));
    ByteVector reply;
    EXPECT_EQ(
        stream.process(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(5.0F)), reply),
        StreamProcessor::Step::NeedMore)
        << "not closed";
    // A command to the router falls under the silence as well. Both requests share one reply
    // buffer, so a single check for emptiness covers the two.
    EXPECT_EQ(
        stream.process(encoded([](fr::Buffer out) { return fr::encodeGetLocalNetIdRequest(out); }),
                       reply),
        StreamProcessor::Step::NeedMore);
    EXPECT_TRUE(reply.empty());
    std::this_thread::sleep_for(milliseconds(220));
    // Invoke id 7 marks this request. A late answer to a dropped frame would come first and carry
    // another id, and a write carried out late would show as 5.0 instead of the initial 0.0.
    const Reply read = ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, target, 4, toPlc(7)));
    EXPECT_EQ(read.header.invokeId, 7U) << "the first answer is to the first request after";
    EXPECT_EQ(read.data, floatBytes(0.0F)) << "the write in the silence never arrived";
}

// With routes set, the router's own commands from an address outside loopback with no route
// for it close the connection unanswered, as AMS frames from such a peer do.
TEST(SessionRouterCommands, FromAnUnroutedRemoteAddressCloseTheConnection) {
    Runtime runtime;
    Faults faults;
    AmsPortPool ports;
    // The single route ties the client's net id to one address. With it set, loopback and that
    // address are served and another one is not; with no routes set, the other address is served
    // too.
    const std::vector<Route> routes{{kClient.netId, Ipv4Address{10, 0, 0, 5}}};
    const ByteVector netIdRequest =
        encoded([](fr::Buffer out) { return fr::encodeGetLocalNetIdRequest(out); });
    // None of the sessions below has connected this port, and the close is answered all the same.
    const ByteVector portClose =
        encoded([](fr::Buffer out) { return fr::encodePortCloseRequest(out, 32768); });
    struct Case {
        const char* what;
        std::optional<Ipv4Address> peer;
        bool withRoutes;
        bool served;
    };
    for (const Case& c : {
             Case{"loopback", Ipv4Address{127, 0, 0, 1}, true, true},
             Case{"the route's address", Ipv4Address{10, 0, 0, 5}, true, true},
             Case{"no route for the address", Ipv4Address{10, 0, 0, 6}, true, false},
             Case{"no routes at all", Ipv4Address{10, 0, 0, 6}, false, true},
         }) {
        for (const ByteVector* request : {&netIdRequest, &portClose}) {
            SCOPED_TRACE(c.what);
            // Each request gets a new context and session, because a close ends the stream and
            // routes left over from one case would decide the next.
            SessionContext context{kDefaultNetId, runtime, faults, ports, {}};
            if (c.withRoutes) context.routes = routes;
            StreamProcessor stream(context);
            stream.session().setPeerAddress(c.peer);
            ByteVector reply;
            const auto step = stream.process(*request, reply);
            EXPECT_EQ(reply.empty(), !c.served);
            // A port close ends the connection even when it is served, so its step alone cannot
            // tell the two outcomes apart. The reply can: served gives bytes and Close, refused
            // gives Close with nothing.
            const bool closes = !c.served || request == &portClose;
            EXPECT_EQ(step,
                      closes ? StreamProcessor::Step::Close : StreamProcessor::Step::NeedMore);
        }
    }
}

}  // namespace
}  // namespace tarsen::sim
