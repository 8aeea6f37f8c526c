/*
 * Runs a virtual PLC inside the test process and talks to it over loopback sockets, so
 * connections, AMS ports, symbol handles, limits, routes, faults and log lines are checked from
 * the client's side. A typical test asks for a handle by symbol name, reads or writes through that
 * handle, and then compares the replies with the counters the PLC object offers. The server does
 * its work while the test goes on, so a check that could run ahead of it polls with eventually.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "sim/VirtualPlc.h"
#include "sim/detail/AmsPortPool.h"
#include "sim/detail/StreamProcessor.h"
#include "tests/sim/LogLines.h"
#include "tests/sim/RawClient.h"
#include "tests/support/Eventually.h"

namespace tarsen::sim {
namespace {

using namespace test;  // NOLINT: the frame helpers of this directory
namespace st = ads::status;
using std::chrono::milliseconds;

ServerOptions fastStage() {
    ServerOptions options;
    options.stage.speed = 1000.0;  // any move in the tests ends within a few cycles
    return options;
}

// Each test gets a PLC of its own, so handles, faults and stage position don't carry over. A
// failed ASSERT in SetUp makes gtest skip the test body, so no test runs against a server that
// didn't start.
struct ServerFixture : ::testing::Test {
    VirtualPlc plc{fastStage()};
    void SetUp() override { ASSERT_TRUE(plc.start()); }

    static ByteVector portConnect() {
        return encoded([](fr::Buffer out) { return fr::encodePortConnectRequest(out, 0); });
    }
};

TEST_F(ServerFixture, AnswersAnIndependentClientFromConnectToClose) {
    EXPECT_NE(plc.port(), 0);
    RawClient client(plc.port());
    ASSERT_TRUE(client.connected());

    ASSERT_TRUE(client.send(portConnect()));
    auto connectReply = client.receiveFrame();
    ASSERT_TRUE(connectReply);
    auto assigned = fr::decodePortConnectReply(*connectReply);
    ASSERT_TRUE(assigned);
    EXPECT_GE(assigned->port, AmsPortPool::kFirst);
    ASSERT_TRUE(eventually([&] { return plc.clientPorts().size() == 1; }));
    EXPECT_EQ(plc.clientPorts()[0], assigned->port);

    // The route holds the target, the source and the invoke id, in that order. The reply must
    // bring the 41 back, which is how a client pairs replies with requests.
    const fr::AmsRoute route{ads::AmsAddr{assigned->netId, 851}, *assigned, 41};
    const Reply handle = client.ask(handleRequest("GVL_VISU.grTargetPosition", 4, route));
    ASSERT_EQ(handle.result, 0U);
    EXPECT_EQ(handle.header.invokeId, 41U);
    const std::uint32_t h = fromLe32(handle.data);
    EXPECT_EQ(plc.handleCount(assigned->port), 1U);

    // -3.25 has an exact binary form, so the value can make the trip through four bytes and back
    // without rounding.
    EXPECT_EQ(
        client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, h, floatBytes(-3.25F), route)).result,
        0U);
    const Reply read = client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, h, 4, route));
    EXPECT_EQ(read.result, 0U);
    EXPECT_FLOAT_EQ(floatOf(read.data), -3.25F);

    EXPECT_EQ(client.ask(releaseRequest(h, route)).result, 0U);
    EXPECT_EQ(plc.handleCount(), 0U);

    ASSERT_TRUE(client.send(
        encoded([&](fr::Buffer out) { return fr::encodePortCloseRequest(out, assigned->port); })));
    // The close reply has to be read before closedByServer, which returns false as soon as a whole
    // frame arrives.
    auto closeReply = client.receiveFrame();
    ASSERT_TRUE(closeReply);
    EXPECT_TRUE(fr::decodePortCloseReply(*closeReply));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(eventually([&] { return plc.connectionCount() == 0; }));
}

TEST_F(ServerFixture, AJogThroughTheWireMovesTheStage) {
    RawClient client(plc.port());
    // These requests go out with no port connect before them. They are served because the fixture
    // sets no routes, which lets any sender in.
    const std::uint32_t target =
        fromLe32(client.ask(handleRequest("GVL_VISU.grTargetPosition")).data);
    const std::uint32_t right = fromLe32(client.ask(handleRequest("GVL_VISU.gbMoveX_FW")).data);
    const std::uint32_t x = fromLe32(client.ask(handleRequest("GVL_VISU.grPosPin1X")).data);
    const Position start = plc.runtime().position();
    // Were the stage at 40 already, the position check below would pass without any move.
    ASSERT_LT(start.x, 40.0);
    // The target is written before the button, so the jog that the button starts already has 40 as
    // its end. Y must stay as it was.
    ASSERT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(40.0F))).result,
              0U);
    ASSERT_EQ(client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, right, {1})).result, 0U);
    ASSERT_TRUE(plc.runtime().waitUntilIdle(milliseconds(2000)));
    EXPECT_EQ(plc.runtime().position(), (Position{40.0, start.y}));
    EXPECT_FLOAT_EQ(floatOf(client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, x, 4)).data), 40.0F);
}

TEST_F(ServerFixture, ServesSixtyFourClientsAtOnceEachWithItsOwnHandles) {
    constexpr int kClients = 64;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(plc.port()));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send(portConnect()));
    }
    // The replies are collected after all 64 requests are out, so the connections are open
    // together. Reading them here also keeps them from being taken for handle replies in the
    // threads.
    for (auto& client : clients) ASSERT_TRUE(client->receiveFrame());
    ASSERT_TRUE(eventually([&] { return plc.connectionCount() == kClients; }));

    std::vector<std::thread> threads;
    // One element for each thread: a thread writes only its own, so no lock is needed, and the
    // joins come before the counts are read.
    std::vector<int> failures(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            RawClient& client = *clients[static_cast<std::size_t>(i)];
            for (std::uint32_t n = 0; n < 5; ++n) {
                // The loop counter serves as the invoke id, so a reply that is lost, repeated or
                // out of order shows up as a mismatch.
                const Reply reply = client.ask(handleRequest("GVL_VISU.gbMoveY_BW", 4, toPlc(n)));
                if (reply.result != 0U || reply.header.invokeId != n)
                    ++failures[static_cast<std::size_t>(i)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[static_cast<std::size_t>(i)], 0) << i;
    // Asking for the same symbol again gives a further handle, not the earlier one: 64 clients
    // times 5 requests make 320.
    EXPECT_EQ(plc.handleCount(), std::size_t{kClients * 5});

    // Handles die with their connection.
    clients.resize(kClients / 2);
    // The resize destroys the last 32 clients, which leaves 32 connections with 5 handles each,
    // 160 in all.
    EXPECT_TRUE(eventually([&] { return plc.handleCount() == std::size_t{kClients / 2 * 5}; }));
    EXPECT_TRUE(eventually([&] { return plc.connectionCount() == kClients / 2; }));
}

TEST_F(ServerFixture, ABrokenStreamClosesOnlyItsConnection) {
    RawClient good(plc.port());
    RawClient tooLong(plc.port());
    RawClient cutShort(plc.port());
    ASSERT_EQ(good.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);

    // The frame header is two zero bytes and then the payload length in four bytes, low byte
    // first. A length one above the limit must end the connection on the header alone, as no
    // payload follows.
    ByteVector header = {0, 0, 0, 0, 0, 0};
    const ByteVector length = le32(kMaxPayloadLength + 1);
    std::copy(length.begin(), length.end(), header.begin() + 2);
    ASSERT_TRUE(tooLong.send(header));
    EXPECT_TRUE(tooLong.closedByServer());

    const ByteVector request = handleRequest("GVL_VISU.gbMoveY_FW");
    // 20 bytes end inside the AMS header, so the server has part of a frame and no request to
    // answer.
    ASSERT_TRUE(cutShort.send(ByteVector(request.begin(), request.begin() + 20)));
    cutShort.close();  // closed mid-frame

    EXPECT_TRUE(eventually([&] { return plc.connectionCount() == 1; }));
    EXPECT_EQ(good.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
    // Both handles belong to `good`, one from each of its two requests. The cut-off request for
    // the same symbol must add none.
    EXPECT_EQ(plc.handleCount(), 2U);
}

TEST(ServerLimits, ClosesHalfOpenConnectionsAndConnectionsBeyondTheCap) {
    ServerOptions options;
    options.frameTimeout = milliseconds(100);
    options.maxConnections = 2;
    // The log callback runs on the server's side, so the lines need a lock. The mutex and the
    // vector are declared before the PLC and so are destroyed after it, which keeps the callback's
    // references valid for as long as the PLC can log.
    std::mutex logMutex;
    std::vector<std::string> logged;
    options.log = [&](std::string_view line) {
        std::lock_guard lock(logMutex);
        logged.emplace_back(line);
    };
    VirtualPlc plc(options);
    ASSERT_TRUE(plc.start());

    {
        const auto opened = std::chrono::steady_clock::now();
        RawClient silent(plc.port());
        ASSERT_TRUE(silent.connected());
        EXPECT_TRUE(silent.closedByServer()) << "a connection that never sends a frame";
        EXPECT_GE(std::chrono::steady_clock::now() - opened, milliseconds(100));
    }
    // With a cap of two, the silent connection must be gone from the count before the next clients
    // come, or it could take one of their places.
    ASSERT_TRUE(eventually([&] { return plc.connectionCount() == 0; }));

    RawClient first(plc.port());
    RawClient second(plc.port());
    // Both clients take a handle, so neither is idle without handles, the condition named in the
    // refusal line below.
    ASSERT_EQ(first.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
    ASSERT_EQ(second.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
    RawClient third(plc.port());
    EXPECT_TRUE(third.closedByServer());
    EXPECT_EQ(plc.stats().refused, 1U);
    {
        std::lock_guard lock(logMutex);
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [](const std::string& line) {
                                    // Only the end of the line is compared, because a time stamp
                                    // stands before the text.
                                    return line.ends_with(
                                        "connection refused: the virtual PLC is full (2 "
                                        "connections, none idle without handles)");
                                }),
                  1);
    }

    const ByteVector request = handleRequest("GVL_VISU.gbMoveY_FW");
    const auto sent = std::chrono::steady_clock::now();
    // `first` has already had a whole frame answered, so this shows that the frame time-out also
    // covers a later frame that stops halfway. `second` is quiet for the same stretch but has no
    // frame begun, and it must stay open.
    ASSERT_TRUE(first.send(ByteVector(request.begin(), request.begin() + 20)));
    EXPECT_TRUE(first.closedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(100));
    EXPECT_EQ(second.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U)
        << "an idle connection without a partial frame stays open";
}

TEST(ServerLimits, AnIdleLimitClosesConnectionsThatGoQuiet) {
    ServerOptions options;
    options.idleTimeout = milliseconds(150);
    VirtualPlc plc(options);
    ASSERT_TRUE(plc.start());

    RawClient quiet(plc.port());
    // The clock is read before the request goes out, so the span measured can't be shorter than
    // the server's own idle time. That makes the lower bound of 150 ms hold however slow the
    // machine is.
    const auto sent = std::chrono::steady_clock::now();  // the idle time counts from after this
    ASSERT_EQ(quiet.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
    EXPECT_TRUE(quiet.closedByServer()) << "quiet past the idle limit, handles held or not";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(150));
    EXPECT_TRUE(eventually([&] { return plc.handleCount() == 0; }));
}

TEST_F(ServerFixture, DelaysRepliesWhenAsked) {
    RawClient client(plc.port());
    // The delay is set after the client was created, so it must also reach a connection that is
    // already open. Only a lower bound is checked, since a busy machine can add to the wait.
    plc.faults().setReplyDelay(milliseconds(150));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(150));
}

TEST_F(ServerFixture, ClosesEachConnectionAfterNFrames) {
    plc.faults().closeConnectionsAfter(2);
    RawClient client(plc.port());
    EXPECT_EQ(client.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
    EXPECT_EQ(client.ask(handleRequest("GVL_VISU.gbMoveY_BW")).result, 0U);
    // The third request goes out with send, as ask would fail the test for want of a reply.
    // closedByServer then proves two things: no frame came back, and the connection was closed
    // rather than timed out.
    ASSERT_TRUE(client.send(handleRequest("GVL_VISU.gbMoveX_FW")));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(eventually([&] { return plc.handleCount() == 0; }));
}

TEST_F(ServerFixture, StopClosesEveryConnectionAndFreesThePort) {
    RawClient client(plc.port());
    ASSERT_EQ(client.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
    plc.faults().setReplyDelay(milliseconds(60'000));  // a reply pending must not hold stop up
    ASSERT_TRUE(client.send(handleRequest("GVL_VISU.gbMoveY_BW")));
    // Gives the server time to read the request, so that its reply is already being held back when
    // stop is called.
    std::this_thread::sleep_for(milliseconds(20));
    // The port is noted while the server runs, for the last check, which tries to connect to it
    // after the stop.
    const std::uint16_t port = plc.port();
    plc.stop();
    EXPECT_FALSE(plc.running());
    // Had stop waited for the delayed reply and sent it, a frame would arrive here and the check
    // would fail.
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(plc.connectionCount(), 0U);
    EXPECT_FALSE(RawClient(port, milliseconds(500)).connected());
}

bool sameAddr(const ads::AmsAddr& a, const ads::AmsAddr& b) {
    return std::memcmp(a.netId.b, b.netId.b, sizeof a.netId.b) == 0 && a.port == b.port;
}

// A client with no router of its own sends AMS frames straight away, with no port connect, from
// its own NetId and port (kClient).
TEST(ServerRoutes, ServeDirectFramesOnlyFromASenderWithARouteFromItsAddress) {
    const ads::AmsNetId sender = kClient.netId;
    const ads::AmsNetId other{{10, 9, 9, 9, 1, 1}};
    struct Case {
        const char* what;
        std::vector<Route> routes;
        bool served;
        const char* logged;  // once, in some line
    };
    // In the first case the route that fits comes second, so the search has to go past one for
    // another NetId. `{}` as an address means any address, while an empty route list turns the
    // check off altogether.
    for (const Case& c : {
             Case{"the sender's route, for loopback",
                  {{other, {}}, {sender, Ipv4Address{127, 0, 0, 1}}},
                  true,
                  "route 192.168.7.1.1.1@127.0.0.1"},
             Case{"the sender's route, for any address",
                  {{sender, {}}},
                  true,
                  "route 192.168.7.1.1.1@*"},
             Case{"no route given", {}, true, "from any sender are served"},
             Case{"routes for other NetIds only",
                  {{other, {}}},
                  false,
                  "[32768] AMS frame without port connect from NetId 192.168.7.1.1.1 at "
                  "127.0.0.1: no route for that NetId"},
             Case{"the sender's route is for another address",
                  {{sender, Ipv4Address{127, 0, 0, 2}}},
                  false,
                  "its route is for another address"},
         }) {
        SCOPED_TRACE(c.what);
        // Declared before the PLC so that it outlives it: the logger keeps a pointer to this
        // object.
        LogLines log;
        ServerOptions options = fastStage();
        options.routes = c.routes;
        options.log = log.logger();
        VirtualPlc plc(options);
        ASSERT_TRUE(plc.start());
        RawClient client(plc.port());
        if (c.served) {
            const Reply handle = client.ask(handleRequest("GVL_VISU.grTargetPosition"));
            ASSERT_EQ(handle.result, 0U);
            // The reply goes back with the addresses swapped: the request's source is now the
            // target, and the PLC's runtime port 851 is the source.
            EXPECT_TRUE(sameAddr(handle.header.target, kClient))
                << "to the sender's NetId and port";
            EXPECT_TRUE(sameAddr(handle.header.source, {kDefaultNetId, 851}));
            const std::uint32_t h = fromLe32(handle.data);
            EXPECT_EQ(
                client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, h, floatBytes(7.5F))).result,
                0U);
            EXPECT_FLOAT_EQ(floatOf(client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, h, 4)).data),
                            7.5F);
            EXPECT_EQ(client.ask(releaseRequest(h)).result, 0U);
            EXPECT_TRUE(plc.clientPorts().empty()) << "served without an AMS port of its own";
        } else {
            // Sent without ask, which would record a failure when no reply comes.
            ASSERT_TRUE(client.send(handleRequest("GVL_VISU.grTargetPosition")));
            EXPECT_TRUE(client.closedByServer()) << "closed with no reply";
            EXPECT_TRUE(eventually([&] { return plc.connectionCount() == 0; }));
        }
        EXPECT_EQ(plc.handleCount(), 0U);
        // Exactly one line, though a served client sends four requests here: the route is logged
        // once, not for each frame.
        EXPECT_EQ(log.containing(c.logged), 1U) << c.logged;
    }
}

TEST(ServerLog, OneStampedLinePerRequestNamingTheSymbolItsValueAndTheResult) {
    LogLines log;
    ServerOptions options = fastStage();
    options.log = log.logger();
    VirtualPlc plc(options);
    ASSERT_TRUE(plc.start());
    RawClient client(plc.port());
    const auto self = client.connectPort();
    ASSERT_TRUE(self);
    std::uint32_t invokeId = 0;
    // Each call takes the next invoke id. The defaults address the runtime; the last two requests
    // change the port or the NetId to one the PLC doesn't serve.
    const auto to = [&](std::uint16_t port = 851, ads::AmsNetId netId = kDefaultNetId) {
        return fr::AmsRoute{ads::AmsAddr{netId, port}, *self, ++invokeId};
    };
    const std::uint32_t target =
        fromLe32(client.ask(handleRequest("GVL_VISU.grTargetPosition", 4, to())).data);
    const std::uint32_t pin1 =
        fromLe32(client.ask(handleRequest("GVL_VISU.gbSavePosAsPin1", 4, to())).data);
    client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, target, floatBytes(12.5F), to()));
    client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, target, 4, to()));
    client.ask(writeRequest(ads::ADSIGRP_SYM_VALBYHND, pin1, {1}, to()));
    // The taught position is logged by the runtime, not by the request, so the test waits for it
    // to finish. The line must say X 10 Y 10 and not 12.5: writing a target alone moves nothing.
    ASSERT_TRUE(plc.runtime().waitUntilIdle(milliseconds(2000)));
    client.ask(releaseRequest(target, to()));
    // The first release gave the handle up, so this one must fail, and its log line can name only
    // the number, no longer the symbol.
    client.ask(releaseRequest(target, to()));
    client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, 4242, 4, to()));
    // `pin1` is still held, so this read and the next can fail only for their target. They get an
    // AMS error, and their log lines name the command instead of a symbol.
    client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, pin1, 1, to(852)));
    client.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, pin1, 1, to(851, {{1, 2, 3, 4, 5, 6}})));

    const std::string port = "[" + std::to_string(self->port) + "] ";
    const std::string t = " (handle " + std::to_string(target) + ")";
    const std::string p = " (handle " + std::to_string(pin1) + ")";
    // The texts are matched as parts of lines, and each must occur once. The taught line has no
    // port prefix, as it belongs to no client; it is wrapped in std::string because the elements
    // of the list must share one type.
    for (const std::string& expected : {
             port + "handle by name 'GVL_VISU.grTargetPosition' -> 0",
             port + "write GVL_VISU.grTargetPosition" + t + " = 12.5 -> 0",
             port + "read GVL_VISU.grTargetPosition" + t + " -> 0, value 12.5",
             port + "write GVL_VISU.gbSavePosAsPin1" + p + " = TRUE -> 0",
             std::string("taught Pin 1 position X 10 Y 10"),
             port + "release GVL_VISU.grTargetPosition" + t + " -> 0",
             port + "release handle " + std::to_string(target) + " (not held) -> 1808",
             port + "read handle 4242 (not held) -> 1808",
             port + "Read: no runtime on the target port 852 -> AMS error 6",
             port + "Read: unknown target NetId 1.2.3.4.5.6 -> AMS error 7",
         })
        EXPECT_EQ(log.containing(expected), 1U) << expected;
    // regex_match has to fit the whole line, so the stamp must stand at the very start and some
    // text must follow it.
    const std::regex stamped(R"(\d\d:\d\d:\d\d\.\d\d\d .+)");
    for (const std::string& line : log.all())
        EXPECT_TRUE(std::regex_match(line, stamped)) << "no time stamp: " << line;
}

TEST(ServerRoutes, PortConnectStaysOpenToLoopbackClientsWhateverTheRoutes) {
    ServerOptions options = fastStage();
    // The only route is for a NetId and an address this client doesn't have, so port connect is
    // what gets it served.
    options.routes = {{ads::AmsNetId{{10, 9, 9, 9, 1, 1}}, Ipv4Address{10, 9, 9, 9}}};
    VirtualPlc plc(options);
    ASSERT_TRUE(plc.start());
    RawClient client(plc.port());
    const auto assigned = client.connectPort();
    ASSERT_TRUE(assigned);
    const fr::AmsRoute route{ads::AmsAddr{assigned->netId, 851}, *assigned, 3};
    const Reply handle = client.ask(handleRequest("GVL_VISU.gbMoveX_FW", 4, route));
    EXPECT_EQ(handle.result, 0U);
    EXPECT_TRUE(sameAddr(handle.header.target, *assigned));
}

TEST(ServerStart, FailsOnAnAddressItCannotBind) {
    VirtualPlc first;
    ASSERT_TRUE(first.start());
    EXPECT_EQ(first.lastError(), "");
    ServerOptions options;
    // `first` is still listening, so its port is certain to be taken when `second` tries to bind
    // it.
    options.port = first.port();
    VirtualPlc second(options);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.lastError(), "address in use");
    ServerOptions bad;
    bad.host = "not-an-address";
    VirtualPlc third(bad);
    EXPECT_FALSE(third.start());
    EXPECT_EQ(third.lastError(),
              "not a numeric address: not-an-address (only localhost is looked up)");
    // A second start on a running PLC fails and replaces the empty error text left by the first.
    EXPECT_FALSE(first.start());
    EXPECT_EQ(first.lastError(), "it runs already");
}

TEST(ServerStart, ListensOnLocalhostByName) {
    ServerOptions options;
    options.host = "localhost";
    VirtualPlc plc(options);
    ASSERT_TRUE(plc.start()) << plc.lastError();
    EXPECT_NE(plc.port(), 0);
    RawClient client(plc.port());
    EXPECT_EQ(client.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
}

}  // namespace
}  // namespace tarsen::sim
