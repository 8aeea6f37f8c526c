// `tarsen console` and its router client: against a router that floods it, the reason lines
// on standard error, and the checks of the client's options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/VirtualPlc.h"
#include "tests/support/Process.h"
#include "tests/support/ScriptedAmsServer.h"
#include "wire/Frame.h"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using test::ByteVector;
using test::Process;
using test::ScriptedAmsServer;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTarsen = TARSEN_BINARY;

// The router answers port connect and then sends frames that answer nothing, as fast as
// loopback carries them. The console must still end, with exit 1, within the time-outs of its
// requests added up, plus one second.
class ConsoleFlood : public ::testing::TestWithParam<ByteVector (*)()> {};

TEST_P(ConsoleFlood, EndsWithExitOneWithinItsTimeouts) {
    const ByteVector flood = GetParam()();  // outlives the router, whose thread sends it
    ScriptedAmsServer router;
    router.onRouterCommand([&](auto& peer, auto bytes) {
        ScriptedAmsServer::answerRouterCommand(peer, bytes);
        if (ads::frame::decodePortConnectRequest(bytes)) peer.flood(flood, 60s);
    });
    // The requests of the session: Open 12 (port connect, 11 handles), target 1, right 2,
    // pin1 3, close 12 (11 releases, port close); 500 ms each at most.
    constexpr auto kTimeouts = 30 * 500ms;
    const auto start = std::chrono::steady_clock::now();
    Process console(
        kTarsen, {"console", "--router", "127.0.0.1:" + std::to_string(router.port()), "--timeout",
                  "500", "open", "target", "12.5", "right", "pin1", "close"});
    EXPECT_EQ(console.finish(kTimeouts + 10s), 1) << console.err();
    const auto took = std::chrono::steady_clock::now() - start;
    RecordProperty(
        "console_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LE(took, kTimeouts + 1s);
    // The first handle request loses the stream at its deadline; the link's supervisor answers
    // the rest at once with that loss, so the batch text gives its code.
    EXPECT_THAT(console.out(), HasSubstr("Not able to create at least one handle , ErrorID 1862"));
}

INSTANTIATE_TEST_SUITE_P(Floods, ConsoleFlood,
                         ::testing::Values(&test::routerNote, &test::replyToNoRequest),
                         [](const auto& param) {
                             return std::string(param.index == 0 ? "RouterNotes"
                                                                 : "RepliesToNoRequest");
                         });

TEST(ConsoleClient, PrintsTheClientsReasonOnceACommandOnStandardError) {
    std::uint16_t closedPort = 0;
    {
        auto probe = ads::net::Listener::listen("127.0.0.1", 0);
        ASSERT_TRUE(probe);
        closedPort = probe.port();
    }
    Process console(kTarsen, {"console", "--router", "127.0.0.1:" + std::to_string(closedPort),
                              "--timeout", "300", "open"});
    EXPECT_EQ(console.finish(), 1);
    const std::string reason =
        "reason: no port is open: AdsPortOpen failed: 127.0.0.1:" + std::to_string(closedPort) +
        " refused the connection";
    EXPECT_THAT(console.err(), HasSubstr(reason));
    // One reason a command, told after its first error text: Open raises two texts and the
    // Close at the end two more, all for the one refused connection.
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(console.out(), "error: ADS"), 4U) << console.out();
    EXPECT_EQ(count(console.err(), reason), 2U) << console.err();
    EXPECT_EQ(count(console.err(), "reason: "), 2U) << console.err();
    EXPECT_THAT(console.out(), Not(HasSubstr("reason")));
    EXPECT_THAT(console.out(), HasSubstr("Not able to get the AmsNetId."));
}

// The hints at the console's options in its standard error.
std::size_t hintsIn(const std::string& err) {
    std::size_t n = 0;
    for (auto at = err.find("hint: "); at != std::string::npos; at = err.find("hint: ", at + 1))
        ++n;
    return n;
}

// The direct link of the console against a virtual PLC that serves senders by route: with a
// route for our NetId at our address a session runs; with the only route for another NetId the
// console exits 1, and its reason names the route that is missing.
TEST(ConsoleClient, DirectLinkServedByRouteOrRefusedWithTheReason) {
    for (const bool routed : {true, false}) {
        SCOPED_TRACE(routed ? "routed" : "no route");
        sim::ServerOptions options;
        options.stage.speed = 1000.0;
        const ads::AmsNetId routedNetId{
            {10, 1, 2, routed ? std::uint8_t{3} : std::uint8_t{4}, 1, 1}};
        options.routes = {{routedNetId, sim::Ipv4Address{127, 0, 0, 1}}};
        sim::VirtualPlc plc(options);
        ASSERT_TRUE(plc.start());
        Process console(kTarsen,
                        {"console", "--router", "127.0.0.1:" + std::to_string(plc.port()),
                         "--plc-netid", "5.21.69.109.1.1", "--local-netid", "10.1.2.3.1.1", "open",
                         "target", "12.5", "right", "wait", "100", "where", "pin1", "close"});
        const int exit = console.finish();
        if (routed) {
            EXPECT_EQ(exit, 0) << console.out() << console.err();
            EXPECT_THAT(console.out(), HasSubstr("will be saved as Pin1 Position"));
            EXPECT_THAT(console.out(), HasSubstr("position: X 12.5 Y 10\n"))
                << "the watch reads on the link's connection";
            EXPECT_EQ(console.err(), "");
            // That connection is there only while the link is open.
            Process closed(kTarsen, {"console", "--router",
                                     "127.0.0.1:" + std::to_string(plc.port()), "--plc-netid",
                                     "5.21.69.109.1.1", "--local-netid", "10.1.2.3.1.1", "where"});
            EXPECT_EQ(closed.finish(), 1);
            EXPECT_EQ(closed.out(), "position: not read, the link is not open\n");
        } else {
            EXPECT_EQ(exit, 1);
            EXPECT_THAT(console.out(),
                        HasSubstr("Not able to create at least one handle , ErrorID 1862"));
            EXPECT_THAT(
                console.err(),
                HasSubstr("reason: not connected to the PLC: the PLC closed the connection before "
                          "any reply: no route on the PLC for NetId 10.1.2.3.1.1 at this "
                          "host's address 127.0.0.1?"));
            // What the console's options can do about it, once however often it is the reason.
            EXPECT_THAT(console.err(), HasSubstr("hint: the PLC serves a direct link only from the "
                                                 "NetId of a route it holds for this host: give "
                                                 "that one with --local-netid"));
            EXPECT_EQ(hintsIn(console.err()), 1U) << console.err();
            // From the routed NetId, to a NetId that the PLC is not.
            Process wrongPlc(
                kTarsen,
                {"console", "--router", "127.0.0.1:" + std::to_string(plc.port()), "--plc-netid",
                 "5.21.69.109.1.2", "--local-netid", "10.1.2.4.1.1", "open", "close"});
            EXPECT_EQ(wrongPlc.finish(), 1);
            EXPECT_THAT(wrongPlc.err(), HasSubstr("the PLC's NetId may be wrong\nhint: "
                                                  "--plc-netid takes the PLC's own AMS NetId"));
            EXPECT_EQ(hintsIn(wrongPlc.err()), 1U) << wrongPlc.err();
            // Recovering, attempt after attempt: a PLC that never served this client is not
            // said to restart (the link's own local calls are no answer of the PLC).
            Process again(kTarsen,
                          {"console", "--router", "127.0.0.1:" + std::to_string(plc.port()),
                           "--plc-netid", "5.21.69.109.1.1", "--local-netid", "10.1.2.3.1.1",
                           "--reconnect", "open", "wait", "4000", "close"});
            again.finish();
            EXPECT_THAT(again.err(), HasSubstr("link not open: the PLC closed the connection "
                                               "before any reply (ErrorID 1862)"));
            EXPECT_THAT(again.err(), Not(HasSubstr("restarting"))) << again.err();
        }
    }
}

// A "router" that takes the connection and never answers the port connect may be a PLC's own
// router: the reason says so, and the hint names the console's direct link, once.
TEST(ConsoleClient, ASilentRouterHintsAtTheDirectLink) {
    auto silent = ads::net::Listener::listen("127.0.0.1", 0);  // the kernel takes the connection
    ASSERT_TRUE(silent);
    Process console(kTarsen, {"console", "--router", "127.0.0.1:" + std::to_string(silent.port()),
                              "--timeout", "300", "open", "close"});
    EXPECT_EQ(console.finish(), 1);
    EXPECT_THAT(console.err(), HasSubstr("the router did not answer within 300 ms; if it is a "
                                         "PLC's own router on another machine, connect to the "
                                         "PLC directly"));
    EXPECT_THAT(console.err(), HasSubstr("hint: the console's direct link is --plc-netid NETID"));
    EXPECT_EQ(hintsIn(console.err()), 1U) << console.err();
}

TEST(ConsoleClient, OptionsOutOfRangeAreBadUsage) {
    struct Case {
        std::vector<std::string> options;
        std::string named;  // the option the message names
    };
    const Case cases[] = {
        {{"--ads-port", "0"}, "--ads-port"},
        {{"--ads-port", "65536"}, "--ads-port"},
        {{"--local-port", "0", "--plc-netid", "1.2.3.4.1.1"}, "--local-port"},
        {{"--plc-netid", "1.2.3.4.1"}, "--plc-netid"},
        {{"--plc-netid", "1.2.3.4.1.1", "--local-netid", "1.2.3.4.1.256"}, "--local-netid"},
        {{"--local-netid", "1.2.3.4.1.1"}, "--local-netid"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"console"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("open");
        Process console(kTarsen, args);
        EXPECT_EQ(console.finish(), 2) << c.named;
        EXPECT_THAT(console.err(), HasSubstr("tarsen console: " + c.named + " needs"));
        EXPECT_EQ(console.out(), "") << "nothing ran";
    }
}

}  // namespace
}  // namespace tarsen
