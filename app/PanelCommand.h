// `tarsen panel`: its options and their checks; the panel itself is panel/PanelProcess.h.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/LinkOptions.h"

namespace tarsen::app {

struct PanelArguments {
    bool sim = false;
    tools::LinkArguments link;
    std::string listen = "127.0.0.1:0";
    std::string travel = "0:100";
    std::string tokenFile;
    bool newToken = false;        // replace the operator's token in the token file, and end
    bool newViewerToken = false;  // the viewers' likewise
    std::string record;
    double recordLimitMb = 16;
    // Where the panel keeps what lasts between its runs; empty: the default (panel/StateFolder.h).
    std::string stateDir;
    // HTTPS: a certificate and key given as PEM files, or one that the panel makes for itself
    // (for `tlsNames`, the --listen host and localhost) and keeps in the state folder.
    std::string tlsCert;
    std::string tlsKey;
    bool tlsSelfSigned = false;
    std::vector<std::string> tlsNames;
    bool hsts = false;
    // Plain HTTP on an address other than loopback, which is refused unless asked for.
    bool insecureHttp = false;
};

CLI::App* addPanelCommand(CLI::App& cli, PanelArguments& arguments);

// Checks the options and runs the panel until SIGINT or SIGTERM. Returns the exit code: 0 after
// a signal, 1 when it cannot listen or the link did not close in time, 2 on bad usage; a second
// signal ends the process at once.
int runPanelCommand(const PanelArguments& arguments);

}  // namespace tarsen::app
