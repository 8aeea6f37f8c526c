// `tarsen panel` as a process: the parts of the panel put together, served until a stop is
// asked for, and taken down in order (the link first, then the pages, then the virtual PLC).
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
    // How long the link may take to close at the end before the panel leaves without it.
    std::chrono::milliseconds closeLimit{10'000};
};

struct PanelExit {
    int code = 0;  // 0; 1 when the panel could not listen or the link did not close in time
    // The link did not close in time: its thread still waits on the PLC and the parts were left
    // in place for it, so the process must end now without running destructors.
    bool linkLeftWaiting = false;
};

// Serves the panel until `stopRequested` becomes true (a signal handler sets it), then closes
// the link, lets the pages receive the last texts and stops. The first line on `out` is
// `panel at http://HOST:PORT/?token=TOKEN`, flushed.
PanelExit runPanel(const PanelOptions& options, const std::atomic<bool>& stopRequested,
                   std::ostream& out, std::ostream& err);

}  // namespace tarsen::panel
