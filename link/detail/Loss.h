// What a supervised link was lost to, as the supervisor saw it: the code or the ADS state behind
// it, why in words, and what the next recovery attempt looks at first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsen::detail {

// How the next recovery attempt begins.
enum class Recheck {
    Reopen,        // Close and Open at once (stale handles, a new program, a failed Open)
    RuntimeState,  // the runtime's ADS state, over the link's connection, until RUN (STOP)
    System,        // the system service's ADS state, connecting beside the link when it has no
                   // connection: config mode, a lost or refused connection, a runtime not found
    Life,          // a sign that the line lives, for a time-out or a silence: then the runtime's
                   // state and the program's version over the connection that stands
};

struct Loss {
    std::int32_t status = 0;     // the code behind the loss, 0 when it was an ADS state
    std::uint16_t adsState = 0;  // the ADS state behind it, when it was one
    std::string reason;
    bool linkDown = false;  // on our side of the link: requests fail at once until Open
    Recheck next = Recheck::Reopen;
    // The PLC was restarted or its program loaded again (or may have been: its connection went).
    bool restart = false;
    // What the program check found that does not fit; none when no check ran.
    std::optional<std::vector<std::string>> program;
    // A new program: the Open that follows checks it (see link/ProgramCheck.h).
    bool checkProgram = false;
    // No sample came for the watch's silence limit: samples that come again end it.
    bool silence = false;
};

}  // namespace tarsen::detail
