// tarsen: the virtual stage PLC (sim), the operator console (console), the demo (demo) and the
// operator panel (panel).
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "app/Console.h"
#include "app/Demo.h"
#include "app/Endpoint.h"
#include "app/LineInput.h"
#if TARSEN_WITH_PANEL
#include "app/PanelCommand.h"
#endif
#include "app/SimCommand.h"
#include "link/StageMonitor.h"

namespace {

using namespace tarsen;

constexpr int kBadUsage = 2;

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
    app::LineInput input(std::cin, std::cout, app::stdinIsTerminal(), "tarsen> ");
    return console.runLines(input);
}

// A first word that is no option must name a sub-command; CLI11 alone would only say that one
// is required.
int checkCommandName(const CLI::App& cli, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return 0;
    std::string names;
    for (const CLI::App* command : cli.get_subcommands({})) {
        if (command->check_name(argv[1])) return 0;
        names += (names.empty() ? "" : ", ") + command->get_name();
    }
    std::cerr << "tarsen: unknown command '" << argv[1] << "'; the commands are " << names
              << "\nRun with --help for more information.\n";
    return kBadUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Tarsen: the ADS link to the X/Y stage PLC, its virtual PLC and console",
                 "tarsen"};
    cli.require_subcommand(1);

    app::SimSettings sim;
    CLI::App* simCommand = app::addSimCommand(cli, sim);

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

    if (const int code = checkCommandName(cli, argc, argv)) return code;
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = cli.exit(e);
        return code == 0 ? 0 : kBadUsage;
    }

    if (*simCommand) return app::runSim(sim);
    if (*consoleCommand) return runConsole(router, adsPort, timeoutMs, words);
#if TARSEN_WITH_PANEL
    if (*panelCommand) return app::runPanelCommand(panelArguments);
#endif
    return app::runDemo(interactive);
}
