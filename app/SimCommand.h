// tarsen sim: the virtual stage PLC as a server of its own, with its fault hooks as options.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "tools/CaptureOptions.h"

namespace tarsen::app {

struct SimSettings {
    std::string listen = "127.0.0.1:48898";
    std::string netId;
    double speed = 0.0;
    double idleTimeoutSeconds = 0.0;
    std::size_t maxConnections = 256;
    std::vector<std::string> routes;  // NETID@ADDRESS
    std::vector<std::string> hiddenSymbols;
    std::vector<std::string> symbolTypes;   // SYMBOL=TYPE
    std::vector<std::string> renames;       // OLD=NEW
    std::vector<std::string> forcedStatus;  // WHAT=CODE
    int replyDelayMs = 0;
    unsigned realWidth = 4;  // the bytes of a REAL's notification samples
    bool stallRuntime = false;
    std::size_t closeAfterFrames = 0;
    const CLI::Option* closeAfterOption = nullptr;  // given or not
    std::vector<std::string> lifeEvents;            // AT:EVENT[:FOR], seconds
    bool verbose = false;
    tools::CaptureArguments capture;  // every frame of every connection into a file
};

// Adds the sub-command `sim` and its options to `cli`, bound to `settings`.
CLI::App* addSimCommand(CLI::App& cli, SimSettings& settings);

// Runs the virtual PLC until SIGINT or SIGTERM. Returns the exit code: 0 after a signal, 1 when
// it cannot listen, 2 on bad usage.
int runSim(const SimSettings& settings);

}  // namespace tarsen::app
