/*
 * Declares the panel's options, checks what was given and then either renews tokens in the token
 * file or serves the panel until it is told to stop. The options write into one PanelArguments by
 * reference, which runPanelCommand() reads after the parse and turns into link settings and panel
 * options. The checks report through one callback that prints the problem and marks the run as
 * bad, so several mistakes can show at once. After the checks, servePanel() builds the PLC for
 * --sim, the hub, the supervisor and its link, and runs them.
 */
#include "app/PanelCommand.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "app/StopSignal.h"
#include "panel/PanelProcess.h"
#include "panel/StateFolder.h"
#include "panel/TlsIdentity.h"
#include "panel/TlsSelfSigned.h"
#include "panel/Tokens.h"
#include "sim/VirtualPlc.h"
#include "tools/Endpoint.h"
#include "tools/LinkSetup.h"

namespace tarsen::app {

using tools::LinkSettings;
using tools::LinkSetup;
using tools::parseEndpoint;

namespace {

constexpr int kBadUsage = 2;

// The whole text must be one finite number: from_chars itself would accept inf and nan, and would
// stop without an error at the x of 5x.
std::optional<double> parseNumber(std::string_view text) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The stage's positions are REALs: past this a bound is no distance a stage travels.
constexpr double kLargestBound = 1e9;
// The smallest span that the page draws with its grid: a thousandth of a unit, and a ten
// thousandth of the larger bound, so that a REAL still has hundreds of steps across it.
constexpr double kSmallestSpan = 1e-3;
// At a larger bound of 1000 this asks for a span of at least 0.1; below a bound of 10 the fixed
// thousandth is the stricter of the two.
constexpr double kSmallestRelativeSpan = 1e-4;

// MIN:MAX: empty, or why the travel area cannot be used.
std::string parseTravel(const std::string& text, panel::PanelOptions& options) {
    const auto colon = text.find(':');
    auto min = colon == std::string::npos ? std::nullopt
                                          : parseNumber(std::string_view(text).substr(0, colon));
    auto max = colon == std::string::npos ? std::nullopt
                                          : parseNumber(std::string_view(text).substr(colon + 1));
    // Written as a negated less-than, this refuses equal bounds too, and so keeps the span above
    // zero for the checks below.
    if (!min || !max || !(*min < *max))
        return "--travel needs MIN:MAX with MIN below MAX, not '" + text + "'";
    const double larger = std::max(std::fabs(*min), std::fabs(*max));
    if (larger > kLargestBound)
        return "--travel '" + text + "': a bound lies beyond 1e9, farther than a stage travels";
    // For 1000:1000.05 the span of 0.05 passes the first test but fails the second, which asks for
    // 0.1 there.
    if (*max - *min < kSmallestSpan || *max - *min < kSmallestRelativeSpan * larger)
        return "--travel '" + text +
               "': the span is too small to draw (at least 0.001, and at least a ten thousandth "
               "of the larger bound)";
    // Stored after the last check, so a refused text leaves the options as they were.
    options.travelMin = *min;
    options.travelMax = *max;
    return {};
}

// Both renewal flags need --token-file: without it the parse fails, before renewTokensCommand()
// could be reached with no file named.
void addTokenOptions(CLI::App& command, PanelArguments& arguments) {
    auto* file = command.add_option(
        "--token-file", arguments.tokenFile,
        "Keep the operator's and the viewers' tokens in FILE (made 0600 on the first start), so "
        "that the printed addresses work after a restart");
    command
        .add_flag("--new-token", arguments.newToken,
                  "Replace the operator's token in --token-file and end; a panel serving from the "
                  "file closes the pages of the old token")
        ->needs(file);
    command
        .add_flag("--new-viewer-token", arguments.newViewerToken,
                  "Replace the viewers' token in --token-file likewise")
        ->needs(file);
}

void addRecordOptions(CLI::App& command, PanelArguments& arguments) {
    auto* record =
        command.add_option("--record", arguments.record,
                           "Append one JSON line per command that a page sent to FILE, with "
                           "its result; FILE.1 to FILE.3 keep the older lines");
    // The range keeps the limit above zero and small enough for the conversion to bytes in
    // runPanelCommand().
    command
        .add_option("--record-limit", arguments.recordLimitMb,
                    "With --record: the file's size, in MiB, at which it moves to FILE.1")
        ->needs(record)
        ->check(CLI::Range(0.001, 1024.0))
        ->capture_default_str();
}

// --new-token, --new-viewer-token: the file gets the new tokens; a panel that serves from it
// takes them within a second. The new addresses are for the operator alone: told on this
// terminal, never logged.
int renewTokensCommand(const PanelArguments& arguments) {
    panel::PanelTokens written;
    const std::string problem = panel::renewTokens(arguments.tokenFile, arguments.newToken,
                                                   arguments.newViewerToken, written);
    if (!problem.empty()) {
        std::cerr << "tarsen panel: " << problem << "\n";
        return 1;
    }
    const auto tell = [&](const char* whose, const std::string& token) {
        std::cout << "new " << whose << " token in " << arguments.tokenFile
                  << ": open the panel's address with ?token=" << token
                  << " (the pages of the old one are closed)\n";
    };
    // Each flag brings its own line, so a token that was not renewed is not shown.
    if (arguments.newToken) tell("operator", written.operatorToken);
    if (arguments.newViewerToken) tell("viewer", written.viewerToken);
    std::cout.flush();
    return 0;
}

// The HTTPS options; in a build without TLS they are there all the same, and say so.
void addTlsOptions(CLI::App& command, PanelArguments& arguments) {
    const std::string absent = panel::tlsBuiltIn() ? "" : " (not in this build: it has no TLS)";
    auto* cert =
        command.add_option("--tls-cert", arguments.tlsCert,
                           "Serve over HTTPS with this certificate (PEM, the chain)" + absent);
    auto* key = command.add_option("--tls-key", arguments.tlsKey,
                                   "The certificate's private key (PEM)" + absent);
    // Each of the two needs the other, which lets transportOf() decide by tlsCert alone whether a
    // given certificate is to be used.
    cert->needs(key);
    key->needs(cert);
    auto* self = command.add_flag("--tls-self-signed", arguments.tlsSelfSigned,
                                  "Serve over HTTPS with a certificate that the panel makes for "
                                  "itself and keeps in the state folder; prints its fingerprint" +
                                      absent);
    // The certificate comes from one source: given files or the panel's own, never both.
    self->excludes(cert)->excludes(key);
    command
        .add_option("--tls-name", arguments.tlsNames,
                    "With --tls-self-signed: a host name or IP address that the certificate names "
                    "(beside localhost and the --listen host); may be given again")
        ->needs(self);
    command.add_flag("--hsts", arguments.hsts,
                     "Over HTTPS: tell browsers to come to this host by HTTPS only");
    command.add_flag("--insecure-http", arguments.insecureHttp,
                     "Allow plain HTTP on an address other than loopback: the token and every "
                     "command then travel unencrypted");
}

bool isLoopback(std::string host) {
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host == "localhost" || host == "::1") return true;
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// An address that means every interface is none that a browser can name, so transportOf() leaves
// it out of the certificate.
bool isWildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::";
}

// How the page travels, from the options; a problem, if any, through `bad`.
template <class Bad>
panel::Transport transportOf(const PanelArguments& arguments, const std::string& listenHost,
                             std::string& note, Bad bad) {
    panel::Transport transport;
    const bool tls = arguments.tlsSelfSigned || !arguments.tlsCert.empty();
    if (arguments.hsts && !tls)
        bad("--hsts needs HTTPS (--tls-self-signed, or --tls-cert and --tls-key)");
    if (!tls) {
        // bad() does not leave the function; the plain transport is still returned, and
        // runPanelCommand() drops it because the run is marked bad.
        if (!isLoopback(listenHost) && !arguments.insecureHttp)
            bad("--listen " + listenHost +
                " is not loopback: over plain HTTP the token and every command would travel "
                "unencrypted; serve over HTTPS (--tls-self-signed, or --tls-cert and --tls-key), "
                "or say --insecure-http");
        return transport;
    }
    if (!panel::tlsBuiltIn()) {
        bad("this build of the panel has no TLS (it was built without OpenSSL)");
        return transport;
    }
    transport.hsts = arguments.hsts;
    if (!arguments.tlsCert.empty()) {
        panel::TlsLoaded loaded = panel::loadTlsIdentity(arguments.tlsCert, arguments.tlsKey);
        // A transport with no identity is also what plain HTTP returns, so a failed load has to be
        // reported here; the caller could not tell the two apart.
        if (!loaded.identity) bad(loaded.problem);
        transport.tls = std::move(loaded.identity);
        return transport;
    }
    const panel::StateFolder folder = panel::stateFolder(arguments.stateDir);
    if (folder.path.empty()) {
        bad(folder.problem);
        return transport;
    }
    std::vector<std::string> names = arguments.tlsNames;
    if (!isWildcard(listenHost)) names.push_back(listenHost);
    panel::SelfSigned made = panel::selfSignedIdentity(folder.path, names);
    if (!made.identity) bad(made.problem);
    transport.tls = std::move(made.identity);
    note = std::string(made.made ? "self-signed, new: tell the browsers to trust it; "
                                 : "self-signed, ") +
           "kept in " + made.certificateFile.string();
    return transport;
}

}  // namespace

// The options keep references to the fields of `arguments`, so it must outlive the parse. The
// option that addLinkOptions() returns is barred beside --sim, where servePanel() puts the virtual
// PLC's host and port in place of the given ones.
CLI::App* addPanelCommand(CLI::App& cli, PanelArguments& arguments) {
    CLI::App* command = cli.add_subcommand(
        "panel",
        "Serve the operator panel, a page to watch, jog and teach the stage; a lost link "
        "comes back to open by itself");
    auto* sim = command->add_flag("--sim", arguments.sim,
                                  "Start the virtual PLC in this process and connect to it");
    addLinkOptions(*command, arguments.link, "The ADS router, HOST:PORT",
                   "The PLC's AMS NetId, A.B.C.D.E.F: connect straight to the PLC's router at "
                   "--router, with no router on this host (the PLC needs a route for this host)")
        ->excludes(sim);
    addCaptureOptions(*command, arguments.link);
    command
        ->add_option("--listen", arguments.listen,
                     "Address to serve the page on, HOST:PORT (port 0 takes a free one); "
                     "only loopback unless told otherwise")
        ->capture_default_str();
    command
        ->add_option("--travel", arguments.travel,
                     "The travel area drawn, MIN:MAX (with --sim also the stage's travel)")
        ->capture_default_str();
    addTokenOptions(*command, arguments);
    addRecordOptions(*command, arguments);
    command->add_option("--state-dir", arguments.stateDir,
                        "Folder for what the panel keeps between runs (made 0700; default: "
                        "$STATE_DIRECTORY, else ~/.local/state/tarsen/panel)");
    addTlsOptions(*command, arguments);
    return command;
}

namespace {

// A position not yet taught stays empty instead of turning into 0, 0, which could be a real point
// of the stage.
panel::TaughtPositions taughtBy(const sim::StageView& stage) {
    const auto point = [](const std::optional<sim::Position>& p) {
        return p ? std::optional(panel::Point{p->x, p->y}) : std::nullopt;
    };
    return {point(stage.taughtPin1()), point(stage.taughtOpposite())};
}

// Serves the panel on the link that `settings` describe. The parts are made in the order they
// depend on each other and go in reverse: the virtual PLC outlives the link's clients, which
// outlive the supervisor and its link, whose texts go to the hub.
int servePanel(LinkSettings settings, const panel::PanelOptions& options) {
    // Stays null without --sim, which is what the test of `plc` further down relies on.
    std::unique_ptr<sim::VirtualPlc> plc;
    if (options.sim) {
        sim::ServerOptions simOptions;  // loopback, a free port
        // Both axes get the range that the page draws: with 0:100 the stage travels from 0 to 100
        // in x and in y.
        simOptions.stage.x = {options.travelMin, options.travelMax};
        simOptions.stage.y = {options.travelMin, options.travelMax};
        plc = std::make_unique<sim::VirtualPlc>(simOptions);
        if (!plc->start()) {
            std::cerr << "tarsen panel: cannot start the virtual PLC on loopback\n";
            return 1;
        }
        // The free port is known once start() has succeeded, so the settings are filled in here,
        // before the setup takes them.
        settings.host = plc->host();
        settings.port = plc->port();
    }
    // The panel's link comes back to open by itself once the PLC returns.
    settings.recover = true;
    const std::unique_ptr<panel::EventHub> hub = panel::makePanelHub(options);
    LinkSetup setup(settings, [](const std::string& problem) {
        std::cerr << ("tarsen panel: " + problem + "\n") << std::flush;
    });
    panel::PanelLink* link = nullptr;
    LinkSupervisor& supervisor = setup.supervise([&](ads::RouterClient& router) {
        // The link sends its texts to the hub and asks `setup` for its reasons through a captured
        // reference, so both must live longer than it.
        auto made = std::make_unique<panel::PanelLink>(router, *hub,
                                                       [&setup] { return setup.linkReason(); });
        made->set_Port(settings.adsPort);
        link = made.get();
        return made;
    });
    panel::ControlDeskOptions desk;
    desk.watchOwnsPort = setup.watchRouter() != nullptr;
    // The source reads the PLC's runtime each time it is called and borrows `plc`, so it must not
    // be called after this function ends. Without --sim it stays unset.
    if (plc) desk.taughtSource = [&plc] { return taughtBy(plc->runtime()); };
    // The first SIGINT or SIGTERM asks for the orderly end (the link is closed first, which a
    // stalled PLC may draw out), a second ends the process at once.
    stopOnSignals({.terminate = true, .second = SecondSignal::ExitAtOnce});
    const panel::PanelExit exit = panel::runPanel(
        options, *hub, supervisor, *link, std::move(desk),
        [](std::chrono::steady_clock::time_point deadline) { return waitForStop(deadline); },
        std::cout, std::cerr);
    if (exit.linkLeftWaiting) {
        // A thread still waits on the PLC with the panel's parts; they are not torn down.
        std::cout.flush();
        // _Exit() runs no destructors and flushes no streams, hence the flushes by hand.
        std::cerr.flush();
        std::_Exit(exit.code);
    }
    return exit.code;
}

}  // namespace

// The order keeps side effects late: the plain checks come first, then the transport, which may
// read or make certificate files, then the token renewal, which ends the run, and last the
// serving.
int runPanelCommand(const PanelArguments& arguments) {
    panel::PanelOptions options;
    options.sim = arguments.sim;
    bool good = true;
    const auto bad = [&](const std::string& text) {
        std::cerr << "tarsen panel: " << text << "\n";
        good = false;
    };
    const auto settings = linkSettingsOf(arguments.link, bad);
    if (auto listen = parseEndpoint(arguments.listen, true)) {
        options.listenHost = listen->host;
        options.listenPort = listen->port;
    } else {
        bad("--listen needs HOST:PORT, not '" + arguments.listen + "'");
    }
    if (const std::string why = parseTravel(arguments.travel, options); !why.empty()) bad(why);
    // Left out after an earlier mistake, since it needs a valid listen host and may make a
    // certificate in the state folder.
    if (good)
        options.transport =
            transportOf(arguments, options.listenHost, options.certificateNote, bad);
    // A bad --listen or --travel therefore stops a token renewal too, though the renewal uses
    // neither.
    if (!good || !settings) return kBadUsage;
    if (arguments.newToken || arguments.newViewerToken) return renewTokensCommand(arguments);
    options.tokenFile = arguments.tokenFile;
    options.recordFile = arguments.record;
    // 16 MiB become 16777216 bytes; a fraction of a byte is cut, so 0.001 gives 1048.
    options.recordLimits.fileBytes =
        static_cast<std::uint64_t>(arguments.recordLimitMb * 1024.0 * 1024.0);
    return servePanel(*settings, options);
}

}  // namespace tarsen::app
