#include "app/CheckCommand.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ads/Status.h"
#include "link/ProgramCheck.h"
#include "tools/LinkSetup.h"

namespace tarsen::app {

using tools::LinkArguments;

namespace {

constexpr int kBadUsage = 2;
constexpr int kDoesNotFit = 1;

// Said when the check could not begin: the link, not the program, failed; the client's own
// account tells how.
int linkFailed(const std::string& what, ads::TcpRouterClient& router) {
    const std::string why = router.lastError();
    std::cout << "The link failed before the program check: " << what
              << (why.empty() ? "" : ": " + why) << "\n";
    return kDoesNotFit;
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
int checkOver(ads::TcpRouterClient& router, std::int32_t adsPort) {
    if (router.AdsPortOpen() == 0) return linkFailed("no port could be opened", router);
    ads::AmsAddr runtime{};
    if (const std::int32_t status = router.AdsGetLocalAddress(&runtime); status != 0) {
        const int code = linkFailed(
            "the local address was not given (ADS " + std::to_string(status) + ")", router);
        router.AdsPortClose();
        return code;
    }
    runtime.port = static_cast<std::uint16_t>(adsPort);
    const ProgramReport report = checkProgram(router, runtime);
    std::cout << report.table();
    const std::vector<std::string> sentences = report.sentences();
    if (!sentences.empty()) std::cout << "\n";
    for (const std::string& sentence : sentences) std::cout << sentence << "\n";
    tellWhyItEnded(report, router);
    router.AdsPortClose();
    return report.allFit() ? 0 : kDoesNotFit;
}

}  // namespace

CLI::App* addCheckCommand(CLI::App& cli, LinkArguments& arguments) {
    CLI::App* command = cli.add_subcommand(
        "check",
        "Check the PLC program's variables against what the link needs: a table (variable, "
        "expected, found, verdict) and a sentence for each that does not fit. Exits 0 when all "
        "fit, 1 when one does not (or the PLC gives no symbol information, or the link failed), "
        "2 on bad usage");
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
    return checkOver(*router, settings->adsPort);
}

}  // namespace tarsen::app
