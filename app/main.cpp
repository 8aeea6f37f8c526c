// tarsen: the virtual stage PLC (sim), the operator console (console), the program check
// (check), the demo (demo) and the operator panel (panel).
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "app/CheckCommand.h"
#include "app/ConsoleCommand.h"
#include "app/Demo.h"
#if TARSEN_WITH_PANEL
#include "app/PanelCommand.h"
#endif
#include "app/SimCommand.h"
#include "tools/LinkOptions.h"

namespace {

using namespace tarsen;

constexpr int kBadUsage = 2;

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
    CLI::App cli{
        "Tarsen: the ADS link to the X/Y stage PLC, with its virtual PLC, operator "
        "console, program check, demo and operator panel",
        "tarsen"};
    cli.require_subcommand(1);

    app::SimSettings sim;
    CLI::App* simCommand = app::addSimCommand(cli, sim);
    // Refused here with the reason (a port out of range, a missing port), before the command runs.
    if (CLI::Option* listen = simCommand->get_option_no_throw("--listen"))
        listen->check(tools::endpointValidator(true));

    app::ConsoleArguments console;
    CLI::App* consoleCommand = app::addConsoleCommand(cli, console);

    tools::LinkArguments checked;
    CLI::App* checkCommand = app::addCheckCommand(cli, checked);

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
    if (*consoleCommand) return app::runConsole(console);
    if (*checkCommand) return app::runCheck(checked);
#if TARSEN_WITH_PANEL
    if (*panelCommand) return app::runPanelCommand(panelArguments);
#endif
    return app::runDemo(interactive);
}
