// The link in direct mode against the virtual PLC acting as a remote PLC: no port connect, our
// own NetId as the source, served only with a route for that NetId at this host's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "sim/VirtualPlc.h"
#include "tests/e2e/LinkChecks.h"
#include "tests/support/LinkCounts.h"

namespace tarsen {
namespace {

using namespace test;  // NOLINT: the recording link and the checks of this directory
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr ads::AmsNetId kOurNetId{{10, 1, 2, 3, 1, 1}};
constexpr sim::Ipv4Address kLoopback{127, 0, 0, 1};

struct DirectLink {
    sim::VirtualPlc plc;
    ads::TcpRouterClient client;
    RecordingLink link{client};

    static sim::ServerOptions withRoutes(std::vector<sim::Route> routes) {
        sim::ServerOptions options;
        options.stage.speed = 500.0;
        options.routes = std::move(routes);
        return options;
    }
    static ads::TcpRouterClient::Direct to(const sim::VirtualPlc& plc) {
        ads::TcpRouterClient::Direct direct;
        direct.host = "127.0.0.1";
        direct.port = plc.port();
        direct.timeout = milliseconds(2000);
        direct.plcNetId = sim::kDefaultNetId;
        direct.localNetId = kOurNetId;
        return direct;
    }

    explicit DirectLink(std::vector<sim::Route> routes)
        : plc(withRoutes(std::move(routes))), client((plc.start(), to(plc))) {}
};

TEST(DirectLink, WithARouteAFullSessionRuns) {
    DirectLink d({{kOurNetId, kLoopback}});
    ASSERT_TRUE(d.link.Open());
    EXPECT_THAT(textsOf(d.link.errors()), ElementsAre());
    EXPECT_EQ(d.plc.handleCount(), test::kHandles);

    const double startY = d.plc.runtime().position().y;
    d.link.set_TargetPosition(12.5F);
    d.link.ButtonRight();
    ASSERT_TRUE(d.plc.runtime().waitUntilIdle(milliseconds(2000)));
    EXPECT_EQ(d.plc.runtime().position(), (sim::Position{12.5, startY}));
    d.link.clear(Text::Message);
    d.link.SavePos1();
    ASSERT_TRUE(d.plc.runtime().waitUntilIdle(milliseconds(2000)));
    EXPECT_THAT(textsOf(d.link.messages()), ElementsAre("Current position\n X: 12.5\n Y: " +
                                                        std::to_string(static_cast<int>(startY)) +
                                                        "\n will be saved as Pin1 Position"));
    EXPECT_EQ(d.plc.runtime().taughtPin1(), (sim::Position{12.5, startY}));

    EXPECT_TRUE(d.link.Close());
    EXPECT_THAT(textsOf(d.link.errors()), ElementsAre());
    EXPECT_EQ(d.plc.handleCount(), 0U);
}

// Without a route for our NetId at our address, the PLC closes the connection at the first
// frame with no reply: Open fails with the client's codes, and the reason names the route.
class RefusedDirectLink : public ::testing::TestWithParam<sim::Route> {};

TEST_P(RefusedDirectLink, ClosesTheConnectionAndTheReasonNamesTheMissingRoute) {
    DirectLink d({GetParam()});
    EXPECT_FALSE(d.link.Open());
    EXPECT_THAT(textsOf(d.link.errors()),
                ElementsAre("ADS communication error:  \nNot able to create at least one handle , "
                            "ErrorID 1864"));
    EXPECT_THAT(d.client.lastError(),
                HasSubstr("the PLC closed the connection before any reply: no route on the PLC "
                          "for NetId 10.1.2.3.1.1 at this host's address 127.0.0.1?"));
    EXPECT_EQ(d.plc.handleCount(), 0U);
    EXPECT_TRUE(eventually([&] { return d.plc.connectionCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RefusedDirectLink,
    ::testing::Values(sim::Route{{{10, 1, 2, 4, 1, 1}}, kLoopback},           // another NetId
                      sim::Route{kOurNetId, sim::Ipv4Address{10, 9, 9, 9}}),  // another address
    [](const auto& param) {
        return param.index == 0 ? "NoRouteForOurNetId" : "RouteForAnotherAddress";
    });

}  // namespace
}  // namespace tarsen
