// The virtual PLC in-process, as a host's own tests use it: every fault hook once, and what the
// PLC holds, read straight from it rather than through ADS. Each hook stays on until clear().
#include <chrono>
#include <iostream>

#include <tarsen/ads/TcpRouterClient.h>
#include <tarsen/sim/VirtualPlc.h>

int main() {
    tarsen::sim::VirtualPlc plc;  // ServerOptions: host, port, netId, stage, limits, log, routes
    if (!plc.start()) return 1;   // false if the address cannot be bound
    tarsen::ads::TcpRouterClient router("127.0.0.1", plc.port());
    plc.faults().hideSymbol("GVL_VISU.grPosPin1X");  // not found by name: 1808
    // Declared with another type: 8 bytes, and the variables after it move.
    plc.faults().setSymbolType("GVL_VISU.grTargetPosition", tarsen::sim::PlcType::LReal);
    plc.faults().renameSymbol("GVL_VISU.gbMoveY_BW", "GVL_VISU.gbMoveY_Back");  // the old name 1808
    plc.faults().forceStatus("GVL_VISU.gbMoveY_FW", 1798);  // every request on a symbol
    plc.faults().forceStatus(tarsen::sim::RequestKind::WriteValue, 18);  // every request of a kind
    plc.faults().setReplyDelay(std::chrono::milliseconds(300));  // each reply that much later
    plc.faults().setRealSampleWidth(2U);    // a REAL's notification samples in 2 bytes
    plc.faults().closeConnectionsAfter(5);  // each connection answers 5 frames, closes on the 6th
    plc.faults().stallRuntime(true);        // runtime requests never answered; the router still is
    plc.faults().restartRuntime();          // old handles 1809, notifications gone
    plc.faults().downloadProgram();         // the same, and the symbol version one more
    plc.faults().enterConfigMode(std::chrono::seconds(2));  // connections closed, runtime port gone
    plc.faults().stopRuntime(std::chrono::seconds(3));      // state 6, writes 1810; or until:
    plc.faults().resumeRuntime();
    plc.faults().silenceLine(std::chrono::seconds(4));  // nothing answered, nothing closed
    plc.faults().clear();  // every fault off, config mode, STOP and silence ended

    // What the server holds: connections, records, handles, AMS ports, accepted, refused, evicted.
    const tarsen::sim::ServerStats stats = plc.stats();
    std::cout << plc.connectionCount() << " connections, " << plc.handleCount() << " handles, "
              << stats.accepted << " accepted\n";
    for (const auto amsPort : plc.clientPorts()) std::cout << plc.handleCount(amsPort) << '\n';
    plc.runtime().waitUntilIdle(std::chrono::seconds(5));  // the stage at rest
    const tarsen::sim::Position at = plc.runtime().position();
    std::cout << "X " << at.x << " Y " << at.y
              << (plc.runtime().taughtPin1() ? ", Pin 1 taught" : "")
              << (plc.runtime().taughtOpposite() ? ", opposite taught" : "") << '\n';
    plc.stop();  // also done by the destructor
    return 0;
}
