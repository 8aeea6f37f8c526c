/*
 * Registers the link's command-line options with CLI11 and checks the values that arrive in a
 * LinkArguments. CLI11 writes into the struct's fields while it parses, so the struct must outlive
 * the parse. The router's address is completed and checked during that parse, whereas the numbers
 * and NetIds wait for checkLinkArguments, which reports through a callback and goes on after a
 * fault, so that several can be told in one run.
 */
#include "tools/LinkOptions.h"

#include "ads/NetIdText.h"

namespace tarsen::tools {

// CLI11 reads an empty string from a validator as success, which is just what endpointProblem
// gives for an address it takes.
CLI::Validator endpointValidator(bool portZeroAllowed) {
    return CLI::Validator(
        [portZeroAllowed](std::string& text) { return endpointProblem(text, portZeroAllowed); }, "",
        "HOST:PORT");  // no text of its own in the help: the option's metavar says it
}

CLI::Option* addLinkOptions(CLI::App& command, LinkArguments& arguments,
                            const std::string& routerHelp, const std::string& plcNetIdHelp) {
    const CLI::Validator routerPort(
        [](std::string& text) {
            text = withDefaultPort(std::move(text), kRouterPort);
            return std::string();
        },
        "", "router port");
    // The transform runs before the check, so a host alone already carries its port when the
    // validator sees it: `plc` becomes `plc:48898`, which then passes.
    CLI::Option* router =
        command
            .add_option("--router", arguments.router, routerHelp + " (PORT 48898 when left out)")
            ->type_name("HOST:PORT")
            ->capture_default_str()
            ->transform(routerPort)
            ->check(endpointValidator(false));
    command.add_option("--ads-port", arguments.adsPort, "AMS port of the PLC runtime")
        ->capture_default_str();
    command.add_option("--timeout", arguments.timeoutMs, "Reply time-out in ms")
        ->capture_default_str();
    command.add_option("--plc-netid", arguments.plcNetId, plcNetIdHelp);
    command.add_option("--local-netid", arguments.localNetId,
                       "With --plc-netid: our AMS NetId (default: this host's IPv4 address "
                       "toward the PLC followed by .1.1)");
    // Kept because the field's default hides whether the option was typed; linkSettingsOf asks its
    // count() instead.
    arguments.localPortOption =
        command.add_option("--local-port", arguments.localPort, "With --plc-netid: our AMS port")
            ->capture_default_str();
    return router;
}

void addRecoveryOption(CLI::App& command, LinkArguments& arguments) {
    command.add_flag("--reconnect", arguments.reconnect,
                     "When the link is lost, open it again once the PLC returns (first after "
                     "0.5 s, then after twice the wait, up to every 5 s)");
}

void addCaptureOptions(CLI::App& command, LinkArguments& arguments) {
    addCaptureOptions(command, arguments.capture,
                      "every ADS frame of the link (both of its connections through a router)");
}

LinkNetIds checkLinkArguments(const LinkArguments& arguments,
                              const std::function<void(const std::string&)>& bad) {
    if (arguments.timeoutMs <= 0) bad("--timeout needs a positive number");
    if (arguments.adsPort < 1 || arguments.adsPort > 65535)
        bad("--ads-port needs a number from 1 to 65535");
    if (arguments.localPort < 1 || arguments.localPort > 65535)
        bad("--local-port needs a number from 1 to 65535");
    LinkNetIds netIds;
    // The assignment stores the parsed id as part of the test. An empty text skips the parse, so
    // leaving the option out is no fault and the id stays unset.
    if (!arguments.plcNetId.empty() && !(netIds.plc = ads::parseNetId(arguments.plcNetId)))
        bad("--plc-netid needs A.B.C.D.E.F, not '" + arguments.plcNetId + "'");
    if (!arguments.localNetId.empty() && !(netIds.local = ads::parseNetId(arguments.localNetId)))
        bad("--local-netid needs A.B.C.D.E.F, not '" + arguments.localNetId + "'");
    if (arguments.plcNetId.empty() && !arguments.localNetId.empty())
        bad("--local-netid needs --plc-netid");
    return netIds;
}

}  // namespace tarsen::tools
