#include "app/CheckCommand.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ads/Status.h"
#include "app/StopSignal.h"
#include "link/ProgramCheck.h"
#include "tools/LinkSetup.h"

namespace tarsen::app {

using tools::LinkArguments;

namespace {

// The exit codes, as --help lists them.
constexpr int kDoesNotFit = 1;  // the program must change: a variable is missing or of another type
constexpr int kBadUsage = 2;
constexpr int kNotChecked = 3;     // the PLC was not reached, gave no symbol information, or the
                                   // check reached its deadline before it could tell
constexpr int kInterrupted = 130;  // Ctrl-C (or SIGTERM) ended the check

// The check's deadline: two of the link's time-outs.
constexpr int kTimeoutsPerCheck = 2;

// Said when the check could not begin: the link, not the program, failed; the client's own
// account tells how.
int linkFailed(const std::string& what, ads::TcpRouterClient& router) {
    const std::string why = router.lastError();
    std::cout << "The link failed before the program check: " << what
              << (why.empty() ? "" : ": " + why) << "\n";
    return kNotChecked;
}

int exitCodeOf(const ProgramReport& report) {
    if (report.allFit()) return 0;
    if (report.anyMismatch()) return kDoesNotFit;
    return report.ended == CheckEnd::Cancelled ? kInterrupted : kNotChecked;
}

// A check that ended on a failure of the link or of the router's delivery, not on the PLC's
// refusal (whose code the sentence names in full): the client's account of it, as the console
// gives it.
void tellWhyItEnded(const ProgramReport& report, ads::TcpRouterClient& router) {
    if (report.stopped.empty()) return;
    const auto ended = std::find_if(report.rows.begin(), report.rows.end(), [](const auto& row) {
        return row.verdict == ProgramVerdict::NotAnswered && row.status != 0;
    });
    if (ended == report.rows.end() || ads::originOf(ended->status) == ads::StatusOrigin::Device)
        return;
    if (const std::string why = router.lastError(); !why.empty())
        std::cerr << "reason: " << why << "\n";
}

// The runtime's address as the link makes it: the local address, with the runtime's port.
int checkOver(ads::TcpRouterClient& router, std::int32_t adsPort, const CheckLimits& limits) {
    if (router.AdsPortOpen() == 0) return linkFailed("no port could be opened", router);
    ads::AmsAddr runtime{};
    if (const std::int32_t status = router.AdsGetLocalAddress(&runtime); status != 0) {
        const int code = linkFailed(
            "the local address was not given (ADS " + std::to_string(status) + ")", router);
        router.AdsPortClose();
        return code;
    }
    runtime.port = static_cast<std::uint16_t>(adsPort);
    const ProgramReport report = checkProgram(router, runtime, limits);
    std::cout << report.table();
    const std::vector<std::string> sentences = report.sentences();
    if (!sentences.empty()) std::cout << "\n";
    for (const std::string& sentence : sentences) std::cout << sentence << "\n";
    tellWhyItEnded(report, router);
    router.AdsPortClose();
    return exitCodeOf(report);
}

}  // namespace

CLI::App* addCheckCommand(CLI::App& cli, LinkArguments& arguments) {
    CLI::App* command = cli.add_subcommand(
        "check",
        "Check the PLC program's variables against what the link needs: a table (variable, "
        "expected, found, verdict) and a sentence for each that does not fit. The check ends "
        "within two time-outs (--timeout), and at once on Ctrl-C, saying how far it got. Exit "
        "codes: 0 every variable fits; 1 one is missing or of another type (the program must "
        "change); 2 bad usage; 3 not checked: the PLC was not reached, gave no symbol "
        "information, or the check reached its deadline first; 130 ended by Ctrl-C");
    addLinkOptions(*command, arguments,
                   "The ADS router, HOST:PORT (with --plc-netid: the PLC's router)",
                   "The PLC's AMS NetId, A.B.C.D.E.F: connect straight to the PLC's router, "
                   "with no router on this host (the PLC needs a route for this host)");
    return command;
}

int runCheck(const LinkArguments& arguments) {
    const auto settings = linkSettingsOf(arguments, [](const std::string& problem) {
        std::cerr << "tarsen check: " << problem << "\n";
    });
    if (!settings) return kBadUsage;
    const std::unique_ptr<ads::TcpRouterClient> router = makeLinkRouter(*settings);
    CheckLimits limits;
    limits.deadline = settings->timeout * kTimeoutsPerCheck;
    limits.cancel = &stopOnSignals();
    return checkOver(*router, settings->adsPort, limits);
}

}  // namespace tarsen::app
