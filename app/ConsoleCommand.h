// tarsen console: the operator console over the link (through a router, or direct), its commands
// from the command line or one a line from the input.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tools/LinkOptions.h"

namespace tarsen::app {

struct ConsoleArguments {
    tools::LinkArguments link;
    std::vector<std::string> words;  // the commands to run in order; none: read lines
};

// Adds the sub-command `console` and its options to `cli`, bound to `arguments`.
CLI::App* addConsoleCommand(CLI::App& cli, ConsoleArguments& arguments);

// Sets up the supervised link and runs the console until its commands or its input end (or the
// first Ctrl-C). Returns the exit code: 0 when no Error text came, 1 when one did, 2 on bad usage
// (of a script's line too).
int runConsole(const ConsoleArguments& arguments);

}  // namespace tarsen::app
