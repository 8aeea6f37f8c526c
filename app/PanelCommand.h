// `tarsen panel`: its options and their checks; the panel itself is panel/Run.h.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace tarsen::app {

struct PanelArguments {
    bool sim = false;
    std::string router = "127.0.0.1:48898";
    std::int32_t adsPort = 851;
    int timeoutMs = 5000;
    std::string plcNetId;  // the direct link when not empty
    std::string localNetId;
    std::int32_t localPort = 32768;
    std::string listen = "127.0.0.1:0";
    std::string travel = "0:100";
};

CLI::App* addPanelCommand(CLI::App& cli, PanelArguments& arguments);

// Checks the options and runs the panel until SIGINT or SIGTERM. Returns the exit code: 0 after
// a signal, 1 when it cannot listen, 2 on bad usage.
int runPanelCommand(const PanelArguments& arguments);

}  // namespace tarsen::app
