// tarsen check: the PLC program's eleven variables checked against what the link needs, over the
// same link as the console's (through a router, or direct).
#pragma once

#include <CLI/CLI.hpp>

#include "tools/LinkOptions.h"

namespace tarsen::app {

// Adds the sub-command `check` and its options to `cli`, bound to `arguments`.
CLI::App* addCheckCommand(CLI::App& cli, tools::LinkArguments& arguments);

// Opens a port, checks the program and prints the table and what does not fit. Returns the exit
// code: 0 when every variable fits, 1 when one does not (or the PLC gives no symbol information,
// or the link failed), 2 on bad usage.
int runCheck(const tools::LinkArguments& arguments);

}  // namespace tarsen::app
