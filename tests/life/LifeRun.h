// One life of the virtual PLC lived by a supervised link as the console sets it up (recovery on,
// a time-out of 1 s, the stage watch; through a router with a client of its own, direct on the
// link's connection), with the operator's commands all along. What the host saw is recorded, to
// be judged afterwards (tests/life/Invariants.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/LinkSupervisor.h"
#include "tests/life/LifeSchedule.h"

namespace tarsen::test::life {

enum class LinkKind { Router, Direct };
const char* nameOf(LinkKind kind) noexcept;

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// A command may fail this long after a fault began: what a PLC does not tell (a runtime restarted
// without a word) is noticed by the supervisor within it. The final jog comes no sooner.
inline constexpr Millis kFaultExcuses{3000};

// A fault as it acted on the PLC, from the start of the life: a fault that falls into an Open
// is its own mark, from the moment it fired.
struct FaultMark {
    Millis begin{0};
    Millis end{0};
    EventKind kind = EventKind::Restart;
};

struct CommandMark {
    Millis begin{0};
    Millis end{0};
    CommandKind kind = CommandKind::Read;
    bool sent = false;    // the host sends commands only while the link is open
    bool failed = false;  // an Error came of it, or a read found no position
    std::string what;     // its Error, or what the read found
    // A read: the reading the host was given came by notification at this time (else none).
    std::optional<Millis> notifiedAt;
};

struct StateMark {
    Millis at{0};
    LinkState state;
};

struct Observed {
    std::vector<FaultMark> faults;
    std::vector<CommandMark> commands;
    std::vector<StateMark> states;
    // Accepted by, and sent to, the PLC: to the microsecond, since the budget's windows are
    // judged to their edge (whole milliseconds would bring two calls up to 2 ms closer).
    std::vector<Micros> connections;
    std::vector<Micros> requests;
    std::vector<std::string> notes;  // what the run itself could not do (a PLC not started)
    Millis lastFaultEnd{0};
    std::optional<Millis> openAgainAt;  // the first Open state after the last fault's end
    bool finalJogReached = false;
    std::string finalJog;  // what the last jog came to
    bool closeHeld = false;
    std::string close;  // what the operator's Close came to
};

// The options of a life: how long the link is given to come back after the last fault.
struct LifeOptions {
    Millis recoveryBound{15'000};
    Millis requestTimeout{1000};
};

Observed live(const LifeSchedule& schedule, LinkKind kind, const LifeOptions& options = {});

}  // namespace tarsen::test::life
