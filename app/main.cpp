// tarsen: the virtual stage PLC (sim), the operator console (console), the demo (demo) and the
// operator panel (panel).
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ads/TcpRouterClient.h"
#include "app/Console.h"
#include "app/Demo.h"
#include "app/Endpoint.h"
#if TARSEN_WITH_PANEL
#include "app/PanelCommand.h"
#endif
#include "link/StageMonitor.h"
#include "sim/VirtualPlc.h"

namespace {

using namespace tarsen;

constexpr int kBadUsage = 2;

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) {
    stopRequested = 1;
}

// Log lines of the virtual PLC go to standard error, one whole line at a time.
sim::Logger stderrLogger() {
    auto mutex = std::make_shared<std::mutex>();
    return [mutex](std::string_view line) {
        std::lock_guard lock(*mutex);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
}

int runSim(const std::string& listen, const std::string& netId, double speed, bool verbose) {
    auto endpoint = app::parseEndpoint(listen, true);
    auto id = app::parseNetId(netId);
    if (!endpoint || !id || !(speed > 0.0) || !std::isfinite(speed)) {
        if (!endpoint)
            std::cerr << "tarsen sim: --listen needs HOST:PORT, not '" << listen << "'\n";
        if (!id) std::cerr << "tarsen sim: --netid needs A.B.C.D.E.F, not '" << netId << "'\n";
        if (!(speed > 0.0) || !std::isfinite(speed))
            std::cerr << "tarsen sim: --speed needs a positive number\n";
        return kBadUsage;
    }
    sim::ServerOptions options;
    options.host = endpoint->host;
    options.port = endpoint->port;
    options.netId = *id;
    options.stage.speed = speed;
    if (verbose) options.log = stderrLogger();

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    sim::VirtualPlc plc(options);
    if (!plc.start()) {
        std::cerr << "tarsen sim: cannot listen on " << listen << "\n";
        return 1;
    }
    std::cout << "listening on " << app::formatEndpoint(endpoint->host, plc.port()) << std::endl;
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    plc.stop();
    return 0;
}

int runConsole(const std::string& routerText, std::int32_t adsPort, int timeoutMs,
               const std::vector<std::string>& words) {
    auto router = app::parseEndpoint(routerText, false);
    if (!router || timeoutMs <= 0) {
        if (!router)
            std::cerr << "tarsen console: --router needs HOST:PORT, not '" << routerText << "'\n";
        if (timeoutMs <= 0) std::cerr << "tarsen console: --timeout needs a positive number\n";
        return kBadUsage;
    }
    ads::TcpRouterClient client(router->host, router->port, std::chrono::milliseconds(timeoutMs));
    app::ConsoleLink link(client, std::cout);
    link.set_Port(adsPort);
    // `where` looks through a router port of its own, so it reads with the link closed too.
    ads::TcpRouterClient monitorClient(router->host, router->port,
                                       std::chrono::milliseconds(timeoutMs));
    StageMonitor monitor(monitorClient, StageMonitor::PortUse::Own, adsPort);
    app::Console console(link, std::cout, std::cerr, &monitor);
    if (!words.empty()) return console.runWords(words);
    return console.runLines(std::cin, app::stdinIsTerminal() ? "tarsen> " : "");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Tarsen: the ADS link to the X/Y stage PLC, its virtual PLC and console",
                 "tarsen"};
    cli.require_subcommand(1);

    std::string listen = "127.0.0.1:48898";
    std::string netId = app::formatNetId(sim::kDefaultNetId);
    double speed = sim::StageConfig{}.speed;
    bool verbose = false;
    CLI::App* simCommand =
        cli.add_subcommand("sim", "Run the virtual stage PLC until SIGINT or SIGTERM");
    simCommand
        ->add_option("--listen", listen,
                     "Address to listen on, HOST:PORT (port 0 takes a free one)")
        ->capture_default_str();
    simCommand->add_option("--netid", netId, "The PLC's AMS NetId")->capture_default_str();
    simCommand->add_option("--speed", speed, "Stage speed of each axis, units per second")
        ->capture_default_str();
    simCommand->add_flag("-v,--verbose", verbose,
                         "Log each connection, request and move to stderr");

    std::string router = "127.0.0.1:48898";
    std::int32_t adsPort = 851;
    int timeoutMs = 5000;
    std::vector<std::string> words;
    CLI::App* consoleCommand = cli.add_subcommand(
        "console", std::string("Operator console over the link. ") + app::consoleCommandHelp());
    consoleCommand->add_option("--router", router, "The ADS router, HOST:PORT")
        ->capture_default_str();
    consoleCommand->add_option("--ads-port", adsPort, "AMS port of the PLC runtime")
        ->capture_default_str();
    consoleCommand->add_option("--timeout", timeoutMs, "Reply time-out in ms")
        ->capture_default_str();
    consoleCommand->add_option("COMMAND", words,
                               "Commands to run in order; without any, one a line from stdin");
    consoleCommand->positionals_at_end();

    bool interactive = false;
    CLI::App* demoCommand = cli.add_subcommand(
        "demo", "Run a short operator session against an in-process virtual PLC");
    demoCommand->add_flag("-i,--interactive", interactive,
                          "Give the interactive console on the in-process virtual PLC instead");

#if TARSEN_WITH_PANEL
    app::PanelArguments panelArguments;
    CLI::App* panelCommand = app::addPanelCommand(cli, panelArguments);
#endif

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = cli.exit(e);
        return code == 0 ? 0 : kBadUsage;
    }

    if (*simCommand) return runSim(listen, netId, speed, verbose);
    if (*consoleCommand) return runConsole(router, adsPort, timeoutMs, words);
#if TARSEN_WITH_PANEL
    if (*panelCommand) {
        std::signal(SIGINT, onStopSignal);
        std::signal(SIGTERM, onStopSignal);
        return app::runPanelCommand(panelArguments, stopRequested);
    }
#endif
    return app::runDemo(interactive);
}
