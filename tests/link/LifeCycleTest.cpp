// Construction, Open, Close and the ways an AdsWrapper's life ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "tests/support/LinkCounts.h"
#include "tests/support/RecordingLink.h"
#include "tests/support/ScriptedRouter.h"

namespace tarsen::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Row order, the order in which Open requests the handles. The scripted router numbers handles
// from 100, so row 1 is 100 and row 11 is 110. Several tests name rows by number, so reordering
// this list breaks them.
const std::vector<std::string> kSymbols = {
    "GVL_VISU.gbMoveY_FW",    "GVL_VISU.gbMoveY_BW",       "GVL_VISU.gbMoveX_BW",
    "GVL_VISU.gbMoveX_FW",    "GVL_VISU.gbSavePosAsPin1",  "GVL_VISU.gbSavePosAsOpposite",
    "GVL_VISU.grPosPin1X",    "GVL_VISU.grPosPin1Y",       "GVL_VISU.grPosOpoPin1X",
    "GVL_VISU.grPosOpoPin1Y", "GVL_VISU.grTargetPosition",
};

// The twelve Messages of one complete Open: two fixed texts, then one for each of rows 2 to 11.
std::vector<Text> openMessages() {
    std::vector<Text> out = {
        {Text::Message, "Open the communication port for the SPS (Runtime system 1)."},
        {Text::Message, "Create handles to PLC variables."},
    };
    // Starts at index 1 because row 1 has no text naming it: its request follows the plain "Create
    // handles" text. Two fixed texts and ten rows make twelve.
    for (std::size_t row = 1; row < kSymbols.size(); ++row) {
        out.push_back({Text::Message, "Create handles to PLC variables: \n" + kSymbols[row]});
    }
    return out;
}

// The single Message of a Close; any failures follow it as Errors.
const Text kCloseMessage{Text::Message, "Release the handles of the SPS variables."};

// One text stands for the whole batch of handle requests, so code is that of the last row that
// failed. The two spaces and the line break before "Not able" belong to the exact text and are
// absent from the two Close errors below.
Text handleBatchError(std::int32_t code) {
    return {Text::Error,
            "ADS communication error:  \nNot able to create at least one handle , ErrorID " +
                std::to_string(code)};
}
// As with the handles, one text for all releases, carrying the code of the last release that
// failed.
Text releaseBatchError(std::int32_t code) {
    return {Text::Error,
            "ADS communication error: Not able to release at least one handle , ErrorID " +
                std::to_string(code)};
}
Text portCloseError(std::int32_t code) {
    return {Text::Error, "ADS communication error: Not able to close the port , ErrorID " +
                             std::to_string(code)};
}

// Fails the handle request of the given symbols (by name) with the given codes.
std::function<Answer(const Call&)> failHandles(ScriptedRouter& router,
                                               std::map<std::string, std::int32_t> failures) {
    // The map is copied into the function, but the router is held by reference and must outlive
    // it. Requests for symbols not in the map, and all other kinds of call, get the router's
    // default answer.
    return [&router, failures](const Call& call) {
        if (call.kind == CallKind::ReadWrite) {
            auto found = failures.find(call.writtenText());
            if (found != failures.end()) return Answer{found->second, {}};
        }
        return router.byDefault(call);
    };
}

TEST(Construction, HoldsDefaultsAndSendsNothing) {
    ScriptedRouter router;
    {
        RecordingLink link(router);
        EXPECT_EQ(link.get_Port(), 851);
        EXPECT_EQ(link.get_TargetPosition(), 0.0F);
        EXPECT_TRUE(link.texts.empty());
        // Checked while the link still stands, since destroying a link closes it and that does
        // send requests.
        EXPECT_TRUE(router.calls.empty());
        link.set_Port(852);
        link.set_TargetPosition(3.5F);
        EXPECT_EQ(link.get_Port(), 852);
        EXPECT_EQ(link.get_TargetPosition(), 3.5F);
        EXPECT_TRUE(router.calls.empty());
    }
}

TEST(Open, AllSuccessfulRaisesTwelveTextsAndCreatesElevenHandlesInRowOrder) {
    ScriptedRouter router;
    RecordingLink link(router);

    EXPECT_TRUE(link.Open());

    EXPECT_THAT(link.texts, ElementsAreArray(openMessages()));
    // Thirteen calls: the port, the local address, then one handle request for each of the eleven
    // rows.
    ASSERT_EQ(router.calls.size(), test::kOpenCalls);
    EXPECT_EQ(router.calls[0].kind, CallKind::PortOpen);
    EXPECT_EQ(router.calls[1].kind, CallKind::GetLocalAddress);
    ASSERT_TRUE(router.calls[1].addr.has_value());  // a zero-filled block is passed in
    EXPECT_THAT(router.calls[1].addr->netId.b, ElementsAre(0, 0, 0, 0, 0, 0));
    std::vector<std::string> names;
    // The handle requests begin at index 2, so the request for row n is at index n + 1.
    for (std::size_t i = 2; i < router.calls.size(); ++i) {
        const Call& call = router.calls[i];
        EXPECT_EQ(call.kind, CallKind::ReadWrite);
        EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_HNDBYNAME);
        EXPECT_EQ(call.indexOffset, 0U);
        EXPECT_EQ(call.readLength, 4U);
        ASSERT_TRUE(call.addr.has_value());
        // The requests carry the net id that the router answered, where the block passed to
        // GetLocalAddress was still zero; the port is the link's own.
        EXPECT_THAT(call.addr->netId.b, ElementsAreArray(ScriptedRouter::kLocalNetId.b));
        EXPECT_EQ(call.addr->port, 851);
        names.push_back(call.writtenText());
    }
    EXPECT_EQ(names, kSymbols);  // exact characters, lengths 19 ... 28, no terminator
    // Index 7 is row 6, "GVL_VISU.gbSavePosAsOpposite", the longest name: 9 characters of prefix
    // and 19 of name, with no byte added for a terminator.
    EXPECT_EQ(router.calls[7].written.size(), 28U);
}

// One row of the table below. Handles missing from handleFailures succeed; expectedErrors is
// compared in order, so the address error has to come before the handle batch's.
struct OpenFailure {
    const char* name;
    std::map<std::string, std::int32_t> handleFailures;
    std::int32_t localAddressStatus;
    std::int32_t portOpenResult;
    bool expectedResult;
    std::vector<Text> expectedErrors;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OpenFailure; without it a failing case would be printed as raw bytes.
void PrintTo(const OpenFailure& c, std::ostream* os) {
    *os << c.name;
}

class OpenFailures : public ::testing::TestWithParam<OpenFailure> {};

// A failure does not cut Open short: all twelve Messages and all eleven handle requests are
// expected in every row of the table, and just the Errors and the result differ.
TEST_P(OpenFailures, ReportEachBatchOnceAndStillSendEveryRequest) {
    const OpenFailure& c = GetParam();
    ScriptedRouter router;
    router.answer = [&](const Call& call) {
        if (call.kind == CallKind::GetLocalAddress) return Answer{c.localAddressStatus, {}};
        if (call.kind == CallKind::PortOpen) return Answer{c.portOpenResult, {}};
        // Built anew for each call from the row's map, which works because it keeps no state
        // between calls.
        return failHandles(router, c.handleFailures)(call);
    };
    RecordingLink link(router);

    EXPECT_EQ(link.Open(), c.expectedResult);

    EXPECT_EQ(link.messages(), openMessages());
    EXPECT_EQ(link.errors(), c.expectedErrors);
    EXPECT_EQ(router.callsOf(CallKind::ReadWrite).size(), test::kHandles);
}

// The result follows the handle requests alone: a failed local address is reported yet Open
// returns true, and a port result of 0 is not even reported. With rows 3 and 7 failing as 1808 and
// 1861, one Error comes out, with 1861.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    ::testing::Values(
        OpenFailure{"LocalAddressOnly",
                    {},
                    1864,
                    30000,
                    true,
                    {{Text::Error,
                      "ADS communication error:  \nNot able to get the AmsNetId.\n ErrorID:1864"}}},
        OpenFailure{
            "Row3Only", {{"GVL_VISU.gbMoveX_BW", 1808}}, 0, 30000, false, {handleBatchError(1808)}},
        OpenFailure{"Rows3And7LastCodeWins",
                    {{"GVL_VISU.gbMoveX_BW", 1808}, {"GVL_VISU.grPosPin1X", 1861}},
                    0,
                    30000,
                    false,
                    {handleBatchError(1861)}},
        OpenFailure{"PortOpenFailedIsNotExamined", {}, 0, 0, true, {}},
        OpenFailure{"EverythingFails",
                    [] {
                        std::map<std::string, std::int32_t> all;
                        for (const auto& s : kSymbols) all[s] = 1864;
                        // The last row gets its own code: ten rows fail with 1864 and row 11 with
                        // 1862, so a batch text with 1862 shows that the last failure replaced the
                        // earlier ones.
                        all["GVL_VISU.grTargetPosition"] = 1862;
                        return all;
                    }(),
                    1864,
                    0,
                    false,
                    {{Text::Error,
                      "ADS communication error:  \nNot able to get the AmsNetId.\n ErrorID:1864"},
                     handleBatchError(1862)}}),
    [](const ::testing::TestParamInfo<OpenFailure>& param) {
        // Becomes part of the test's name, so it must be unique in the table and made of letters,
        // digits or underscores.
        return std::string(param.param.name);
    });

TEST(Open, BatchFlagIsClearedSoANextSuccessfulOpenReportsNothing) {
    ScriptedRouter router;
    router.answer = failHandles(router, {{"GVL_VISU.grPosPin1Y", 1808}});
    RecordingLink link(router);
    EXPECT_FALSE(link.Open());
    router.answer = [&](const Call& call) { return router.byDefault(call); };
    // Drops the first Open's texts, so that the check below sees the second Open's Errors alone.
    link.texts.clear();
    EXPECT_TRUE(link.Open());
    EXPECT_TRUE(link.errors().empty());
}

// The address holds 16 bits where the property holds an int. So -1 becomes 65535, and 70000
// becomes 70000 - 65536 = 4464; neither is refused.
TEST(Open, PortGoesIntoTheAddressAsItsLow16Bits) {
    for (auto [port, expected] : {std::pair{851, 851}, {852, 852}, {-1, 65535}, {70000, 4464}}) {
        ScriptedRouter router;
        RecordingLink link(router);
        link.set_Port(port);
        link.Open();
        for (const Call& call : router.callsOf(CallKind::ReadWrite)) {
            ASSERT_TRUE(call.addr.has_value());
            EXPECT_EQ(call.addr->port, expected) << "Port " << port;
        }
    }
}

TEST(Open, NewPortTakesEffectAtTheNextOpenOnly) {
    ScriptedRouter router;
    RecordingLink link(router);
    link.Open();
    link.set_Port(852);
    // A command uses the address block that the last Open filled, so the port set a line earlier
    // does not show in it yet.
    link.ButtonUp();
    EXPECT_EQ(router.calls.back().addr->port, 851);
    link.Open();
    EXPECT_EQ(router.calls.back().addr->port, 852);
}

TEST(Open, ASecondOpenWithoutCloseStartsFromAFreshZeroFilledBlock) {
    ScriptedRouter router;
    RecordingLink link(router);
    link.Open();
    // Forgets the first Open, whose requests carried a real net id, so that what follows is the
    // second Open's alone.
    router.calls.clear();
    router.answer = [&](const Call& call) {
        if (call.kind == CallKind::GetLocalAddress) return Answer{1864, {}};  // writes nothing
        return router.byDefault(call);
    };
    link.Open();

    const std::vector<Call> given = router.callsOf(CallKind::GetLocalAddress);
    ASSERT_EQ(given.size(), 1U);
    ASSERT_TRUE(given[0].addr.has_value());
    EXPECT_THAT(given[0].addr->netId.b, ElementsAre(0, 0, 0, 0, 0, 0));
    // The port is still 0 when the address is asked for but 851 in the handle requests below, so
    // Open writes the port into the block after GetLocalAddress, whether or not that succeeded.
    EXPECT_EQ(given[0].addr->port, 0) << "all eight bytes zero, not the first Open's block";
    for (const Call& call : router.callsOf(CallKind::ReadWrite)) {
        ASSERT_TRUE(call.addr.has_value());
        EXPECT_THAT(call.addr->netId.b, ElementsAre(0, 0, 0, 0, 0, 0));
        EXPECT_EQ(call.addr->port, 851);
    }
}

// Open does not catch what a subscriber throws. The exception reaches the caller and the remaining
// rows are not requested.
TEST(Open, AThrowingCallbackEndsOpenWhereItThrew) {
    ScriptedRouter router;
    RecordingLink link(router);
    int messages = 0;
    link.add_Message([&](AdsWrapper&, const std::string&) {
        if (++messages == 3) throw std::runtime_error("host gave up");
    });
    EXPECT_THROW(link.Open(), std::runtime_error);
    // Third message is the one before row 2's request: only row 1's handle was requested.
    EXPECT_EQ(router.callsOf(CallKind::ReadWrite).size(), 1U);
}

// A subscriber that ends the link from the Error of a failed local address: Open goes on with no
// address block and sends the rest of its requests without one.
TEST(Open, ASubscriberThatEndsTheLinkOnTheAddressErrorLeavesOpenWithoutABlock) {
    const std::pair<const char*, void (*)(AdsWrapper&)> endings[] = {
        {"Close", [](AdsWrapper& link) { link.Close(); }},
        {"Dispose", [](AdsWrapper& link) { link.Dispose(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        ScriptedRouter router;
        router.answer = [&](const Call& call) {
            if (call.kind == CallKind::GetLocalAddress) return Answer{1864, {}};
            return router.byDefault(call);
        };
        RecordingLink link(router);
        bool ended = false;
        link.add_Error([&, end = end](AdsWrapper& sender, const std::string&) {
            if (!ended) end(sender);
            ended = true;
        });
        // True although the address failed and the link was ended midway: the result depends on
        // the handle requests, and the router answered those.
        EXPECT_TRUE(link.Open());
        const std::vector<Call> handles = router.callsOf(CallKind::ReadWrite);
        ASSERT_EQ(handles.size(), test::kHandles);
        for (const Call& call : handles) EXPECT_FALSE(call.addr.has_value());
    }
}

TEST(Close, ReportsOnlyItsOwnFailuresAfterAnOpenThatACallbackEnded) {
    ScriptedRouter router;
    router.answer = failHandles(router, {{"GVL_VISU.gbMoveY_FW", 1808}});
    RecordingLink link(router);
    // Kept in a variable because remove_Message below is given the same delegate that was added.
    AdsWrapper::MessageDelegate thrower([](AdsWrapper&, const std::string& text) {
        // Matches the text that names row 2, raised after row 1's request has failed. At that
        // point the failure is recorded but the batch's Error has not been raised.
        if (text.ends_with("gbMoveY_BW")) throw std::runtime_error("host");
    });
    link.add_Message(thrower);
    EXPECT_THROW(link.Open(), std::runtime_error);  // after row 1 failed, before its report
    link.remove_Message(thrower);
    link.texts.clear();

    // Row 1's 1808 is still unreported from Open. Close must not raise it as its own: its releases
    // all succeed, so its Message stands alone.
    EXPECT_TRUE(link.Close());
    EXPECT_THAT(link.texts, ElementsAre(kCloseMessage));
}

// The handles in the order they were released. It takes every recorded Write for a release and
// fails the test on any other, so it suits records without a jog or a teach in them.
std::vector<std::uint32_t> releasedHandles(const ScriptedRouter& router) {
    std::vector<std::uint32_t> out;
    for (const Call& call : router.callsOf(CallKind::Write)) {
        EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_RELEASEHND);
        EXPECT_EQ(call.indexOffset, 0U);
        EXPECT_EQ(call.written.size(), 4U);
        out.push_back(call.writtenU32());
    }
    return out;
}

TEST(Close, ReleasesEveryHandleWithXForwardBeforeXBackward) {
    ScriptedRouter router;
    RecordingLink link(router);
    link.Open();  // handles 100 (row 1) ... 110 (row 11)
    router.calls.clear();
    link.texts.clear();

    EXPECT_TRUE(link.Close());

    EXPECT_THAT(link.texts, ElementsAre(kCloseMessage));
    // Row order but for rows 3 and 4: 103 is gbMoveX_FW (row 4) and goes before 102, gbMoveX_BW
    // (row 3).
    EXPECT_THAT(releasedHandles(router),
                ElementsAre(100, 101, 103, 102, 104, 105, 106, 107, 108, 109, 110));
    for (const Call& call : router.callsOf(CallKind::Write)) {
        ASSERT_TRUE(call.addr.has_value());
        EXPECT_EQ(call.addr->port, 851);
    }
    // The port goes last, after the releases that need it.
    EXPECT_EQ(router.calls.back().kind, CallKind::PortClose);
    EXPECT_EQ(router.calls.size(), test::kCloseCalls);
}

TEST(Close, ReportsTheLastFailedReleaseAndThePortAndStillReturnsTrue) {
    struct Case {
        std::set<std::uint32_t> failingHandles;  // answered with 1808 + the handle
        std::int32_t portCloseStatus;
        std::vector<Text> expected;
    };
    // The code names the handle, which shows which failure was kept. Handle 100 gives 1808 + 100 =
    // 1908. With 102 and 103 failing, 103 goes first with 1911 and 102 then replaces it with 1910.
    // With all failing, the last is 110, hence 1918.
    const Case cases[] = {
        {{100}, 0, {kCloseMessage, releaseBatchError(1908)}},
        {{102, 103}, 0, {kCloseMessage, releaseBatchError(1910)}},  // row 3 goes after row 4
        {{}, 1864, {kCloseMessage, portCloseError(1864)}},
        {{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110},
         1864,
         {kCloseMessage, releaseBatchError(1918), portCloseError(1864)}},
    };
    for (const Case& c : cases) {
        ScriptedRouter router;
        RecordingLink link(router);
        link.Open();
        link.texts.clear();
        // Set after Open, so that Open succeeds and the handles are 100 to 110 as the cases
        // assume.
        router.answer = [&](const Call& call) {
            if (call.kind == CallKind::PortClose) return Answer{c.portCloseStatus, {}};
            if (call.kind == CallKind::Write && c.failingHandles.count(call.writtenU32()) != 0) {
                return Answer{static_cast<std::int32_t>(1808 + call.writtenU32()), {}};
            }
            return Answer{};
        };
        // The result does not tell whether anything failed; a caller learns that from the Errors.
        EXPECT_TRUE(link.Close());
        EXPECT_EQ(link.texts, c.expected);
        EXPECT_EQ(router.callsOf(CallKind::Write).size(), test::kHandles);
    }
}

TEST(Close, BeforeOpenAndASecondTimeSendsWithoutAnAddress) {
    ScriptedRouter router;
    router.answer = [](const Call& call) {
        if (call.kind == CallKind::PortClose) return Answer{1864, {}};
        // Fails whatever comes without an address, so the 1865 in the text below shows that the
        // releases had none.
        return Answer{call.addr ? 0 : 1865, {}};
    };
    RecordingLink link(router);

    EXPECT_TRUE(link.Close());
    EXPECT_EQ(link.texts,
              (std::vector<Text>{kCloseMessage, releaseBatchError(1865), portCloseError(1864)}));
    // Handle numbers are 0 until an Open fills them, and Close sends the releases all the same.
    EXPECT_THAT(releasedHandles(router), ::testing::Each(0U));
    for (const Call& call : router.calls) EXPECT_FALSE(call.addr.has_value());

    router.answer = [&](const Call& call) {
        if (call.kind == CallKind::ReadWrite) return router.byDefault(call);
        return Answer{};
    };
    link.Open();
    link.Close();
    router.calls.clear();
    EXPECT_TRUE(link.Close());  // a second Close: the old numbers, no address
    // Close drops the address but keeps the handle numbers, so the second Close releases the same
    // eleven again, in the same order.
    EXPECT_THAT(releasedHandles(router),
                ElementsAre(100, 101, 103, 102, 104, 105, 106, 107, 108, 109, 110));
    for (const Call& call : router.calls) EXPECT_FALSE(call.addr.has_value());
}

// Counts the Closes that ran to their end: closing the port is the last request, so a Close that
// an exception cut short is not counted.
std::size_t closesSeen(const ScriptedRouter& router) {
    return router.callsOf(CallKind::PortClose).size();
}

TEST(Release, EachWayOfEndingALifeRunsCloseOnce) {
    ScriptedRouter router;
    {
        AdsWrapper link(router);
        link.Dispose();
        EXPECT_EQ(closesSeen(router), 1U);
    }
    EXPECT_EQ(closesSeen(router), 1U) << "destruction after Dispose() runs nothing more";

    router.calls.clear();
    { AdsWrapper link(router); }
    EXPECT_EQ(closesSeen(router), 1U) << "destruction alone runs Close";
    // The destructor's Close sends all eleven releases even though this link was never opened.
    EXPECT_EQ(router.callsOf(CallKind::Write).size(), test::kHandles);

    router.calls.clear();
    {
        AdsWrapper link(router);
        link.Dispose();
        link.Dispose();
    }
    // Two from the two calls and none from the destructor: Dispose() turns off the destructor's
    // Close but not a further Dispose().
    EXPECT_EQ(closesSeen(router), 2U) << "nothing records an earlier Dispose()";

    router.calls.clear();
    {
        // Declared before the link so that it outlives it: the destructor's Close raises its
        // Message too, and the subscriber then reads this flag.
        bool thrown = false;
        AdsWrapper link(router);
        link.add_Message([&thrown](AdsWrapper&, const std::string&) {
            // Throws the first time alone. std::exchange returns false once and true from then on,
            // so the destructor's Close gets through to the port.
            if (!std::exchange(thrown, true)) throw std::runtime_error("host");
        });
        EXPECT_THROW(link.Dispose(), std::runtime_error);
        // Close raises its text before it sends anything, so the exception left the port open.
        EXPECT_EQ(closesSeen(router), 0U);
    }
    EXPECT_EQ(closesSeen(router), 1U) << "a Dispose() that Close left by an exception leaves "
                                         "the destructor's Close to run";
}

// The pattern that the lifetime rule asks of a derived class: its subscribers use its own
// members, so its destructor calls Dispose() while they exist.
class LoggingHost : public AdsWrapper {
  public:
    // The sink is held by reference and written in the destructor, so it must outlive the host.
    LoggingHost(ads::RouterClient& router, std::vector<std::string>& sink)
        : AdsWrapper(router), sink_(sink) {
        // Both subscribers write to lines_, a member of this class, which is gone by the time
        // AdsWrapper's destructor runs.
        add_Error([this](AdsWrapper&, const std::string& text) { lines_.push_back(text); });
        add_Message([this](AdsWrapper&, const std::string& text) { lines_.push_back(text); });
    }
    ~LoggingHost() override {
        // Dispose() lets a subscriber's exception pass, and one that leaves a destructor ends the
        // program.
        try {
            Dispose();
        } catch (...) {
        }
        // Copied after Dispose(), so that the text raised by the final Close is included.
        sink_ = lines_;
    }

  private:
    std::vector<std::string>& sink_;
    // Holds its first line before the constructor's body subscribes, so a text from the link comes
    // after "created".
    std::vector<std::string> lines_{"created"};
};

TEST(Release, ADerivedClassThatDisposesInItsDestructorHasItsSubscribersCalledWhileItLives) {
    ScriptedRouter router;
    std::vector<std::string> lines;
    { LoggingHost host(router, lines); }
    EXPECT_EQ(lines, (std::vector<std::string>{"created", kCloseMessage.text}));
    EXPECT_EQ(closesSeen(router), 1U) << "AdsWrapper's destructor closes nothing more";
}

TEST(Release, AThrowingCallbackDuringTheFinalReleaseStaysInsideTheDestructor) {
    ScriptedRouter router;
    router.answer = [](const Call& call) {
        return Answer{call.kind == CallKind::Write ? 1865 : 0, {}};
    };
    {
        AdsWrapper link(router);
        // Subscribed to Error rather than Message, so that Close gets past its first text and
        // throws at the report of the failed releases.
        link.add_Error([](AdsWrapper&, const std::string&) { throw std::runtime_error("host"); });
    }  // must not terminate
    // Close ended at its release batch text: the port was never closed.
    EXPECT_EQ(closesSeen(router), 0U);
    // The batch is reported after its last release, so all eleven were sent before the subscriber
    // threw.
    EXPECT_EQ(router.callsOf(CallKind::Write).size(), test::kHandles);
}

TEST(Release, DisposeAndCloseLetACallbacksExceptionPass) {
    ScriptedRouter router;
    AdsWrapper link(router);
    link.add_Message([](AdsWrapper&, const std::string&) { throw std::runtime_error("host"); });
    EXPECT_THROW(link.Close(), std::runtime_error);
    EXPECT_THROW(link.Dispose(), std::runtime_error);
    // Both calls ended at Close's first text, which comes before its first request. The subscriber
    // throws once more at destruction, where the exception is held back.
    EXPECT_TRUE(router.calls.empty());
}

TEST(Pause, ErrorRaisesWithNoPause) {
    using Clock = std::chrono::steady_clock;
    ScriptedRouter router;
    router.answer = [](const Call&) { return Answer{1808, {}}; };  // the reads fail: no Message
    // The first entry is the start, so that a pause before the first Error would show as well.
    std::vector<Clock::time_point> times{Clock::now()};
    AdsWrapper link(router);  // after what its subscriber uses: its final release may raise
    link.add_Error([&](AdsWrapper&, const std::string&) { times.push_back(Clock::now()); });
    for (auto command :
         {&AdsWrapper::ButtonUp, &AdsWrapper::ButtonDown, &AdsWrapper::ButtonLeft,
          &AdsWrapper::ButtonRight, &AdsWrapper::SavePos1, &AdsWrapper::SaveAsOpposite}) {
        (link.*command)();
    }
    // Closes the last gap: a pause after the final Error would otherwise go unseen.
    times.push_back(Clock::now());

    // Ten times: the start, one Error for each of the four jogs, two for each of the two teaches,
    // and the end.
    ASSERT_EQ(times.size(), 1U + 4U + 2U * 2U + 1U) << "a jog's target text alone, then none";
    // Between two texts lies one scripted request; a pause would make a gap of 150 ms or more.
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_LT(times[i] - times[i - 1], std::chrono::milliseconds(150)) << "before step " << i;
    }
    link.Dispose();
}

// The pause follows its Message: Open's first text comes before any pause, and a teach writes its
// flag only after the pause that follows the text showing the position.
TEST(Pause, ComesAfterItsMessageNotBefore) {
    using Clock = std::chrono::steady_clock;
    ScriptedRouter router;
    std::vector<std::pair<CallKind, Clock::time_point>> calls;
    router.answer = [&](const Call& call) {
        // Notes when each request arrives, to be set against the times of the texts.
        calls.emplace_back(call.kind, Clock::now());
        return router.byDefault(call);
    };
    AdsWrapper link(router);
    std::vector<Clock::time_point> messages;
    link.add_Message([&](AdsWrapper&, const std::string&) { messages.push_back(Clock::now()); });

    const auto openCalled = Clock::now();
    link.Open();
    ASSERT_EQ(messages.size(), test::kOpenMessages);
    EXPECT_LT(messages[0] - openCalled, std::chrono::milliseconds(150))
        << "the first Message of Open comes before its pause";

    messages.clear();
    // Leaves the teach's requests alone in the list: two reads at 0 and 1, the flag's write at 2.
    calls.clear();
    link.SavePos1();
    ASSERT_EQ(messages.size(), 1U);
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[2].first, CallKind::Write);
    // Both reads come before the text, so the pause lies between the text and the write, not
    // between the reads.
    EXPECT_LT(calls[1].second, messages[0]) << "the text shows what was read";
    EXPECT_GE(calls[2].second - messages[0], std::chrono::milliseconds(150))
        << "the flag write waits for the pause after the text";
    // Ends the link while messages still stands. That vector is declared after the link and goes
    // first, and a Close in the link's destructor would raise a text into it.
    link.Dispose();
}

TEST(Pause, EveryMessagePausesTheCallerEvenWithNobodySubscribed) {
    ScriptedRouter router;
    AdsWrapper link(router);
    const auto start = std::chrono::steady_clock::now();
    link.Open();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One pause for each of Open's twelve Messages, 12 * 150 = 1800 ms at least. A lower bound
    // alone, since a loaded machine can make it longer.
    EXPECT_GE(elapsed, 12 * std::chrono::milliseconds(150));
    link.Dispose();
}

}  // namespace
}  // namespace tarsen::test
