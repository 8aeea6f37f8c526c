// A scripted AMS/TCP router for tests: it listens on a free loopback port, records every frame
// it receives, and answers as the test tells it. Port connect and port close are answered by
// default (port connect gives kNetId and port kFirstPort + the connection's index); AMS
// requests go to the test's request handler, which answers nothing unless told to.
//
// By default it serves one connection at a time, in order of arrival, like a client that holds
// one port, and its handlers run on the router's own thread. Made with Serving::EachAtOnce it
// serves every connection at once, each on a thread of its own that runs its handlers, as a PLC's
// router does for a link and a stage watch (the misfit PLC of tests/support/MisfitPlc.h is such a
// script). A tick handler runs on a connection's thread between its frames, at least every
// `tick` while the connection stands: for what a server sends unasked (notifications).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Bytes.h"
#include "wire/Frame.h"
#include "wire/Socket.h"

namespace tarsen::test {

class ScriptedAmsServer {
  public:
    static constexpr ads::AmsNetId kNetId{{10, 20, 30, 40, 1, 1}};
    static constexpr std::uint16_t kFirstPort = 30000;

    struct Received {
        int connection;  // 0 for the first connection accepted, 1 for the next, ...
        ByteVector bytes;
    };

    // The connection a handler answers on.
    class Peer {
      public:
        explicit Peer(ads::net::Socket& socket, int connection)
            : socket_(socket), connection_(connection) {}
        void send(std::span<const std::uint8_t> bytes);
        // A well-formed reply to `request` (Read, Write or ReadWrite): result and data.
        void reply(const ads::frame::AmsPacket& request, std::uint32_t result,
                   std::span<const std::uint8_t> data = {});
        // The router's answer that the request cannot be delivered: AMS error set, no data.
        void errorReply(const ads::frame::AmsPacket& request, std::uint32_t amsError);
        // Sends `frame` again and again, as fast as the connection takes it, until `duration`
        // has passed, the client has gone or the router stops. Returns the bytes sent.
        std::size_t flood(std::span<const std::uint8_t> frame, std::chrono::milliseconds duration);
        // Ends the connection (the client sees it closed); the router then waits for the next.
        void close() {
            socket_.shutdown();
            closed_ = true;
        }
        bool closed() const { return closed_; }
        int connection() const { return connection_; }

      private:
        ads::net::Socket& socket_;
        int connection_;
        bool closed_ = false;
    };

    // `index` counts the AMS requests received so far over all connections (0 for the first).
    using RequestHandler =
        std::function<void(Peer&, const ads::frame::AmsPacket& request, int index)>;
    // Frames whose AMS/TCP command is not 0, and AMS frames that do not decode.
    using RouterHandler = std::function<void(Peer&, std::span<const std::uint8_t> frame)>;
    // A new connection, before anything is read from it; also its end, and its ticks.
    using AcceptHandler = std::function<void(Peer&)>;
    using ConnectionHandler = std::function<void(Peer&)>;

    enum class Serving { OneAtATime, EachAtOnce };

    explicit ScriptedAmsServer(Serving serving = Serving::OneAtATime,
                               std::chrono::milliseconds tick = std::chrono::hours(1));
    ~ScriptedAmsServer();
    ScriptedAmsServer(const ScriptedAmsServer&) = delete;
    ScriptedAmsServer& operator=(const ScriptedAmsServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }

    void onRequest(RequestHandler handler);
    void onRouterCommand(RouterHandler handler);
    void onAccept(AcceptHandler handler);
    // After a connection's last frame, on its thread (the peer is closed or the client gone).
    void onFinished(ConnectionHandler handler);
    // Between frames, at least every `tick` (as the constructor took it).
    void onTick(ConnectionHandler handler);
    // Connections accepted so far.
    int acceptedConnections() const;
    // What the router does by default with port connect and port close.
    static void answerRouterCommand(Peer& peer, std::span<const std::uint8_t> frame);

    std::vector<Received> received() const;
    // Waits (bounded) until at least `count` frames have been received.
    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout);
    // Connections whose end the router has seen.
    int finishedConnections() const;
    bool waitForFinishedConnections(int count, std::chrono::milliseconds timeout);

    void stop();

  private:
    struct Connection {
        ads::net::Socket socket;
        std::thread thread;
    };

    void run();
    void runEachAtOnce();
    void serve(ads::net::Socket& socket, int connection);
    void serveFrames(Peer& peer, ads::net::Socket& socket, int connection);
    void dispatch(Peer& peer, const ByteVector& frame);
    template <class Handler>
    Handler handlerOf(const Handler& member) const {
        std::lock_guard lock(mutex_);
        return member;
    }

    const Serving serving_;
    const std::chrono::milliseconds tick_;
    ads::net::Listener listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    RequestHandler requestHandler_;
    RouterHandler routerHandler_ = &ScriptedAmsServer::answerRouterCommand;
    AcceptHandler acceptHandler_;
    ConnectionHandler finishedHandler_;
    ConnectionHandler tickHandler_;
    std::vector<Received> received_;
    int requests_ = 0;
    int finished_ = 0;
    int accepted_ = 0;
    bool stopping_ = false;
    ads::net::Socket* current_ = nullptr;
    std::list<Connection> connections_;  // EachAtOnce: a list, each thread holds its own's address
    std::thread thread_;
};

// Frames to flood a client with, that answer none of its requests: a router note, and a read
// reply to the first port this router gives (kFirstPort) with an invoke id no request has.
ByteVector routerNote();
ByteVector replyToNoRequest();
// A notification to the first port this router gives, for a handle no add gave.
ByteVector notificationToNoOne();

// A device notification frame to `client` with one stamp at `filetime` of these samples
// (handle, value); `invokeId` is the server's own.
ByteVector notificationFrame(const ads::AmsAddr& client, std::uint64_t filetime,
                             const std::vector<std::pair<std::uint32_t, ByteVector>>& samples,
                             std::uint32_t invokeId = 0x4242);
// The answer to an add request: result and handle.
ByteVector addNotificationReply(const ads::frame::AmsPacket& request, std::uint32_t result,
                                std::uint32_t handle);
// The answer of the result alone, for any request (a delete's answer, or a refusal).
ByteVector resultReply(const ads::frame::AmsPacket& request, std::uint32_t result);

}  // namespace tarsen::test
