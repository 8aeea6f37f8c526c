/*
 * Runs the virtual stage PLC as a command: option texts become server options, a schedule of
 * events, a capture and faults, and the PLC then serves until SIGINT or SIGTERM. runSim() does the
 * checks before it starts the server, so a bad option ends the run before anything listens.
 * Afterwards the main thread sleeps until a signal or the next timed event. The handlers of
 * SIGUSR1 and SIGUSR2 do no more than count and wake that thread, which then acts on the PLC's
 * faults itself.
 */
#include "app/SimCommand.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "ads/Capture.h"
#include "ads/NetIdText.h"
#include "app/StopSignal.h"
#include "sim/VirtualPlc.h"
#include "tools/Endpoint.h"

namespace tarsen::app {

using tools::CaptureArguments;
using tools::captureLimitBytes;
using tools::formatEndpoint;
using tools::parseEndpoint;

namespace {

constexpr int kBadUsage = 2;
// Bounds --idle-timeout and the times of --at alike; the 604800 in their messages is this number
// written out and must change with it.
constexpr double kMaxIdleTimeoutSeconds = 7 * 24 * 3600.0;
// The most connections served at once, each on a thread of its own.
constexpr std::size_t kMaxConnections = 65'536;
// The open files of one connection: its socket, and the two ends of the wake-up it waits on
// while it holds notifications.
constexpr std::size_t kFilesPerConnection = 3;
// The files the server holds besides its connections: the standard streams, the listener, the
// capture, the wake-up of the signals, with room.
constexpr std::size_t kOwnFiles = 32;

// Log lines of the virtual PLC go to standard error, one whole line at a time.
sim::Logger stderrLogger() {
    // The mutex sits behind a shared pointer because the logger may be copied, which a mutex
    // cannot; the copies then share one lock.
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
// A new row here also belongs in the help text of --force-status, which lists these words by hand.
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
        // from_chars leaves 12 in `code` for 12x, so a text not read to its end is set back to 0.
        // The one test below then catches it along with a missing '=', a zero and a negative code.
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

// A text NAME=VALUE cut at its first '='; nothing without one or with an empty side.
std::optional<std::pair<std::string, std::string>> splitAssignment(const std::string& text) {
    // The first '=' cuts, so A=B=C gives A and B=C, while =B and A= give nothing.
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
        return std::nullopt;
    return std::pair{text.substr(0, equals), text.substr(equals + 1)};
}

// SYMBOL=TYPE: the variable declared with another type. False with a message on standard error
// when it is not one.
bool setSymbolType(sim::Faults& faults, const std::string& text) {
    const auto parts = splitAssignment(text);
    // A missing '=' and an unknown type both leave `type` empty and share one message; past it,
    // `parts` is known to be set.
    const auto type = parts ? sim::parsePlcType(parts->second) : std::nullopt;
    if (!type) {
        std::cerr << "tarsen sim: --type needs SYMBOL=TYPE, TYPE one of BOOL, SINT, USINT, BYTE, "
                     "INT, UINT, WORD, DINT, UDINT, DWORD, LINT, ULINT, REAL, LREAL, not '"
                  << text << "'\n";
        return false;
    }
    if (faults.setSymbolType(parts->first, *type)) return true;
    std::cerr << "tarsen sim: --type: '" << parts->first << "' is not a variable of GVL_VISU\n";
    return false;
}

// OLD=NEW: the variable under another name. False with a message on standard error when it is
// not one.
bool renameSymbol(sim::Faults& faults, const std::string& text) {
    const auto parts = splitAssignment(text);
    if (parts && faults.renameSymbol(parts->first, parts->second)) return true;
    // The rename has failed; this finds out why. When the old name is unknown to both lookups, the
    // fault lies there, otherwise with NEW or the form of the text.
    if (parts && !faults.findByName(parts->first) && !sim::findSymbol(parts->first)) {
        std::cerr << "tarsen sim: --rename: '" << parts->first
                  << "' is not a variable of GVL_VISU\n";
        return false;
    }
    std::cerr << "tarsen sim: --rename needs OLD=NEW, NEW a name of at most "
              << sim::kMaxSymbolNameLength
              << " printable characters without spaces that no other variable has, not '" << text
              << "'\n";
    return false;
}

// ---- The PLC's life, timed by --at or set off by a signal ----

enum class LifeEvent { Restart, Download, Config, Stop, Silent };

// A checked entry of --at. `at` counts from the start of serving; `duration` is set for config and
// silent without fail, since parseTimedEvent() refuses them without one.
struct TimedEvent {
    std::chrono::milliseconds at;
    LifeEvent event;
    std::optional<std::chrono::milliseconds> duration;
};

// Whether an event may carry a FOR and whether it must: stop is the one that takes it without
// needing it.
struct EventName {
    const char* name;
    LifeEvent event;
    bool needsDuration;
    bool takesDuration;
};
constexpr EventName kLifeEvents[] = {
    {"restart", LifeEvent::Restart, false, false}, {"download", LifeEvent::Download, false, false},
    {"config", LifeEvent::Config, true, true},     {"stop", LifeEvent::Stop, false, true},
    {"silent", LifeEvent::Silent, true, true},
};

// Seconds from 0 to a week, fractions allowed.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    double seconds = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A NaN fails the test for a finite number here, as both comparisons would let it through.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds < 0.0 || seconds > kMaxIdleTimeoutSeconds)
        return std::nullopt;
    // 1.5 becomes 1500 ms; 0.0004 rounds to 0 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

// AT:EVENT[:FOR]; nothing, with a message on standard error, when it is not one.
std::optional<TimedEvent> parseTimedEvent(const std::string& text) {
    const auto fail = [&]() -> std::optional<TimedEvent> {
        std::cerr << "tarsen sim: --at needs AT:EVENT[:FOR] in seconds, EVENT one of restart, "
                     "download, config:FOR, stop[:FOR], silent:FOR (seconds from 0 to 604800), "
                     "not '"
                  << text << "'\n";
        return std::nullopt;
    };
    const std::string_view all(text);
    const auto first = all.find(':');
    if (first == std::string_view::npos) return fail();
    const auto second = all.find(':', first + 1);
    // 5:config:2.5 has its colons at 1 and 8, so the name is the 6 characters from 2 on, at 5
    // seconds and for 2.5. With one colon the name runs to the end of the text.
    const std::string_view name = all.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    const auto at = parseSeconds(all.substr(0, first));
    const auto known = std::find_if(std::begin(kLifeEvents), std::end(kLifeEvents),
                                    [&](const EventName& e) { return name == e.name; });
    if (!at || known == std::end(kLifeEvents)) return fail();
    std::optional<std::chrono::milliseconds> duration;
    if (second != std::string_view::npos) {
        duration = parseSeconds(all.substr(second + 1));
        // Zero is tested after the rounding, so a FOR of 0.0004 is refused like 0. 5:restart:3
        // fails because restart takes no duration.
        if (!duration || duration->count() == 0 || !known->takesDuration) return fail();
    } else if (known->needsDuration) {
        // 5:config ends here, while 5:stop goes on with no duration.
        return fail();
    }
    return TimedEvent{*at, known->event, duration};
}

// Config and Silent read the duration without a test, which holds for entries made by
// parseTimedEvent(). Stop passes it on as it is; an empty one sets no end to the stop.
void setOff(sim::Faults& faults, const TimedEvent& timed) {
    switch (timed.event) {
        case LifeEvent::Restart:
            faults.restartRuntime();
            return;
        case LifeEvent::Download:
            faults.downloadProgram();
            return;
        case LifeEvent::Config:
            faults.enterConfigMode(*timed.duration);
            return;
        case LifeEvent::Stop:
            faults.stopRuntime(timed.duration);
            return;
        case LifeEvent::Silent:
            faults.silenceLine(*timed.duration);
            return;
    }
}

// SIGUSR1 restarts the runtime, SIGUSR2 switches it between RUN and STOP (POSIX only).
std::atomic<int> restartSignals{0};
// These are counts and not flags, so signals handled before the main thread wakes are not merged:
// from RUN, two SIGUSR2 stop and resume the runtime.
std::atomic<int> runStopSignals{0};
// A handler may interrupt the thread that holds a lock, so an atomic built on one could hang
// there.
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

#if defined(SIGUSR1) && defined(SIGUSR2)
// The count goes up before the wake-up; the other way round, the main thread could wake, find
// nothing and sleep again.
extern "C" void onRestartSignal(int) {
    restartSignals.fetch_add(1);
    wakeStopWait();
}
extern "C" void onRunStopSignal(int) {
    runStopSignals.fetch_add(1);
    wakeStopWait();
}

void listenForLifeSignals() {
    std::signal(SIGUSR1, onRestartSignal);
    std::signal(SIGUSR2, onRunStopSignal);
}
#else
void listenForLifeSignals() {}  // no such signals on this system: --at alone
#endif

// Sets off what the signals asked for since the last call.
void answerLifeSignals(sim::Faults& faults) {
    // exchange() takes the count and clears it in one step, so a signal that comes in between is
    // kept for the next call.
    for (int n = restartSignals.exchange(0); n > 0; --n) faults.restartRuntime();
    // Each signal looks at the state anew: from RUN, three of them stop, resume and stop.
    for (int n = runStopSignals.exchange(0); n > 0; --n) {
        if (faults.runtimeStopped())
            faults.resumeRuntime();
        else
            faults.stopRuntime();
    }
}

// Switches on the faults that the options ask for; false with a message on a bad one.
bool applyFaults(const SimSettings& settings, sim::Faults& faults) {
    // The first bad entry ends the call. Faults already set stay set, which does not matter to
    // runSim(): it gives up the PLC before starting it.
    for (const std::string& name : settings.hiddenSymbols) {
        if (!faults.hideSymbol(name)) {
            std::cerr << "tarsen sim: --hide: '" << name << "' is not a variable of GVL_VISU\n";
            return false;
        }
    }
    // --hide and --force-status come before --rename as well, so at this point a variable still
    // has its declared name.
    for (const std::string& forced : settings.forcedStatus)
        if (!forceStatus(faults, forced)) return false;
    // Types first: --type takes the declared name also of a variable that --rename renames.
    for (const std::string& typed : settings.symbolTypes)
        if (!setSymbolType(faults, typed)) return false;
    for (const std::string& renamed : settings.renames)
        if (!renameSymbol(faults, renamed)) return false;
    faults.setReplyDelay(std::chrono::milliseconds(settings.replyDelayMs));
    // 4 bytes is the size of a REAL itself, so that width leaves the samples alone.
    if (settings.realWidth != 4) faults.setRealSampleWidth(settings.realWidth);
    faults.stallRuntime(settings.stallRuntime);
    // The count of the option tells --close-after 0, which closes on the first frame, from no
    // --close-after at all; the number alone could not.
    if (settings.closeAfterOption && settings.closeAfterOption->count() > 0)
        faults.closeConnectionsAfter(settings.closeAfterFrames);
    return true;
}

// Why --max-connections cannot be served, or nothing: each connection holds a socket, so the
// connections and the server's own files must fit the process's limit of open files.
std::string checkMaxConnections(std::size_t connections) {
    if (connections == 0 || connections > kMaxConnections)
        return "--max-connections needs a number from 1 to " + std::to_string(kMaxConnections);
#if !defined(_WIN32)
    rlimit files{};
    // Under a limit of 1024, 330 connections need 1022 files and fit, while 331 need 1025 and are
    // refused. Where the limit cannot be read or is infinite, this check is passed over.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        connections * kFilesPerConnection + kOwnFiles > files.rlim_cur) {
        return "--max-connections " + std::to_string(connections) +
               " does not fit the process's limit of " + std::to_string(files.rlim_cur) +
               " open files (each connection takes one, the server " + std::to_string(kOwnFiles) +
               "): raise the limit (ulimit -n) or ask for fewer";
    }
#endif
    return {};
}

// Goes through the options to the end before giving up, so that one run tells of each bad one.
std::optional<sim::ServerOptions> serverOptions(const SimSettings& settings) {
    auto endpoint = parseEndpoint(settings.listen, true);
    auto id = ads::parseNetId(settings.netId);
    // NaN fails the comparison with 0 and infinity fails isfinite(). The bounds of the idle time
    // refuse both without a further test.
    const bool speedOk = settings.speed > 0.0 && std::isfinite(settings.speed);
    const bool idleOk =
        settings.idleTimeoutSeconds >= 0.0 && settings.idleTimeoutSeconds <= kMaxIdleTimeoutSeconds;
    if (!endpoint)
        std::cerr << "tarsen sim: --listen needs HOST:PORT, not '" << settings.listen << "'\n";
    if (!id) std::cerr << "tarsen sim: --netid needs A.B.C.D.E.F, not '" << settings.netId << "'\n";
    if (!speedOk) std::cerr << "tarsen sim: --speed needs a positive number\n";
    if (!idleOk) std::cerr << "tarsen sim: --idle-timeout needs seconds from 0 to 604800\n";
    const std::string connectionsProblem = checkMaxConnections(settings.maxConnections);
    if (!connectionsProblem.empty()) std::cerr << "tarsen sim: " << connectionsProblem << "\n";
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
    if (!endpoint || !id || !speedOk || !idleOk || !routesOk || !connectionsProblem.empty())
        return std::nullopt;

    sim::ServerOptions options;
    options.host = endpoint->host;
    options.port = endpoint->port;
    options.netId = *id;
    options.stage.speed = settings.speed;
    options.idleTimeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(settings.idleTimeoutSeconds * 1000.0)));
    options.routes = std::move(routes);
    options.maxConnections = settings.maxConnections;
    if (settings.verbose) options.log = stderrLogger();
    return options;
}

// Told once, when the capture stops: on standard error, as the log is.
void tellCaptureProblem(void*, const std::string& problem) {
    std::fprintf(stderr, "tarsen sim: %s\n", problem.c_str());
}

// The capture that --capture asks for, its file made at once, or null without the option (and
// nothing, said, for a bad limit).
std::optional<std::unique_ptr<ads::Capture>> makeCapture(const CaptureArguments& arguments) {
    const auto limit = captureLimitBytes(arguments, [](const std::string& problem) {
        std::cerr << "tarsen sim: " << problem << "\n";
    });
    if (!limit) return std::nullopt;
    // An optional that is set but holds a null pointer: runSim() takes an empty optional as a
    // mistake and this one as no capture.
    if (arguments.path.empty()) return std::unique_ptr<ads::Capture>();
    ads::CaptureOptions options;
    options.limitBytes = *limit;
    options.notice = {&tellCaptureProblem, nullptr};
    return std::make_unique<ads::Capture>(arguments.path, options);
}

}  // namespace

namespace {

// Where it listens, who it is and how its stage moves.
void addServerOptions(CLI::App& command, SimSettings& settings) {
    // Texts such as --listen and --netid are stored here as given; serverOptions() judges them
    // after the parse.
    command
        .add_option("--listen", settings.listen,
                    "Address to listen on, HOST:PORT (port 0 takes a free one)")
        ->type_name("HOST:PORT")
        ->capture_default_str();
    command.add_option("--netid", settings.netId, "The PLC's AMS NetId")
        ->type_name("A.B.C.D.E.F")
        ->capture_default_str();
    command.add_option("--speed", settings.speed, "Stage speed of each axis, units per second")
        ->type_name("UNITS")
        ->capture_default_str();
    command
        .add_option("--idle-timeout", settings.idleTimeoutSeconds,
                    "Close a connection that sends nothing for this many seconds (0: never)")
        ->type_name("SECONDS")
        ->capture_default_str();
    command
        .add_option("--max-connections", settings.maxConnections,
                    "Serve this many connections at once; at the limit a new one is admitted by "
                    "closing the longest idle one that holds no handle, or else refused (each "
                    "takes a thread and a file of the process's open files)")
        ->type_name("N")
        ->capture_default_str();
    command
        .add_option("--route", settings.routes,
                    "Serve AMS frames sent with no port connect from this NetId at this address "
                    "(ADDRESS an IPv4 address, or * for any; repeatable). Without any route, "
                    "every sender is served")
        ->type_name("NETID@ADDRESS");
    command.add_flag("-v,--verbose", settings.verbose,
                     "Log each connection, request and move to stderr");
    addCaptureOptions(command, settings.capture,
                      "every ADS frame of every connection, as the virtual PLC received and sent "
                      "it,");
}

constexpr const char* kFaults = "Faults";

// The events of the PLC's life, timed from the start.
void addLifeOptions(CLI::App& command, SimSettings& settings) {
    // The texts are stored unread until parseTimedEvent() takes them. Its table of events and this
    // help name the same words and must change together.
    command
        .add_option("--at", settings.lifeEvents,
                    "AT seconds after start, an event of the PLC's life (repeatable): "
                    "restart (old handles answer 1809, notifications are dropped), download (a "
                    "new program: the symbol version goes up by one, old handles answer 1809, "
                    "notifications on variables are dropped), config:FOR "
                    "(for FOR seconds: every connection closed at the switch, then the runtime's "
                    "port not found, AMS error 6, and the system service at port 10000 in state "
                    "15), stop[:FOR] "
                    "(ADS state 6, writes answer 1810, the stage stands; without FOR until "
                    "SIGUSR2), silent:FOR (nothing answered, nothing closed). SIGUSR1 restarts "
                    "the runtime at any time, SIGUSR2 switches it between RUN and STOP")
        ->group(kFaults)
        ->type_name("AT:EVENT[:FOR]");
}

// Faults of the runtime's answers.
void addFaultOptions(CLI::App& command, SimSettings& settings) {
    command
        .add_option("--hide", settings.hiddenSymbols,
                    "Hide a variable: handle requests for its name get 1808 (repeatable)")
        ->group(kFaults)
        ->type_name("SYMBOL");
    command
        .add_option("--force-status", settings.forcedStatus,
                    "Refuse every request on a variable, or of a kind, with CODE; WHAT is a "
                    "name such as GVL_VISU.gbMoveX_FW or one of handle-by-name, read-value, "
                    "write-value, release-handle, read-state, read-device-info (repeatable)")
        ->group(kFaults)
        ->type_name("WHAT=CODE");
    command
        .add_option("--type", settings.symbolTypes,
                    "Declare a variable with another type: its symbol entry says so, and reads, "
                    "writes and notifications of another size get 1797; TYPE one of BOOL, SINT, "
                    "USINT, BYTE, INT, UINT, WORD, DINT, UDINT, DWORD, LINT, ULINT, REAL, LREAL "
                    "(repeatable)")
        ->group(kFaults)
        ->type_name("SYMBOL=TYPE");
    command
        .add_option("--rename", settings.renames,
                    "Give a variable another name: the old one is not found (1808), the symbol "
                    "upload lists the new one (repeatable)")
        ->group(kFaults)
        ->type_name("OLD=NEW");
    command
        .add_option("--reply-delay", settings.replyDelayMs,
                    "Send each reply this many milliseconds after its request")
        ->group(kFaults)
        ->type_name("MS")
        ->check(CLI::Range(0, 3'600'000));
    command
        .add_option("--real-width", settings.realWidth,
                    "Send each notification sample of a REAL in this many bytes: cut short, or "
                    "followed by zeros")
        ->group(kFaults)
        ->type_name("BYTES")
        ->check(CLI::Range(1, 8));
    command
        .add_flag("--stall", settings.stallRuntime,
                  "Stall the PLC runtime: its requests are taken and never answered; the "
                  "router's own commands still are")
        ->group(kFaults);
    // The option itself is kept so that applyFaults() can ask whether it was given. It belongs to
    // the CLI::App, which must therefore outlive runSim().
    settings.closeAfterOption =
        command
            .add_option("--close-after", settings.closeAfterFrames,
                        "Each connection answers N frames and is closed, unanswered, on the next")
            ->group(kFaults)
            ->type_name("N")
            // A negative count would wrap to a huge one (never closing): refuse it.
            ->check([](const std::string& text) {
                return text.starts_with('-') ? std::string("needs a count of 0 or more")
                                             : std::string();
            });
}

}  // namespace

CLI::App* addSimCommand(CLI::App& cli, SimSettings& settings) {
    // Set before the options are added, because capture_default_str() puts the value of that
    // moment into the help.
    settings.netId = ads::formatNetId(sim::kDefaultNetId);
    settings.speed = sim::StageConfig{}.speed;
    CLI::App* command =
        cli.add_subcommand("sim", "Run the virtual stage PLC until SIGINT or SIGTERM");
    addServerOptions(*command, settings);
    addLifeOptions(*command, settings);
    addFaultOptions(*command, settings);
    return command;
}

// Returns 0 after a stop by signal, 1 when the PLC cannot listen and 2 on a bad option.
int runSim(const SimSettings& settings) {
    auto options = serverOptions(settings);
    if (!options) return kBadUsage;
    // The schedule is read before the capture is made, so a mistake in --at leaves no new capture
    // file behind.
    std::vector<TimedEvent> schedule;
    for (const std::string& text : settings.lifeEvents) {
        auto timed = parseTimedEvent(text);
        if (!timed) return kBadUsage;
        schedule.push_back(*timed);
    }
    // Stable, so events of the same time go off in the order of the command line: 2:stop before a
    // later 2:restart.
    std::stable_sort(schedule.begin(), schedule.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
    auto capture = makeCapture(settings.capture);  // before the server: it outlives it
    if (!capture) return kBadUsage;
    // The server gets a plain pointer, null without --capture; `capture` keeps the ownership to
    // the end of this function.
    options->capture = capture->get();
    sim::VirtualPlc plc(*options);
    // The faults are in place before start(), so the first connection already meets them.
    if (!applyFaults(settings, plc.faults())) return kBadUsage;

    // The handlers come before start(): a script that waits for the listening line can then send
    // its signal at once.
    stopOnSignals();
    listenForLifeSignals();
    if (!plc.start()) {
        std::cerr << "tarsen sim: cannot listen on " << settings.listen << ": " << plc.lastError()
                  << "\n";
        return 1;
    }
    // The port comes from the PLC, since the options may hold 0 for a free one. std::endl flushes,
    // so a reader on a pipe learns it without delay.
    std::cout << "listening on " << formatEndpoint(options->host, plc.port()) << std::endl;
    // The main thread sleeps until a signal or the next event of --at.
    const auto started = std::chrono::steady_clock::now();
    // Index of the first event not yet set off; those before it are done, as the schedule is
    // sorted.
    std::size_t nextEvent = 0;
    for (;;) {
        // With no event left, the wait has no deadline and ends with a signal.
        const auto next = nextEvent < schedule.size()
                              ? started + schedule[nextEvent].at
                              : std::chrono::steady_clock::time_point::max();
        // True means stop. False means that the deadline came or a life signal woke the wait, and
        // what follows handles both without asking which.
        if (waitForStop(next)) break;
        answerLifeSignals(plc.faults());
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // A late wake-up catches up: at 1.3 seconds the events of 1 and 1.2 both go off, in order.
        // After an early one, by a signal, nothing is due and the index stays.
        for (; nextEvent < schedule.size() && schedule[nextEvent].at <= elapsed; ++nextEvent)
            setOff(plc.faults(), schedule[nextEvent]);
    }
    plc.stop();
    return 0;
}

}  // namespace tarsen::app
