// tarsen: the virtual stage PLC (sim), the operator console (console), the program check
// (check), the demo (demo) and the operator panel (panel).
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/CheckCommand.h"
#include "app/Console.h"
#include "app/Demo.h"
#include "app/LineInput.h"
#include "tools/Endpoint.h"
#include "tools/LinkOptions.h"
#include "tools/LinkSetup.h"
#if TARSEN_WITH_PANEL
#include "app/PanelCommand.h"
#endif
#include "app/SimCommand.h"
#include "app/StopSignal.h"
#include "link/LinkSupervisor.h"

namespace {

using namespace tarsen;

constexpr int kBadUsage = 2;

// The first Ctrl-C asks the console to stop: the running wait ends and the link is closed with
// its texts. A second Ctrl-C ends the process at once (the signal's own action). A read of the
// terminal or of a script returns and ends the input. SIGTERM has its default action.
const std::atomic<bool>* interruptOnFirstCtrlC() {
#if defined(_WIN32)
    return nullptr;  // Ctrl-C ends the console at once
#else
    return &app::stopOnSignals(
        {.terminate = false, .second = app::SecondSignal::DefaultAction, .interruptCalls = true});
#endif
}

int runConsole(const app::LinkArguments& options, const std::vector<std::string>& words) {
    const auto settings = app::linkSettingsOf(options, [](const std::string& problem) {
        std::cerr << "tarsen console: " << problem << "\n";
    });
    if (!settings) return kBadUsage;
    app::ConsoleStreams streams(std::cout, std::cerr);  // before the link, which prints on it
    app::LinkSetup setup(*settings, [&streams](const std::string& problem) {
        streams.err("tarsen console: " + problem);
    });
    app::ConsoleLink* link = nullptr;
    LinkSupervisor& supervisor = setup.supervise([&](ads::RouterClient& router) {
        auto made = std::make_unique<app::ConsoleLink>(router, streams);
        made->printReasons([&setup] { return setup.linkReason(); });
        made->set_Port(settings->adsPort);
        link = made.get();
        return made;
    });
    app::ConsoleOptions consoleOptions;
    consoleOptions.watchOwnsPort = setup.watchRouter() != nullptr;
    consoleOptions.watchReason = [&setup] { return setup.watchReason(); };
    consoleOptions.restTimeout = settings->timeout;
    consoleOptions.interrupted = interruptOnFirstCtrlC();
    app::Console console(supervisor, *link, streams, consoleOptions);
    if (!words.empty()) return console.runWords(words);
    app::LineInput input(std::cin, std::cout, app::stdinIsTerminal(), "tarsen> ");
    input.stopOn(consoleOptions.interrupted);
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
    CLI::App cli{
        "Tarsen: the ADS link to the X/Y stage PLC, with its virtual PLC, operator "
        "console, program check, demo and operator panel",
        "tarsen"};
    cli.require_subcommand(1);

    app::SimSettings sim;
    CLI::App* simCommand = app::addSimCommand(cli, sim);
    // Refused here with the reason (a port out of range, a missing port), before the command runs.
    if (CLI::Option* listen = simCommand->get_option_no_throw("--listen"))
        listen->check(app::endpointValidator(true));

    app::LinkArguments client;
    std::vector<std::string> words;
    CLI::App* consoleCommand = cli.add_subcommand(
        "console", std::string("Operator console over the link. ") + app::consoleCommandHelp());
    app::addLinkOptions(*consoleCommand, client,
                        "The ADS router, HOST:PORT (with --plc-netid: the PLC's router)",
                        "The PLC's AMS NetId, A.B.C.D.E.F: connect straight to the PLC's router, "
                        "with no router on this host (the PLC needs a route for this host)");
    app::addRecoveryOption(*consoleCommand, client);
    app::addCaptureOptions(*consoleCommand, client);
    consoleCommand->add_option("COMMAND", words,
                               "Commands to run in order; without any, one a line from stdin");
    consoleCommand->positionals_at_end();

    app::LinkArguments checked;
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
    if (*consoleCommand) return runConsole(client, words);
    if (*checkCommand) return app::runCheck(checked);
#if TARSEN_WITH_PANEL
    if (*panelCommand) return app::runPanelCommand(panelArguments);
#endif
    return app::runDemo(interactive);
}
