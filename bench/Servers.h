// The servers the benchmarks run against, each started in this process on a free loopback port
// and stopped when the object goes: the virtual PLC, and a bare responder that answers without
// doing any work (to tell the router client's cost from the virtual PLC's).
#pragma once

#include <cstdint>

#include "bench/BareResponder.h"
#include "bench/Placement.h"
#include "sim/VirtualPlc.h"

namespace tarsen::bench {

// The virtual PLC with its defaults: loopback, a free port, no log, no faults.
struct Virtual {
    static constexpr const char* kName = "virtual_plc";
    static constexpr ads::AmsNetId kNetId = sim::kDefaultNetId;
    sim::VirtualPlc plc;
    const bool started = plc.start();
    bool running() const noexcept { return started; }
    std::uint16_t port() const noexcept { return plc.port(); }
};

struct Bare {
    static constexpr const char* kName = "bare";
    static constexpr ads::AmsNetId kNetId{{10, 0, 0, 1, 1, 1}};  // answers any NetId
    BareResponder responder;
    bool running() const noexcept { return responder.listening(); }
    std::uint16_t port() const noexcept { return responder.port(); }
};

// A server whose threads run on the server's CPU, made by a thread that then moves to the
// caller's CPU (see Placement), so that both ends of every round trip are placed alike. The
// server stops before the thread's own CPU set comes back.
template <class Server>
class PlacedServer {
  public:
    PlacedServer() { placement_.clientSide(); }
    PlacedServer(const PlacedServer&) = delete;
    PlacedServer& operator=(const PlacedServer&) = delete;

    Server* operator->() noexcept { return &server_; }

  private:
    struct ServerSide {
        explicit ServerSide(Placement& placement) noexcept { placement.serverSide(); }
    };
    Placement placement_;
    ServerSide serverSide_{placement_};  // before server_: its threads start on the server's CPU
    Server server_;
};

}  // namespace tarsen::bench
