// tarsen check: the PLC program's eleven variables checked against what the link needs, over the
// same link as the console's (through a router, or direct).
#pragma once

#include <CLI/CLI.hpp>

#include "tools/LinkOptions.h"

namespace tarsen::app {

// Adds the sub-command `check` and its options to `cli`, bound to `arguments`.
CLI::App* addCheckCommand(CLI::App& cli, tools::LinkArguments& arguments);

// Opens a port, checks the program within two time-outs of the link (Ctrl-C ends it sooner) and
// prints the table and what does not fit. Returns the exit code: 0 when every variable fits, 1
// when one is missing or of another type, 2 on bad usage, 3 when the program could not be
// checked (the PLC not reached, no symbol information, the deadline), 130 after Ctrl-C.
int runCheck(const tools::LinkArguments& arguments);

}  // namespace tarsen::app
