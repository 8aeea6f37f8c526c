// The whole link: AdsWrapper over TcpRouterClient against the virtual PLC on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "link/AdsWrapper.h"
#include "sim/VirtualPlc.h"
#include "tests/e2e/LinkChecks.h"
#include "tests/support/LinkCounts.h"

namespace tarsen {
namespace {

using namespace test;  // NOLINT: the recording link and the checks of this directory
using std::chrono::milliseconds;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The speed lets each jog end within the two seconds the tests give waitUntilIdle. The test that
// restarts the PLC builds its second one from these options too, so both behave alike.
sim::ServerOptions fastStage() {
    sim::ServerOptions options;
    options.stage.speed = 500.0;
    return options;
}

// Members are destroyed in reverse order: the link first, then the client it refers to, then the
// PLC both talk to. Keep the declarations in this order.
struct EndToEnd : ::testing::Test {
    sim::VirtualPlc plc{fastStage()};
    std::unique_ptr<ads::TcpRouterClient> router;
    std::unique_ptr<RecordingLink> link;

    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs with a null link.
    void SetUp() override {
        ASSERT_TRUE(plc.start());
        connect(milliseconds(2000));
    }
    // Replaces client and link as a pair, without opening a session. The old link goes first
    // because it refers to the old client, which the next assignment destroys.
    void connect(milliseconds timeout) {
        link.reset();
        router = std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc.port(), timeout);
        link = std::make_unique<RecordingLink>(*router);
    }
};

TEST_F(EndToEnd, AFullSessionMovesTheStageTeachesBothPositionsAndLeavesNoHandle) {
    ASSERT_TRUE(link->Open());
    EXPECT_EQ(link->messages().size(), test::kOpenMessages);
    EXPECT_EQ(link->messages().front().text,
              "Open the communication port for the SPS (Runtime system 1).");
    EXPECT_EQ(link->messages().back().text,
              "Create handles to PLC variables: \nGVL_VISU.grTargetPosition");
    EXPECT_THAT(textsOf(link->errors()), ElementsAre());
    EXPECT_EQ(plc.handleCount(), test::kHandles);
    ASSERT_EQ(plc.clientPorts().size(), 1U);
    // Taken while the session is open, since the check after Close needs the port of a client that
    // has gone by then.
    const std::uint16_t clientPort = plc.clientPorts()[0];

    ASSERT_LT(plc.runtime().position().x, 12.5) << "the documented start lies left of 12.5";
    const double startY = plc.runtime().position().y;
    // 12.5 is exact in binary floating point, so the float target can be compared for equality
    // with the double position.
    link->set_TargetPosition(12.5F);
    link->ButtonRight();
    ASSERT_TRUE(plc.runtime().waitUntilIdle(milliseconds(2000)));
    EXPECT_EQ(plc.runtime().position(), (sim::Position{12.5, startY}));

    // Drops the texts of Open, so that the list below holds just the two teach texts.
    link->clear(Text::Message);
    link->SavePos1();
    link->SaveAsOpposite();
    ASSERT_TRUE(plc.runtime().waitUntilIdle(milliseconds(2000)));
    // The cast drops the decimals std::to_string gives a double: 40.0 would print as 40.000000,
    // but the link's text shows 40. This matches as long as the start's Y is a whole number.
    const std::string y = std::to_string(static_cast<int>(startY));
    EXPECT_THAT(
        textsOf(link->messages()),
        ElementsAre(
            "Current position\n X: 12.5\n Y: " + y + "\n will be saved as Pin1 Position",
            "Current position\n X: 12.5\n Y: " + y + "\n will be saved as Opposite Position"));
    EXPECT_EQ(plc.runtime().taughtPin1(), (sim::Position{12.5, startY}));
    EXPECT_EQ(plc.runtime().taughtOpposite(), (sim::Position{12.5, startY}));

    EXPECT_TRUE(link->Close());
    EXPECT_THAT(textsOf(link->errors()), ElementsAre());
    EXPECT_EQ(plc.handleCount(clientPort), 0U);
    EXPECT_EQ(plc.handleCount(), 0U);
    EXPECT_TRUE(eventually([&] { return plc.connectionCount() == 0; }))
        << "port close ends the client's connection";
}

TEST_F(EndToEnd, Port852ReachesNoRuntime) {
    // The port must be set before Open, which is where the link connects and asks for its handles.
    link->set_Port(852);
    EXPECT_FALSE(link->Open());
    // One text stands for the whole batch of handles, however many of them failed.
    EXPECT_THAT(textsOf(link->errors()),
                ElementsAre("ADS communication error:  \nNot able to create at least one handle , "
                            "ErrorID 6"));
    EXPECT_EQ(plc.handleCount(), 0U);
}

TEST_F(EndToEnd, AMissingSymbolFailsItsHandleAndOnlyIt) {
    // Hidden before Open, because the symbol's name is looked up when its handle is created.
    ASSERT_TRUE(plc.faults().hideSymbol("GVL_VISU.grPosOpoPin1Y"));
    EXPECT_FALSE(link->Open());
    EXPECT_THAT(textsOf(link->errors()),
                ElementsAre("ADS communication error:  \nNot able to create at least one handle , "
                            "ErrorID 1808"));
    // Open returns false but goes on past the failed handle and keeps the others, so the link can
    // still be used below.
    EXPECT_EQ(plc.handleCount(), test::kHandles - 1);

    link->clear(Text::Error);
    link->SaveAsOpposite();  // its Y handle is 0: the PLC does not know it
    EXPECT_THAT(textsOf(link->errors()),
                ElementsAre("ADS communication error: Not able to read the PLC variable "
                            "GVL_VISU.grPosOpoPin1X / GVL_VISU.grPosOpoPin1Y, ErrorID 1808"));
}

TEST_F(EndToEnd, AStatusForcedOnOneSymbolComesBackInItsText) {
    ASSERT_TRUE(link->Open());
    // Forced after Open, so that the handles are created normally and the write alone meets the
    // status.
    plc.faults().forceStatus("GVL_VISU.gbSavePosAsOpposite", ads::status::InvalidData);
    link->clear(Text::Message);
    link->SaveAsOpposite();
    EXPECT_EQ(link->messages().size(), 1U) << "the reads still succeed";
    EXPECT_THAT(textsOf(link->errors()),
                ElementsAre("ADS communication error: Not able to write into the PLC "
                            "variable GVL_VISU.gbSavePosAsOpposite, ErrorID 1798"));
}

TEST_F(EndToEnd, ThePlcStoppedMidSessionFailsEachRequestOnTheClientSideUntilItIsBack) {
    ASSERT_TRUE(link->Open());
    // Saved while the PLC runs; its successor must listen on the same port.
    const std::uint16_t port = plc.port();
    plc.stop();
    link->set_TargetPosition(30.0F);
    link->ButtonUp();  // its target is not taken: no flag write follows
    link->SavePos1();
    // One text from the jog's target write and two from the teach, its read and its flag write.
    ASSERT_EQ(link->errors().size(), 3U);
    const char* const texts[] = {
        "ADS communication error: Not able to write into the PLC variable "
        "GVL_VISU.grTargetPosition, ErrorID ",
        "ADS communication error : Not able to read the PLC variable GVL_VISU.grPosPin1X / "
        "GVL_VISU.grPosPin1Y, ErrorID ",
        "ADS communication error: Not able to write into the PLC variable "
        "GVL_VISU.gbSavePosAsPin1, ErrorID ",
    };
    for (std::size_t i = 0; i < 3; ++i) {
        // rfind with position 0 can match only at the start, so this is a prefix test; the code
        // that follows varies and is checked separately.
        EXPECT_EQ(link->errors()[i].text.rfind(texts[i], 0), 0U) << link->errors()[i].text;
    }
    // The loss is found by the first request, or before it by the client watching the connection.
    EXPECT_THAT(codeOf(link->errors()[0].text),
                AnyOf(ads::status::SocketError, ads::status::PortNotOpen));
    EXPECT_EQ(codeOf(link->errors()[2].text), ads::status::PortNotOpen)
        << "and reported from then on";
    expectClientCodes(link->errors());

    link->clear(Text::Error);
    // Close returns true even though both of its steps report an error, and the link can be opened
    // again afterwards.
    EXPECT_TRUE(link->Close());
    EXPECT_EQ(link->errors().size(), 2U) << "the release batch and the port close";
    expectClientCodes(link->errors());

    // The PLC comes back on its port: the same link opens again.
    sim::ServerOptions options = fastStage();
    // The client keeps the address it was constructed with, so it finds the new PLC only on the
    // old port.
    options.port = port;
    sim::VirtualPlc back(options);
    ASSERT_TRUE(back.start());
    link->clear(Text::Error);
    EXPECT_TRUE(link->Open());
    EXPECT_THAT(textsOf(link->errors()), ElementsAre());
    EXPECT_EQ(back.handleCount(), test::kHandles);
    link->ButtonUp();
    EXPECT_THAT(textsOf(link->errors()), ElementsAre());
    // Closed here while the new PLC still runs: it is local to the test and is destroyed before
    // the fixture's link.
    EXPECT_TRUE(link->Close());
    EXPECT_EQ(back.handleCount(), 0U);
}

TEST_F(EndToEnd, RepliesSlowerThanTheTimeOutFailWithTimeout) {
    // A 200 ms client in place of the fixture's 2000 ms one, which would sit out the 400 ms delay
    // and succeed. The delay is set after Open, or the port connect and the handles would time out
    // first.
    connect(milliseconds(200));
    ASSERT_TRUE(link->Open());
    plc.faults().setReplyDelay(milliseconds(400));
    link->ButtonDown();  // the target's write times out: the jog ends there
    EXPECT_THAT(textsOf(link->errors()), ElementsAre(HasSubstr("grTargetPosition, ErrorID 1861")));
    plc.faults().clear();  // lets the final Close run at full speed
}

}  // namespace
}  // namespace tarsen
