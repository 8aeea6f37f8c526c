// `tarsen panel` as a process: the page's server and the operator's desk on a link that the
// caller's supervisor owns, served until a stop is asked for, and taken down in order (the link
// first, then the pages).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "link/LinkSupervisor.h"
#include "panel/ActionRecord.h"
#include "panel/ControlDesk.h"
#include "panel/EventHub.h"
#include "panel/Server.h"
#include "tools/OperatorCommands.h"

namespace tarsen::panel {

struct PanelOptions {
    bool sim = false;  // told to the page: the stage is the in-process virtual PLC
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 0;  // 0 takes a free port
    double travelMin = 0.0;        // the drawn area
    double travelMax = 100.0;
    Transport transport;          // over TLS when it holds a certificate
    std::string certificateNote;  // said after its fingerprint: where it comes from
    // How long the link may take to close at the end before the panel leaves without it.
    std::chrono::milliseconds closeLimit{10'000};
    // Where the tokens are kept (panel/Tokens.h); new at every start when empty. A running panel
    // looks at the file once a second and takes new tokens from it.
    std::string tokenFile;
    // Where what was done is recorded (panel/ActionRecord.h); nowhere when empty.
    std::string recordFile;
    ActionRecord::Limits recordLimits;
};

// The hub the pages' events go through, with the page's `hello` (the travel area, sim or not).
// Made before the link, whose texts go to it.
std::unique_ptr<EventHub> makePanelHub(const PanelOptions& options);

struct PanelExit {
    int code = 0;  // 0; 1 when the panel could not listen or the link did not close in time
    // The link did not close in time: its thread still waits on the PLC and the parts were left
    // in place for it, so the process must end now without running destructors.
    bool linkLeftWaiting = false;
};

// Waits on the calling thread until the stop is asked for (true) or `deadline` passes (false).
using StopWait = std::function<bool(std::chrono::steady_clock::time_point deadline)>;

// Serves the panel on `supervisor`'s link (`link`) until `waitForStop` says the stop is asked
// for, then closes the link, lets the pages receive the last texts and stops. The first line on
// `out` is `panel at http://HOST:PORT/?token=TOKEN` (the operator's token), the second
// `viewer at http://HOST:PORT/?token=TOKEN` (https:// over TLS, and then the certificate's
// fingerprint on the next), flushed; both addresses again when new tokens were taken from the
// token file.
PanelExit runPanel(const PanelOptions& options, EventHub& hub, LinkSupervisor& supervisor,
                   PanelLink& link, ControlDeskOptions deskOptions, const StopWait& waitForStop,
                   std::ostream& out, std::ostream& err);

}  // namespace tarsen::panel
