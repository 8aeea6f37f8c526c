/*
 * Turns parsed options into checked settings, and settings into the parts of a link: router
 * clients, an optional capture and a supervisor. linkSettingsOf comes first; a LinkSetup built
 * from its result creates the clients and gathers the supervisor's options, while the supervisor
 * itself waits for the first supervise call. The supervisor is given the clients by reference and
 * plain pointer, so it has to go before they do.
 */
#include "tools/LinkSetup.h"

#include <utility>

#include "tools/Endpoint.h"

namespace tarsen::tools {

std::optional<LinkSettings> linkSettingsOf(const LinkArguments& arguments,
                                           const std::function<void(const std::string&)>& bad) {
    bool good = true;
    // The checks below report through this wrapper rather than `bad`, so one fault is remembered
    // while the remaining checks still run and report theirs.
    const auto refuse = [&](const std::string& problem) {
        bad(problem);
        good = false;
    };
    const auto router = parseEndpoint(arguments.router, false);
    if (!router) refuse("--router " + endpointProblem(arguments.router, false));
    const LinkNetIds netIds = checkLinkArguments(arguments, refuse);
    const auto captureLimit = captureLimitBytes(arguments.capture, refuse);
    // count() tells a typed --local-port from its default value. The pointer is null when
    // addLinkOptions was not used on these arguments.
    if (arguments.plcNetId.empty() && arguments.localPortOption &&
        arguments.localPortOption->count() > 0)
        refuse("--local-port needs --plc-netid");
    // `router` may be empty up to here; it is dereferenced below only because this return has
    // filtered out the faults.
    if (!good) return std::nullopt;
    LinkSettings settings;
    settings.host = router->host;
    settings.port = router->port;
    settings.timeout = std::chrono::milliseconds(arguments.timeoutMs);
    settings.adsPort = arguments.adsPort;
    settings.plcNetId = netIds.plc;
    settings.localNetId = netIds.local;
    // checkLinkArguments refused anything outside 1 to 65535, so the narrowing loses nothing.
    settings.localPort = static_cast<std::uint16_t>(arguments.localPort);
    settings.recover = arguments.reconnect;
    settings.capturePath = arguments.capture.path;
    settings.captureLimitBytes = *captureLimit;
    return settings;
}

std::unique_ptr<ads::TcpRouterClient> makeLinkRouter(const LinkSettings& settings) {
    if (!settings.plcNetId)
        return std::make_unique<ads::TcpRouterClient>(settings.host, settings.port,
                                                      settings.timeout);
    ads::TcpRouterClient::Direct direct;
    direct.host = settings.host;
    direct.port = settings.port;
    direct.timeout = settings.timeout;
    direct.plcNetId = settings.plcNetId;
    direct.localNetId = settings.localNetId;
    direct.localPort = settings.localPort;
    return std::make_unique<ads::TcpRouterClient>(direct);
}

LinkSetup::LinkSetup(const LinkSettings& settings,
                     std::function<void(const std::string&)> tellCapture)
    : settings_(settings),
      tellCapture_(std::move(tellCapture)),
      linkRouter_(makeLinkRouter(settings)) {
    if (!settings.plcNetId)
        watchRouter_ =
            std::make_unique<ads::TcpRouterClient>(settings.host, settings.port, settings.timeout);
    if (!settings.capturePath.empty()) {
        ads::CaptureOptions captureOptions;
        captureOptions.limitBytes = settings.captureLimitBytes;
        // The notice carries `this` as a raw context pointer, so the setup must stay at its
        // address as long as the capture lives.
        if (tellCapture_) captureOptions.notice = {&LinkSetup::tellCaptureProblem, this};
        capture_ = std::make_unique<ads::Capture>(settings.capturePath, captureOptions);
        linkRouter_->setCapture(capture_.get());
        if (watchRouter_) watchRouter_->setCapture(capture_.get());
    }
    options_.recover = settings.recover;
    options_.watch = watchRouter_ ? PortUse::Own : PortUse::Shared;
    options_.watchRouter = watchRouter_.get();
    options_.watchOptions.adsPort = settings.adsPort;
}

LinkSetup::~LinkSetup() {
    try {
        // If stop() throws, the reset is skipped, but supervisor_ is the last member declared and
        // so is still destroyed before the clients it uses.
        if (supervisor_) supervisor_->stop();
        supervisor_.reset();
    } catch (...) {  // a state subscriber's exception has nobody to go to here
    }
}

LinkSupervisor& LinkSetup::supervise(LinkSupervisor::LinkFactory makeLink) {
    if (!supervisor_)
        supervisor_ = std::make_unique<LinkSupervisor>(*linkRouter_, std::move(makeLink), options_);
    return *supervisor_;
}

void LinkSetup::tellCaptureProblem(void* setup, const std::string& text) {
    // tellCapture_ is not empty here, since the constructor registers this function only when it
    // was given one.
    static_cast<LinkSetup*>(setup)->tellCapture_(text);
}

// While the link is lost or a recovery runs, its requests fail at once with the loss's code, and
// what the client said last belongs to another request: the link's state names the fault then.
std::string LinkSetup::linkReason() const {
    if (supervisor_ && supervisor_->state().lostOrRecovering()) return {};
    return linkRouter_->lastError();
}

}  // namespace tarsen::tools
