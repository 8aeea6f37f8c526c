// A host's own test: the virtual PLC started in the test, a session through the link, and
// assertions on the stage and on the texts that the operator would see.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <tarsen/ads/TcpRouterClient.h>
#include <tarsen/link/AdsWrapper.h>
#include <tarsen/sim/VirtualPlc.h>

namespace {

// The link to a virtual PLC of the test's own, on a free loopback port, with every text kept.
// The link is declared after what its subscribers use: it goes first, and the Close of its final
// release still finds the two lists.
struct Session {
    tarsen::sim::VirtualPlc plc;  // loopback, a free port
    bool started = plc.start();
    tarsen::ads::TcpRouterClient router{"127.0.0.1", plc.port()};
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    tarsen::AdsWrapper link{router};  // last: see above

    Session() {
        link.add_Message(
            [this](tarsen::AdsWrapper&, const std::string& text) { messages.push_back(text); });
        link.add_Error(
            [this](tarsen::AdsWrapper&, const std::string& text) { errors.push_back(text); });
    }
};

TEST(HostAgainstTheVirtualPlc, JogsRightAndTeachesPin1) {
    Session session;
    ASSERT_TRUE(session.started);
    ASSERT_TRUE(session.link.Open());

    session.link.set_TargetPosition(12.5F);
    session.link.ButtonRight();
    ASSERT_TRUE(session.plc.runtime().waitUntilIdle(std::chrono::seconds(10)));
    EXPECT_DOUBLE_EQ(session.plc.runtime().position().x, 12.5);
    EXPECT_DOUBLE_EQ(session.plc.runtime().position().y, 10.0);

    session.link.SavePos1();  // at rest: the position shown is the one saved
    session.link.Close();

    EXPECT_TRUE(session.errors.empty()) << session.errors.front();
    ASSERT_FALSE(session.messages.empty());
    EXPECT_EQ(session.messages.front(),
              "Open the communication port for the SPS (Runtime system 1).");
    const std::string pin1 = "Current position\n X: 12.5\n Y: 10\n will be saved as Pin1 Position";
    EXPECT_NE(std::find(session.messages.begin(), session.messages.end(), pin1),
              session.messages.end());
    session.plc.runtime().waitUntilIdle(std::chrono::seconds(10));
    const auto taught = session.plc.runtime().taughtPin1();
    ASSERT_TRUE(taught.has_value());
    EXPECT_DOUBLE_EQ(taught->x, 12.5);
}

TEST(HostAgainstTheVirtualPlc, ReportsAVariableMissingOnThePlc) {
    Session session;
    ASSERT_TRUE(session.started);
    ASSERT_TRUE(session.plc.faults().hideSymbol("GVL_VISU.grPosPin1X"));

    EXPECT_FALSE(session.link.Open());
    ASSERT_FALSE(session.errors.empty());
    EXPECT_NE(session.errors.front().find("ErrorID 1808"), std::string::npos)
        << session.errors.front();
}

}  // namespace
