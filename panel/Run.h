// `tarsen panel`: the operator panel, from start to a clean end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "ads/Ams.h"

namespace tarsen::panel {

struct PanelOptions {
    bool sim = false;  // the in-process virtual PLC instead of a router
    std::string routerHost = "127.0.0.1";
    std::uint16_t routerPort = 48898;
    std::int32_t adsPort = 851;
    std::chrono::milliseconds timeout{5000};  // for each reply of the router
    // The direct link to the PLC's router at routerHost:routerPort, with no router of this
    // machine's own, when given; the stage monitor then shares the link's connection.
    std::optional<ads::AmsNetId> plcNetId;
    std::optional<ads::AmsNetId> localNetId;  // default: our IPv4 address toward the PLC .1.1
    std::uint16_t localPort = 32768;
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 0;  // 0 takes a free port
    double travelMin = 0.0;        // the drawn area; with `sim` also the stage's travel
    double travelMax = 100.0;
};

// Serves the panel until `stopRequested` becomes non-zero (a signal handler sets it), then closes
// the link, ends the pages' streams and stops. The first line on `out` is
// `panel at http://HOST:PORT/?token=TOKEN`, flushed. Returns the exit code: 0, or 1 when the
// panel (or the virtual PLC) could not listen.
int runPanel(const PanelOptions& options, const std::atomic<bool>& stopRequested, std::ostream& out,
             std::ostream& err);

}  // namespace tarsen::panel
