#include "app/PanelCommand.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <optional>

#include "app/Endpoint.h"
#include "app/StopSignal.h"
#include "panel/Run.h"

namespace tarsen::app {

namespace {

constexpr int kBadUsage = 2;

std::optional<double> parseNumber(std::string_view text) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

// MIN:MAX, MIN below MAX.
bool parseTravel(const std::string& text, panel::PanelOptions& options) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    auto min = parseNumber(std::string_view(text).substr(0, colon));
    auto max = parseNumber(std::string_view(text).substr(colon + 1));
    if (!min || !max || !(*min < *max)) return false;
    options.travelMin = *min;
    options.travelMax = *max;
    return true;
}

}  // namespace

CLI::App* addPanelCommand(CLI::App& cli, PanelArguments& arguments) {
    CLI::App* command = cli.add_subcommand(
        "panel", "Serve the operator panel, a page to watch, jog and teach the stage");
    auto* sim = command->add_flag("--sim", arguments.sim,
                                  "Start the virtual PLC in this process and connect to it");
    addLinkOptions(*command, arguments.link, "The ADS router, HOST:PORT",
                   "The PLC's AMS NetId, A.B.C.D.E.F: connect straight to the PLC's router at "
                   "--router, with no router on this host (the PLC needs a route for this host)")
        ->excludes(sim);
    command
        ->add_option("--listen", arguments.listen,
                     "Address to serve the page on, HOST:PORT (port 0 takes a free one); "
                     "only loopback unless told otherwise")
        ->capture_default_str();
    command
        ->add_option("--travel", arguments.travel,
                     "The travel area drawn, MIN:MAX (with --sim also the stage's travel)")
        ->capture_default_str();
    return command;
}

int runPanelCommand(const PanelArguments& arguments) {
    panel::PanelOptions options;
    options.sim = arguments.sim;
    const LinkArguments& link = arguments.link;
    options.adsPort = link.adsPort;
    bool good = true;
    const auto bad = [&](const std::string& text) {
        std::cerr << "tarsen panel: " << text << "\n";
        good = false;
    };
    if (auto router = parseEndpoint(link.router, false)) {
        options.routerHost = router->host;
        options.routerPort = router->port;
    } else {
        bad("--router needs HOST:PORT, not '" + link.router + "'");
    }
    if (auto listen = parseEndpoint(arguments.listen, true)) {
        options.listenHost = listen->host;
        options.listenPort = listen->port;
    } else {
        bad("--listen needs HOST:PORT, not '" + arguments.listen + "'");
    }
    if (!parseTravel(arguments.travel, options))
        bad("--travel needs MIN:MAX with MIN below MAX, not '" + arguments.travel + "'");
    const auto netIds = checkLinkArguments(link, bad);
    options.plcNetId = netIds.plc;
    options.localNetId = netIds.local;
    options.localPort = static_cast<std::uint16_t>(link.localPort);
    options.timeout = std::chrono::milliseconds(link.timeoutMs);
    if (!good) return kBadUsage;
    return panel::runPanel(options, stopOnSignals(), std::cout, std::cerr);
}

}  // namespace tarsen::app
