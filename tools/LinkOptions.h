// The options of the commands that open the link to the PLC (console, panel): the router, the
// PLC runtime's port, the time-out, the direct link's NetIds and port, and the recovery.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ads/Ams.h"
#include "ads/TcpRouterClient.h"
#include "tools/CaptureOptions.h"
#include "tools/Endpoint.h"

namespace tarsen::tools {

struct LinkArguments {
    std::string router = "127.0.0.1:48898";
    std::int32_t adsPort = 851;
    int timeoutMs = 5000;
    std::string plcNetId;  // the direct link when not empty
    std::string localNetId;
    std::int32_t localPort = ads::TcpRouterClient::kDefaultDirectPort;
    const CLI::Option* localPortOption = nullptr;  // given or not
    bool reconnect = false;                        // bring a lost link back once the PLC returns
    CaptureArguments capture;                      // every frame of the link into a file
};

// Adds the options to `command`, with the two help texts that differ between the commands.
// --router takes HOST alone for HOST:48898, and an address that is no HOST:PORT is refused as
// bad usage with the reason. Returns --router.
CLI::Option* addLinkOptions(CLI::App& command, LinkArguments& arguments,
                            const std::string& routerHelp, const std::string& plcNetIdHelp);

// Adds --reconnect, for a command that keeps its link on the supervisor.
void addRecoveryOption(CLI::App& command, LinkArguments& arguments);

// Adds --capture and --capture-limit, for a command whose link's frames may go into a file.
void addCaptureOptions(CLI::App& command, LinkArguments& arguments);

// Checks an option's HOST:PORT (see parseEndpoint) and refuses it with the reason.
CLI::Validator endpointValidator(bool portZeroAllowed);

struct LinkNetIds {
    std::optional<ads::AmsNetId> plc;  // the direct link when set
    std::optional<ads::AmsNetId> local;
};

// Checks the numbers and the NetIds (not --router, whose HOST:PORT each command reads itself)
// and passes each fault to `bad`.
LinkNetIds checkLinkArguments(const LinkArguments& arguments,
                              const std::function<void(const std::string&)>& bad);

}  // namespace tarsen::tools
