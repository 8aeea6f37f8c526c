/*
 * Exercises the TCP socket and listener wrappers over the real loopback interface, with no mocks.
 * The shared pair connects both ends without reporting failure, so several tests assert the ends
 * before they use them. Waiting calls carry a deadline or timeout, so a lost byte or a missed
 * wake-up ends in a failed check rather than a hang. The two wake-up tests block one thread in a
 * call and shut the object down from another.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "wire/Socket.h"

namespace tarsen::ads::net {
namespace {

using namespace std::chrono_literals;

// Turns a span into a point in time, counted from this call. Build it where it is used: a stored
// result keeps running out.
Deadline in(std::chrono::milliseconds ms) {
    return Clock::now() + ms;
}

// A connected pair over loopback: the client end and the accepted server end.
struct Pair {
    // Port 0 lets the system choose a free port, so parallel runs don't collide. The listener is a
    // member with an initializer, so it is listening before the constructor body connects.
    Listener listener = Listener::listen("127.0.0.1", 0);
    Socket client;
    Socket server;

    Pair() {
        // One thread is enough: the system completes the handshake from the listen queue, so
        // connect can return before accept is called.
        client = Socket::connect("127.0.0.1", listener.port(), 2000ms);
        server = listener.accept(2000ms);
    }
};

TEST(Socket, ListensOnAFreePortAndCarriesBytesBothWays) {
    Pair pair;
    ASSERT_TRUE(pair.listener);
    EXPECT_NE(pair.listener.port(), 0);
    ASSERT_TRUE(pair.client);
    ASSERT_TRUE(pair.server);

    const std::array<std::uint8_t, 3> frame{1, 2, 3};
    auto sent = pair.client.sendAll(frame, in(2000ms));
    EXPECT_EQ(sent.status, IoStatus::Ok);
    EXPECT_EQ(sent.bytes, 3u);

    std::array<std::uint8_t, 16> got{};
    std::size_t total = 0;
    // TCP is a byte stream, so the three bytes may arrive in pieces. Each round writes after what
    // is already there.
    while (total < 3) {
        auto r = pair.server.receive(std::span(got).subspan(total), in(2000ms));
        ASSERT_EQ(r.status, IoStatus::Ok);
        total += r.bytes;
    }
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[2], 3);

    EXPECT_EQ(pair.server.sendAll(frame, in(2000ms)).status, IoStatus::Ok);
    auto back = pair.client.receive(got, in(2000ms));
    EXPECT_EQ(back.status, IoStatus::Ok);
}

TEST(Socket, GivesThePeersIpv4Address) {
    Pair pair;
    ASSERT_TRUE(pair.client);
    ASSERT_TRUE(pair.server);
    EXPECT_EQ(pair.server.peerAddress(), (Ipv4Address{127, 0, 0, 1}));
    EXPECT_EQ(pair.client.peerAddress(), (Ipv4Address{127, 0, 0, 1}));
    EXPECT_FALSE(Socket().peerAddress());
}

TEST(Socket, ReceiveWaitsUntilTheDeadlineAndThenReportsTimeout) {
    Pair pair;
    std::array<std::uint8_t, 4> buffer{};
    const auto start = Clock::now();
    auto r = pair.client.receive(buffer, start + 50ms);
    EXPECT_EQ(r.status, IoStatus::Timeout);
    EXPECT_GE(Clock::now() - start, 50ms);
    // A deadline already past still takes what has arrived.
    ASSERT_EQ(pair.server.sendAll(buffer, in(1000ms)).status, IoStatus::Ok);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pair.client.receive(buffer, Clock::now()).status, IoStatus::Ok);
}

TEST(Socket, ReportsAClosedPeerOnReceiveAndSendWithoutSignal) {
    Pair pair;
    pair.server.close();
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(pair.client.receive(buffer, in(2000ms)).status, IoStatus::Closed);
    // Writing to a closed peer fails (reset) rather than killing the process with SIGPIPE.
    IoStatus status = IoStatus::Ok;
    // The first sends can succeed, because the system takes the bytes before the peer's reset
    // comes back. Hence up to 100 tries, 1 ms apart.
    for (int i = 0; i < 100 && status == IoStatus::Ok; ++i) {
        status = pair.client.sendAll(buffer, in(1000ms)).status;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(status, IoStatus::Ok);
}

TEST(Socket, ShutdownWakesAReceiverInAnotherThread) {
    Pair pair;
    // The 10 s deadline is longer than the 5 s wait below, so a receiver that was not woken shows
    // up as not ready. The future is declared after the pair, so its destructor joins the thread
    // while the sockets still exist.
    auto receiving = std::async(std::launch::async, [&] {
        std::array<std::uint8_t, 4> buffer{};
        return pair.server.receive(buffer, in(10000ms)).status;
    });
    std::this_thread::sleep_for(20ms);
    pair.server.shutdown();
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(receiving.get(), IoStatus::Closed);
}

TEST(Socket, GivesTheIpv4AddressOfItsOwnEnd) {
    Pair pair;
    ASSERT_TRUE(pair.client);
    EXPECT_EQ(pair.client.localAddress(), (Ipv4Address{127, 0, 0, 1}));
    EXPECT_EQ(pair.server.localAddress(), (Ipv4Address{127, 0, 0, 1}));
    EXPECT_FALSE(Socket().localAddress());
}

TEST(Socket, ConnectSaysWhyItFailed) {
    Listener listener = Listener::listen("127.0.0.1", 0);
    // Starts at a value other than None, so the check below proves that a successful connect
    // writes it.
    ConnectError why = ConnectError::Other;
    EXPECT_TRUE(Socket::connect("127.0.0.1", listener.port(), 2000ms, why));
    EXPECT_EQ(why, ConnectError::None);
    const std::uint16_t port = listener.port();
    listener.close();
    EXPECT_FALSE(Socket::connect("127.0.0.1", port, 2000ms, why));
    EXPECT_EQ(why, ConnectError::Refused);
    // A numeric-only lookup turns a name down without asking the resolver.
    EXPECT_FALSE(Socket::connect("plc.invalid", port, 2000ms, why, Lookup::NumericOnly));
    EXPECT_EQ(why, ConnectError::NotResolved);
}

TEST(Socket, ConnectToAClosedPortFails) {
    std::uint16_t port = 0;
    {
        // The probe lives only in this block: it finds a free port, and its end leaves that port
        // without a listener.
        auto probe = Listener::listen("127.0.0.1", 0);
        ASSERT_TRUE(probe);
        port = probe.port();
    }
    EXPECT_FALSE(Socket::connect("127.0.0.1", port, 2000ms));
}

TEST(Listener, AcceptTimesOutAndShutdownWakesIt) {
    auto listener = Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    const auto start = Clock::now();
    EXPECT_FALSE(listener.accept(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);

    auto accepting =
        std::async(std::launch::async, [&] { return listener.accept(10000ms).valid(); });
    std::this_thread::sleep_for(20ms);
    listener.shutdown();
    ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(accepting.get());
}

TEST(Socket, MovesOwnership) {
    Pair pair;
    Socket moved = std::move(pair.client);
    EXPECT_FALSE(pair.client.valid());
    EXPECT_TRUE(moved.valid());
    Listener other = std::move(pair.listener);
    EXPECT_FALSE(pair.listener.valid());
    EXPECT_NE(other.port(), 0);
}

}  // namespace
}  // namespace tarsen::ads::net
