// The stage watch over TCP against a PLC whose program or router does not fit the link: it never
// storms. Whatever the replies, it keeps to a few connections and a few requests a second, tells
// each variable that does not fit once with the sentence of its program check, and reads on what
// fits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "link/StageWatch.h"
#include "tests/support/Eventually.h"
#include "tests/support/MisfitPlc.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

const std::string kX = "GVL_VISU.grPosPin1X";
const std::string kY = "GVL_VISU.grPosPin1Y";
const std::string kTarget = "GVL_VISU.grTargetPosition";
const std::vector<std::string> kFlags = {"GVL_VISU.gbMoveY_FW", "GVL_VISU.gbMoveY_BW",
                                         "GVL_VISU.gbMoveX_BW", "GVL_VISU.gbMoveX_FW"};

// What the watch told of variables that do not fit: each sentence, in order.
struct Mismatches {
    std::mutex lock;
    std::vector<VariableCheck> told;

    void take(const VariableCheck& check) {
        std::lock_guard guard(lock);
        told.push_back(check);
    }
    std::vector<std::string> sentences() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const VariableCheck& check : told) out.push_back(check.sentence);
        return out;
    }
};

std::string lrealSentence(const std::string& name) {
    return name + " is LREAL (8 bytes) on the PLC; the stage link needs REAL (4 bytes)";
}
std::string dintSentence(const std::string& name) {
    return name + " is DINT (4 bytes) on the PLC; the stage link needs BOOL (1 byte)";
}

struct MisfitCase {
    MisfitScript script;
    std::vector<std::string> sentences;  // told once each, in any order
    bool positionRead;
    bool flagsRead;
    bool targetRead;
    bool polled;
    bool startsOver = false;  // only stale handles are made anew (after the back-off)
};

void PrintTo(const MisfitCase& c, std::ostream* out) {
    *out << c.script.name;
}

MisfitScript lreal(const char* name, std::vector<std::string> variables, bool answerWithItsSize) {
    MisfitScript script;
    script.name = name;
    for (const std::string& variable : variables) script.types.emplace(variable, plctype::Lreal);
    script.answerWithItsSize = answerWithItsSize;
    return script;
}
MisfitScript dintFlags() {
    MisfitScript script;
    script.name = "FlagsAnsweredWithFourBytes";
    for (const std::string& name : kFlags) script.types.emplace(name, plctype::Dint);
    script.answerWithItsSize = true;
    return script;
}
MisfitScript scripted(const char* name, void (*change)(MisfitScript&)) {
    MisfitScript script;
    script.name = name;
    change(script);
    return script;
}

// The program check finds these as the link needs them: the sentence says what came instead.
std::vector<std::string> cameWithoutData() {
    std::vector<std::string> out;
    for (const std::string& name : {kX, kY, kFlags[0], kFlags[1], kFlags[2], kFlags[3], kTarget}) {
        const bool flag = name.find(".gb") != std::string::npos;
        const std::string type = flag ? "BOOL (1 byte)" : "REAL (4 bytes)";
        out.push_back(name + " is " + type +
                      " on the PLC, yet its value came with another length than " + type +
                      " (ErrorID 1876)");
    }
    return out;
}

class StageWatchMisfit : public ::testing::TestWithParam<MisfitCase> {};

// During 3 s with the back-off as it is shipped: at most 4 connections and 80 requests a second,
// each variable that does not fit told once with its sentence, the others read.
TEST_P(StageWatchMisfit, NeverStormsAndTellsEachVariableOnce) {
    const MisfitCase& c = GetParam();
    MisfitPlc plc(c.script);
    ASSERT_TRUE(plc.valid());
    ads::TcpRouterClient router("127.0.0.1", plc.port(), 1000ms);
    StageWatch watch(router, PortUse::Own);
    Mismatches mismatches;
    watch.onMismatch([&](const VariableCheck& check) { mismatches.take(check); });
    watch.start();
    std::this_thread::sleep_for(3s);
    const std::size_t requests = plc.requests();
    const std::optional<StageSample> reading = watch.last();
    const std::uint64_t attempts = watch.attempts();
    watch.stop();

    EXPECT_LE(plc.connections(), 4U);
    EXPECT_EQ(attempts > 0, c.startsOver) << attempts << " tries again";
    EXPECT_LE(requests, 3U * 80U) << "requests in 3 s";
    EXPECT_THAT(mismatches.sentences(), UnorderedElementsAreArray(c.sentences));
    EXPECT_EQ(plc.symbolInfoRequests(), c.sentences.size()) << "one check per variable";
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->positionKnown(), c.positionRead) << reading->positionStatus;
    EXPECT_EQ(reading->flagsStatus == 0, c.flagsRead) << reading->flagsStatus;
    EXPECT_EQ(reading->targetStatus == 0, c.targetRead) << reading->targetStatus;
    EXPECT_EQ(reading->polled, c.polled);
    EXPECT_EQ(reading->x, c.positionRead ? 10.0F : 0.0F);
    EXPECT_EQ(reading->target, c.targetRead ? 10.0F : 0.0F);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StageWatchMisfit,
    ::testing::Values(
        MisfitCase{lreal("LrealAnsweredWithEightBytes", {kX, kY, kTarget}, true),
                   {lrealSentence(kX), lrealSentence(kY), lrealSentence(kTarget)},
                   false,
                   true,
                   false,
                   false},
        MisfitCase{dintFlags(),
                   {dintSentence(kFlags[0]), dintSentence(kFlags[1]), dintSentence(kFlags[2]),
                    dintSentence(kFlags[3])},
                   true,
                   false,
                   true,
                   false},
        MisfitCase{scripted("ReadsWithoutData", [](MisfitScript& s) { s.readsWithoutData = true; }),
                   cameWithoutData(), false, false, false, false},
        MisfitCase{lreal("OneVariableRefusedWith1797", {kY}, false),
                   {lrealSentence(kY)},
                   false,
                   true,
                   true,
                   false},
        MisfitCase{scripted("AddsRefused",
                            [](MisfitScript& s) { s.refuseAdds = ads::status::NoMoreHandles; }),
                   {},
                   true,
                   true,
                   true,
                   true},
        MisfitCase{scripted("AddsAnsweredWithoutHandle",
                            [](MisfitScript& s) { s.addsWithoutHandle = true; }),
                   {},
                   true,
                   true,
                   true,
                   true},
        MisfitCase{
            scripted("HandlesStaleEveryTime", [](MisfitScript& s) { s.staleHandles = true; }),
            {},
            false,
            false,
            false,
            false,
            true},
        MisfitCase{scripted("HandlesAnsweredWithEightBytes",
                            [](MisfitScript& s) { s.handleReplyLength = 8; }),
                   {},
                   false,
                   false,
                   false,
                   false}),
    [](const ::testing::TestParamInfo<MisfitCase>& test) {
        return std::string(test.param.script.name);
    });

// A router restarting, or a program that crashes: each connection is dropped 10 ms after it was
// accepted. The watch connects again after its back-off, and counts each try.
TEST(StageWatchMisfitConnections, DroppedSoonAfterTheyAreMadeAreTriedAgainAfterTheBackOff) {
    MisfitScript script;
    script.dropAfter = 10ms;
    MisfitPlc plc(script);
    ASSERT_TRUE(plc.valid());
    ads::TcpRouterClient router("127.0.0.1", plc.port(), 1000ms);
    StageWatch watch(router, PortUse::Own);
    watch.start();
    std::this_thread::sleep_for(5s);
    const std::size_t connections = plc.connections();
    const std::uint64_t attempts = watch.attempts();
    watch.stop();

    EXPECT_LE(connections, 12U);
    EXPECT_GE(connections, 2U) << "connected again after a loss";
    EXPECT_GE(attempts + 1, connections) << "each connection after the first is a counted try";
    EXPECT_LE(attempts, connections);
}

// Without notifications the values are read every poll interval, whatever the replies: one
// variable that does not fit is read no more, the others at the interval.
TEST(StageWatchMisfitPolling, KeepsItsIntervalWhateverTheReplies) {
    for (const bool withMisfit : {false, true}) {
        SCOPED_TRACE(withMisfit ? "Y is LREAL" : "every variable fits");
        MisfitScript script;
        script.refuseAdds = ads::status::ServiceNotSupported;
        if (withMisfit) script.types.emplace(kY, plctype::Lreal);
        MisfitPlc plc(script);
        ASSERT_TRUE(plc.valid());
        ads::TcpRouterClient router("127.0.0.1", plc.port(), 1000ms);
        StageWatch::Options options;
        options.pollInterval = 100ms;
        StageWatch watch(router, PortUse::Own, options);
        watch.start();
        // Counted from Y's first read: a misfit Y is read once, after X in the first round.
        ASSERT_TRUE(eventually([&] { return plc.requestsFor(kY) > 0; }));
        const std::size_t xBefore = plc.requestsFor(kX);
        const std::size_t yBefore = plc.requestsFor(kY);
        std::this_thread::sleep_for(2s);
        const std::size_t xReads = plc.requestsFor(kX) - xBefore;
        const std::size_t yReads = plc.requestsFor(kY) - yBefore;
        watch.stop();

        EXPECT_LE(xReads, 21U) << "no more often than every 100 ms";
        EXPECT_GE(xReads, 3U) << "still polled";
        if (withMisfit) {
            EXPECT_EQ(yReads, 0U) << "a value that does not fit is not asked again";
        } else {
            // Counted between the two reads of one round at either end: one apart at most.
            EXPECT_LE(yReads, xReads + 1);
            EXPECT_GE(yReads + 1, xReads);
        }
        EXPECT_EQ(plc.connections(), 1U);
    }
}

// Samples of X's notifications that carry 2 bytes for its REAL, while its reads fit: told once,
// never shown as a value, and X is polled instead, so that the stage's moves are seen; the polled
// watch waits for no heartbeat, so no silence is told. Samples longer than asked for (8 bytes)
// are dropped by the router client before the watch sees them; the client counts them per
// notification, so the watch names the variable all the same.
TEST(StageWatchMisfitSamples, AreToldOnceAndTheVariableIsPolledInstead) {
    for (const std::size_t length : {std::size_t{2}, std::size_t{8}}) {
        SCOPED_TRACE(length);
        MisfitScript script;
        script.sampleLengths.emplace(kX, length);
        MisfitPlc plc(script);
        ASSERT_TRUE(plc.valid());
        ads::TcpRouterClient router("127.0.0.1", plc.port(), 1000ms);
        StageWatch::Options options;
        options.pollInterval = 50ms;
        options.heartbeat = 50ms;
        options.silenceLimit = 300ms;
        StageWatch watch(router, PortUse::Own, options);
        Mismatches mismatches;
        watch.onMismatch([&](const VariableCheck& check) { mismatches.take(check); });
        std::atomic<int> silences{0};
        watch.onSilence([&] { ++silences; });
        std::mutex lock;
        std::vector<float> xs;
        watch.subscribe([&](const StageSample& sample) {
            std::lock_guard guard(lock);
            if (sample.positionKnown()) xs.push_back(sample.x);
        });
        watch.start();
        ASSERT_TRUE(eventually([&] {
            const auto last = watch.last();
            return last && last->positionKnown() && last->x == 10.0F;
        }));
        plc.setReal(kX, 30.0F);
        EXPECT_TRUE(eventually([&] {
            const auto last = watch.last();
            return last && last->positionKnown() && last->x == 30.0F;
        })) << "a move not seen";
        std::this_thread::sleep_for(700ms);  // twice the silence limit
        watch.stop();

        EXPECT_EQ(silences.load(), 0) << "polled values are no silent line";
        EXPECT_THAT(mismatches.sentences(),
                    ::testing::ElementsAre(kX + " is REAL (4 bytes) on the PLC, yet its value "
                                                "came with another length than REAL (4 bytes) "
                                                "(ErrorID 1876)"));
        std::lock_guard guard(lock);
        for (const float x : xs) EXPECT_TRUE(x == 10.0F || x == 30.0F) << x << " was never X";
    }
}

}  // namespace
}  // namespace tarsen::test
