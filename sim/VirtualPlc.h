// The virtual stage PLC: a router and a PLC runtime in one TCP server, for running the link
// without hardware. In-process API for tests and tools:
//
//     tarsen::sim::VirtualPlc plc;               // loopback, a free port, default NetId
//     if (!plc.start()) ...                      // listening and cycling once it returns true
//     tarsen::ads::TcpRouterClient router("127.0.0.1", plc.port());
//     plc.faults().hideSymbol("GVL_VISU.grPosPin1X");  // fault hooks, see sim/Faults.h
//     plc.runtime().position();                  // the stage, see sim/Runtime.h
//     plc.handleCount();                         // handles held by all clients
//     plc.stop();                                // also done by the destructor
//
// Each connection has its own thread; a thread that steps the stage every cycle runs beside them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/Ams.h"
#include "ads/Socket.h"
#include "sim/Faults.h"
#include "sim/Routes.h"
#include "sim/Runtime.h"
#include "sim/Session.h"

namespace tarsen::sim {

inline constexpr ads::AmsNetId kDefaultNetId{{5, 21, 69, 109, 1, 1}};

// What the server holds, for watching it under load.
struct ServerStats {
    std::size_t connections = 0;        // being served now
    std::size_t connectionRecords = 0;  // kept in memory: served now, or ended and not yet reaped
    std::size_t handles = 0;            // held by every record, ended connections included
    std::size_t amsPorts = 0;           // AMS ports given out and not given back
    std::uint64_t accepted = 0;         // connections served since start()
    std::uint64_t refused = 0;          // connections closed on accept because of the cap
    std::uint64_t evicted = 0;          // idle connections closed to admit a new one at the cap
};

struct ServerOptions {
    std::string host = "127.0.0.1";  // loopback unless told otherwise
    std::uint16_t port = 0;          // 0 takes a free port
    ads::AmsNetId netId = kDefaultNetId;
    StageConfig stage{};
    // At this many connections, a new one is admitted by closing the connection that has been
    // idle the longest among those that hold no handle and are not handling a frame (and have
    // been idle for at least 100 ms); when there is none, the new one is closed at once.
    std::size_t maxConnections = 256;
    // A frame that has begun must be complete within this time, and a new connection must have
    // sent its first whole frame within it, else the connection is closed.
    std::chrono::milliseconds frameTimeout{10'000};
    // A connection that sends nothing for this long is closed; 0 keeps idle connections open.
    std::chrono::milliseconds idleTimeout{0};
    // Gets one line per connection, request and move; called from several threads at once.
    Logger log;
    // Besides port connect (open to every loopback client), the server takes AMS frames straight
    // from a connection that sends no port connect, as a PLC's router does from a client with no
    // router of its own: from a sender whose NetId has a route here, from the route's address.
    // A frame from any other sender closes its connection with no reply. With no route, any
    // sender is served. With routes, port connect from a non-loopback address is refused too.
    std::vector<Route> routes;
};

class VirtualPlc {
  public:
    explicit VirtualPlc(ServerOptions options = {});
    ~VirtualPlc();
    VirtualPlc(const VirtualPlc&) = delete;
    VirtualPlc& operator=(const VirtualPlc&) = delete;

    // Listens and starts the threads. False when the address cannot be bound (or it runs already).
    bool start();
    // Closes the listener and every connection and joins all threads. Safe to call twice.
    void stop();
    bool running() const noexcept { return running_; }

    // The bound port (the one the OS chose when 0 was asked for); 0 before start().
    std::uint16_t port() const noexcept { return port_; }
    const std::string& host() const noexcept { return options_.host; }
    const ads::AmsNetId& netId() const noexcept { return options_.netId; }

    Faults& faults() noexcept { return faults_; }
    Runtime& runtime() noexcept { return runtime_; }

    // Connections being served now.
    std::size_t connectionCount() const;
    // Handles held by all connections, or by the connection that was given `amsPort`.
    std::size_t handleCount() const;
    std::size_t handleCount(std::uint16_t amsPort) const;
    // The AMS ports of the connections that made port connect.
    std::vector<std::uint16_t> clientPorts() const;
    ServerStats stats() const;

  private:
    struct Connection;

    void acceptLoop();
    void cycleLoop();
    void serve(Connection& connection);
    void reapFinished();
    // Under connectionsMutex_: connections being served, not counting those ending.
    std::size_t liveConnections() const;
    // Under connectionsMutex_: closes the longest idle connection that may go; false if none.
    bool evictLongestIdle();
    // Sleeps for `delay` unless stop() comes first; false when stopping.
    bool pause(std::chrono::milliseconds delay);
    void log(const std::string& line) const;

    ServerOptions options_;
    Runtime runtime_;
    Faults faults_;
    AmsPortPool ports_;
    SessionContext context_;

    ads::net::Listener listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    std::thread acceptThread_;
    std::thread cycleThread_;

    mutable std::mutex connectionsMutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::uint64_t connectionsAccepted_ = 0;
    std::uint64_t connectionsRefused_ = 0;
    std::uint64_t connectionsEvicted_ = 0;
};

}  // namespace tarsen::sim
