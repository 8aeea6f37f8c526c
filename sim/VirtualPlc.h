// The virtual stage PLC: an ADS router and a PLC runtime in one TCP server, for running a host
// against the stage without hardware, in its own tests or by hand. In-process API:
//
//     #include <tarsen/sim/VirtualPlc.h>        // target Tarsen::sim
//
//     tarsen::sim::VirtualPlc plc;               // loopback, a free port, NetId 5.21.69.109.1.1
//     if (!plc.start()) fail(plc.lastError());  // listening and cycling once it returns true
//     tarsen::ads::TcpRouterClient router("127.0.0.1", plc.port());
//     ... run the host's session through an AdsWrapper on `router` ...
//     plc.runtime().waitUntilIdle(std::chrono::seconds(5));
//     plc.runtime().position();                  // the stage, read without ADS (sim/StageView.h)
//     plc.runtime().taughtPin1();                // what the last Pin 1 teach saved
//     plc.faults().hideSymbol("GVL_VISU.grPosPin1X");  // fault hooks, see sim/Faults.h
//     plc.stop();                                // also done by the destructor
//
// ServerOptions choose the address, the NetId, the stage, the limits, the log and the routes.
// Each connection has its own thread; a thread that steps the stage every cycle while it moves
// runs beside them. At rest they sleep until a sample can be due (docs/virtual-plc.md).
// Every member may be called from any thread, except that start(), stop() and the destructor
// are called from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ads/Ams.h"
#include "sim/Faults.h"
#include "sim/Logger.h"
#include "sim/Routes.h"
#include "sim/StageConfig.h"
#include "sim/StageView.h"

namespace tarsen::ads {
class Capture;  // ads/Capture.h
}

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
    std::size_t notifications = 0;      // device notifications held by every record
    // Bytes sent in part and not yet taken by their clients, over all connections: at most about
    // one frame of notifications and one reply each, however long a client does not read.
    std::size_t unsentBytes = 0;
    // Times notifications were due for a client that had not taken the last ones: their samples
    // were dropped (cyclic) or coalesced into the next one sent (on change).
    std::uint64_t notificationsDeferred = 0;
};

struct ServerOptions {
    // Loopback unless told otherwise. A numeric IPv4 or IPv6 address, or the name localhost
    // (looked up; no other name is).
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0 takes a free port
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
    // Every connection's frames, as this side received and sent them, go into this capture
    // (ads/Capture.h, as the router's end of each stream); it must outlive the server. None
    // when null.
    ads::Capture* capture = nullptr;
};

class VirtualPlc {
  public:
    explicit VirtualPlc(ServerOptions options = {});
    ~VirtualPlc();
    VirtualPlc(const VirtualPlc&) = delete;
    VirtualPlc& operator=(const VirtualPlc&) = delete;

    // Listens and starts the threads. False when the address cannot be bound, or when it runs
    // already; lastError() then says why.
    bool start();
    // Closes the listener and every connection and joins all threads. Safe to call twice.
    void stop();
    bool running() const noexcept;
    // Why the last start() failed, without the address: "address in use", "permission denied",
    // "address not available on this machine", "cannot resolve localhost: ...", "not a numeric
    // address: NAME (only localhost is looked up)", "it runs already", or the system's text for
    // another error. Empty when the last start() worked.
    std::string lastError() const;

    // The bound port (the one the OS chose when 0 was asked for); 0 before start().
    std::uint16_t port() const noexcept;
    const std::string& host() const noexcept;
    const ads::AmsNetId& netId() const noexcept;

    // The fault hooks, switched on and off while the server runs.
    Faults& faults() noexcept;
    // The stage, read in-process: live position, taught positions, idle.
    StageView runtime() const noexcept;

    // Connections being served now.
    std::size_t connectionCount() const;
    // Handles held by all connections, or by the connection that was given `amsPort`.
    std::size_t handleCount() const;
    std::size_t handleCount(std::uint16_t amsPort) const;
    // The AMS ports of the connections that made port connect.
    std::vector<std::uint16_t> clientPorts() const;
    ServerStats stats() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarsen::sim
