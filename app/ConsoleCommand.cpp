#include "app/ConsoleCommand.h"

#include <atomic>
#include <iostream>
#include <memory>

#include "app/Console.h"
#include "app/LineInput.h"
#include "app/StopSignal.h"
#include "link/LinkSupervisor.h"
#include "tools/Endpoint.h"
#include "tools/LinkSetup.h"

namespace tarsen::app {

namespace {

constexpr int kBadUsage = 2;

// The first Ctrl-C asks the console to stop: the running wait ends and the link is closed with
// its texts. A second Ctrl-C ends the process at once (the signal's own action). A read of the
// terminal or of a script returns and ends the input. SIGTERM has its default action.
const std::atomic<bool>* interruptOnFirstCtrlC() {
#if defined(_WIN32)
    return nullptr;  // Ctrl-C ends the console at once
#else
    return &stopOnSignals(
        {.terminate = false, .second = SecondSignal::DefaultAction, .interruptCalls = true});
#endif
}

}  // namespace

CLI::App* addConsoleCommand(CLI::App& cli, ConsoleArguments& arguments) {
    CLI::App* command = cli.add_subcommand(
        "console", std::string("Operator console over the link. ") + consoleCommandHelp());
    tools::addLinkOptions(*command, arguments.link,
                          "The ADS router, HOST:PORT (with --plc-netid: the PLC's router)",
                          "The PLC's AMS NetId, A.B.C.D.E.F: connect straight to the PLC's "
                          "router, with no router on this host (the PLC needs a route for this "
                          "host)");
    tools::addRecoveryOption(*command, arguments.link);
    tools::addCaptureOptions(*command, arguments.link);
    command->add_option("COMMAND", arguments.words,
                        "Commands to run in order; without any, one a line from stdin");
    command->positionals_at_end();
    return command;
}

int runConsole(const ConsoleArguments& arguments) {
    const auto settings = tools::linkSettingsOf(arguments.link, [](const std::string& problem) {
        std::cerr << "tarsen console: " << problem << "\n";
    });
    if (!settings) return kBadUsage;
    ConsoleStreams streams(std::cout, std::cerr);  // before the link, which prints on it
    tools::LinkSetup setup(*settings, [&streams](const std::string& problem) {
        streams.err("tarsen console: " + problem);
    });
    ConsoleLink* link = nullptr;
    LinkSupervisor& supervisor = setup.supervise([&](ads::RouterClient& router) {
        auto made = std::make_unique<ConsoleLink>(router, streams);
        made->printReasons([&setup] { return setup.linkReason(); });
        made->set_Port(settings->adsPort);
        link = made.get();
        return made;
    });
    ConsoleOptions consoleOptions;
    consoleOptions.watchOwnsPort = setup.watchRouter() != nullptr;
    consoleOptions.restTimeout = settings->timeout;
    consoleOptions.interrupted = interruptOnFirstCtrlC();
    Console console(supervisor, *link, streams, consoleOptions);
    if (!arguments.words.empty()) return console.runWords(arguments.words);
    LineInput input(std::cin, std::cout, tools::stdinIsTerminal(), "tarsen> ");
    input.stopOn(consoleOptions.interrupted);
    return console.runLines(input);
}

}  // namespace tarsen::app
