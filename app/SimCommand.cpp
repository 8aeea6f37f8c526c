#include "app/SimCommand.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ads/AmsText.h"
#include "app/Endpoint.h"
#include "app/StopSignal.h"
#include "sim/VirtualPlc.h"

namespace tarsen::app {

namespace {

constexpr int kBadUsage = 2;
constexpr double kMaxIdleTimeoutSeconds = 7 * 24 * 3600.0;

// Log lines of the virtual PLC go to standard error, one whole line at a time.
sim::Logger stderrLogger() {
    auto mutex = std::make_shared<std::mutex>();
    return [mutex](std::string_view line) {
        std::lock_guard lock(*mutex);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
}

struct KindName {
    const char* name;
    sim::RequestKind kind;
};
constexpr KindName kRequestKinds[] = {
    {"handle-by-name", sim::RequestKind::HandleByName},
    {"read-value", sim::RequestKind::ReadValue},
    {"write-value", sim::RequestKind::WriteValue},
    {"release-handle", sim::RequestKind::ReleaseHandle},
    {"read-state", sim::RequestKind::ReadState},
    {"read-device-info", sim::RequestKind::ReadDeviceInfo},
};

// WHAT=CODE: a status code forced for a symbol or for a kind of request. False with a message on
// standard error when it is not one.
bool forceStatus(sim::Faults& faults, const std::string& text) {
    const auto equals = text.rfind('=');
    std::int32_t code = 0;
    if (equals != std::string::npos) {
        const std::string digits = text.substr(equals + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
        if (ec != std::errc() || end != digits.data() + digits.size()) code = 0;
    }
    if (code <= 0) {
        std::cerr << "tarsen sim: --force-status needs WHAT=CODE with a code from 1 to "
                     "2147483647, not '"
                  << text << "'\n";
        return false;
    }
    const std::string what = text.substr(0, equals);
    for (const auto& [name, kind] : kRequestKinds) {
        if (what == name) {
            faults.forceStatus(kind, code);
            return true;
        }
    }
    if (faults.forceStatus(what, code)) return true;
    std::cerr << "tarsen sim: --force-status: '" << what
              << "' is neither a variable of GVL_VISU nor a request kind\n";
    return false;
}

// Switches on the faults that the options ask for; false with a message on a bad one.
bool applyFaults(const SimSettings& settings, sim::Faults& faults) {
    for (const std::string& name : settings.hiddenSymbols) {
        if (!faults.hideSymbol(name)) {
            std::cerr << "tarsen sim: --hide: '" << name << "' is not a variable of GVL_VISU\n";
            return false;
        }
    }
    for (const std::string& forced : settings.forcedStatus)
        if (!forceStatus(faults, forced)) return false;
    faults.setReplyDelay(std::chrono::milliseconds(settings.replyDelayMs));
    faults.stallRuntime(settings.stallRuntime);
    if (settings.closeAfterOption && settings.closeAfterOption->count() > 0)
        faults.closeConnectionsAfter(settings.closeAfterFrames);
    return true;
}

std::optional<sim::ServerOptions> serverOptions(const SimSettings& settings) {
    auto endpoint = parseEndpoint(settings.listen, true);
    auto id = ads::parseNetId(settings.netId);
    const bool speedOk = settings.speed > 0.0 && std::isfinite(settings.speed);
    const bool idleOk =
        settings.idleTimeoutSeconds >= 0.0 && settings.idleTimeoutSeconds <= kMaxIdleTimeoutSeconds;
    if (!endpoint)
        std::cerr << "tarsen sim: --listen needs HOST:PORT, not '" << settings.listen << "'\n";
    if (!id) std::cerr << "tarsen sim: --netid needs A.B.C.D.E.F, not '" << settings.netId << "'\n";
    if (!speedOk) std::cerr << "tarsen sim: --speed needs a positive number\n";
    if (!idleOk) std::cerr << "tarsen sim: --idle-timeout needs seconds from 0 to 604800\n";
    std::vector<sim::Route> routes;
    bool routesOk = true;
    for (const std::string& text : settings.routes) {
        if (auto route = sim::parseRoute(text)) {
            routes.push_back(*route);
        } else {
            std::cerr << "tarsen sim: --route needs NETID@ADDRESS, ADDRESS an IPv4 address or *, "
                         "not '"
                      << text << "'\n";
            routesOk = false;
        }
    }
    if (!endpoint || !id || !speedOk || !idleOk || !routesOk) return std::nullopt;

    sim::ServerOptions options;
    options.host = endpoint->host;
    options.port = endpoint->port;
    options.netId = *id;
    options.stage.speed = settings.speed;
    options.idleTimeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(settings.idleTimeoutSeconds * 1000.0)));
    options.routes = std::move(routes);
    if (settings.verbose) options.log = stderrLogger();
    return options;
}

}  // namespace

CLI::App* addSimCommand(CLI::App& cli, SimSettings& settings) {
    settings.netId = ads::formatNetId(sim::kDefaultNetId);
    settings.speed = sim::StageConfig{}.speed;
    CLI::App* command =
        cli.add_subcommand("sim", "Run the virtual stage PLC until SIGINT or SIGTERM");
    command
        ->add_option("--listen", settings.listen,
                     "Address to listen on, HOST:PORT (port 0 takes a free one)")
        ->capture_default_str();
    command->add_option("--netid", settings.netId, "The PLC's AMS NetId")->capture_default_str();
    command->add_option("--speed", settings.speed, "Stage speed of each axis, units per second")
        ->capture_default_str();
    command
        ->add_option("--idle-timeout", settings.idleTimeoutSeconds,
                     "Close a connection that sends nothing for this many seconds (0: never)")
        ->capture_default_str();
    command
        ->add_option("--route", settings.routes,
                     "Serve AMS frames sent with no port connect from this NetId at this address "
                     "(ADDRESS an IPv4 address, or * for any; repeatable). Without any route, "
                     "every sender is served")
        ->type_name("NETID@ADDRESS");
    command->add_flag("-v,--verbose", settings.verbose,
                      "Log each connection, request and move to stderr");

    const char* faults = "Faults";
    command
        ->add_option("--hide", settings.hiddenSymbols,
                     "Hide a variable: handle requests for its name get 1808 (repeatable)")
        ->group(faults)
        ->type_name("SYMBOL");
    command
        ->add_option("--force-status", settings.forcedStatus,
                     "Refuse every request on a variable, or of a kind, with CODE; WHAT is a "
                     "name such as GVL_VISU.gbMoveX_FW or one of handle-by-name, read-value, "
                     "write-value, release-handle, read-state, read-device-info (repeatable)")
        ->group(faults)
        ->type_name("WHAT=CODE");
    command
        ->add_option("--reply-delay", settings.replyDelayMs,
                     "Send each reply this many milliseconds after its request")
        ->group(faults)
        ->type_name("MS")
        ->check(CLI::Range(0, 3'600'000));
    command
        ->add_flag("--stall", settings.stallRuntime,
                   "Stall the PLC runtime: its requests are taken and never answered; the "
                   "router's own commands still are")
        ->group(faults);
    settings.closeAfterOption =
        command
            ->add_option("--close-after", settings.closeAfterFrames,
                         "Each connection answers N frames and is closed, unanswered, on the next")
            ->group(faults)
            ->type_name("N")
            // A negative count would wrap to a huge one (never closing): refuse it.
            ->check([](const std::string& text) {
                return text.starts_with('-') ? std::string("needs a count of 0 or more")
                                             : std::string();
            });
    return command;
}

int runSim(const SimSettings& settings) {
    auto options = serverOptions(settings);
    if (!options) return kBadUsage;
    sim::VirtualPlc plc(*options);
    if (!applyFaults(settings, plc.faults())) return kBadUsage;

    const std::atomic<bool>& stopRequested = stopOnSignals();
    if (!plc.start()) {
        std::cerr << "tarsen sim: cannot listen on " << settings.listen << ": " << plc.lastError()
                  << "\n";
        return 1;
    }
    std::cout << "listening on " << formatEndpoint(options->host, plc.port()) << std::endl;
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    plc.stop();
    return 0;
}

}  // namespace tarsen::app
