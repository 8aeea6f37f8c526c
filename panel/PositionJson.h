// The `position` event of a reading (panel/Controls.h), made of what the desk knows: the reading
// with its worth, the taught positions, and the time it is published at (a stale reading tells
// its age).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "link/LinkSupervisor.h"
#include "panel/TaughtPosition.h"

namespace tarsen::panel {

struct PositionFacts {
    // Without one: not read, as the link is closed, or lost when `linkLost`.
    std::optional<LinkReading> reading;
    bool linkLost = false;
    TaughtPositions taught;
    // What was taught may be gone (the PLC was restarted or loaded its program) and nothing
    // reads it back: a position not taught since is noted as not known.
    bool taughtMayBeGone = false;
};

// The event's JSON; invalid UTF-8 in a reason is replaced.
std::string positionJson(const PositionFacts& facts, std::chrono::steady_clock::time_point now);

}  // namespace tarsen::panel
