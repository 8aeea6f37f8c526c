// The link of a tool, set up once from its options: the router client of the link, the stage
// watch's own client when the link goes through a router, and the supervisor that owns the link.
//
// Through a router the watch has a client of its own (a second connection and AMS port on the
// same router), so that it reads while the link is closed too. Over the direct link it shares the
// link's client: the PLC's router keeps one connection per sender NetId.
//
// With a capture file, both clients write into one capture, which the setup owns: a problem of
// the capture (the limit reached, a file that cannot be written) is told once, and the link goes
// on either way.
//
// Destruction runs in the order the parts depend on each other: the supervisor (its thread, the
// watch, the link) first, then the watch's client, then the link's, then the capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ads/Ams.h"
#include "ads/Capture.h"
#include "ads/TcpRouterClient.h"
#include "link/LinkSupervisor.h"
#include "tools/LinkOptions.h"

namespace tarsen::tools {

// The link's options, checked.
struct LinkSettings {
    std::string host = "127.0.0.1";  // the router, or the PLC's router over the direct link
    std::uint16_t port = kRouterPort;
    std::chrono::milliseconds timeout{5000};
    std::int32_t adsPort = 851;
    std::optional<ads::AmsNetId> plcNetId;  // the direct link when set
    std::optional<ads::AmsNetId> localNetId;
    std::uint16_t localPort = ads::TcpRouterClient::kDefaultDirectPort;
    bool recover = false;
    std::string capturePath;  // no capture when empty
    std::uint64_t captureLimitBytes = std::uint64_t{64} << 20;
};

// Checks every option and passes each fault to `bad` (a phrase that names the option); nothing
// when one was bad.
std::optional<LinkSettings> linkSettingsOf(const LinkArguments& arguments,
                                           const std::function<void(const std::string&)>& bad);

// The link's router client alone, through a router or direct as `settings` say; no network call.
std::unique_ptr<ads::TcpRouterClient> makeLinkRouter(const LinkSettings& settings);

class LinkSetup {
  public:
    // Makes the capture, when asked for, and the clients; no network call before the
    // supervisor's open (or the watch's start). `tellCapture` is given the text of the capture's
    // problem, once, on a thread of the capture's own (or in the destructor).
    explicit LinkSetup(const LinkSettings& settings,
                       std::function<void(const std::string&)> tellCapture = {});
    // Stops the supervisor, then destroys it and the clients. Never throws.
    ~LinkSetup();
    LinkSetup(const LinkSetup&) = delete;
    LinkSetup& operator=(const LinkSetup&) = delete;

    const LinkSettings& settings() const noexcept { return settings_; }
    ads::TcpRouterClient& linkRouter() noexcept { return *linkRouter_; }
    // The watch's own client, through a router; null over the direct link.
    ads::TcpRouterClient* watchRouter() noexcept { return watchRouter_.get(); }
    // The watch on its own client or on the link's, recovery as asked, the runtime's port.
    const SupervisorOptions& supervisorOptions() const noexcept { return options_; }

    // Makes the supervisor, once, on the link's client, with the link that `makeLink` makes on
    // the client it is given. A second call returns the first supervisor.
    LinkSupervisor& supervise(LinkSupervisor::LinkFactory makeLink);
    // The supervisor, once made.
    LinkSupervisor* supervisor() noexcept { return supervisor_.get(); }

    // The link's client's account of its last failure, to tell after a failed request (empty
    // when none failed; nothing while the link is lost or a recovery runs: the state's reason is
    // the one that holds then). The watch's readings carry their own (StageSample).
    std::string linkReason() const;

    // The capture both clients write into; null without one.
    const ads::Capture* capture() const noexcept { return capture_.get(); }

  private:
    static void tellCaptureProblem(void* setup, const std::string& text);

    const LinkSettings settings_;
    const std::function<void(const std::string&)> tellCapture_;
    std::unique_ptr<ads::Capture> capture_;  // before the clients: it outlives them
    std::unique_ptr<ads::TcpRouterClient> linkRouter_;
    std::unique_ptr<ads::TcpRouterClient> watchRouter_;
    SupervisorOptions options_;
    std::unique_ptr<LinkSupervisor> supervisor_;  // last: it goes first
};

}  // namespace tarsen::tools
