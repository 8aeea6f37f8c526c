// One client connection of the virtual PLC, as pure request handling: whole frames in, reply
// frames out, no socket. It answers the router's own commands and routes each AMS packet by its
// target: to the runtime's services (RuntimeService, port 851), to the system's
// (SystemService, port 10000), or back with the router's AMS error.
// StreamProcessor cuts a received stream into the frames it takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ads/Ams.h"
#include "sim/Routes.h"
#include "sim/detail/RuntimeService.h"
#include "sim/detail/SessionContext.h"
#include "sim/detail/SystemService.h"
#include "wire/Frame.h"

namespace tarsen::sim {

// The NetId that a client may use for this machine besides the router's own.
inline constexpr ads::AmsNetId kLocalAliasNetId{{127, 0, 0, 1, 1, 1}};

class Session {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Session(const SessionContext& context);
    ~Session();  // gives the AMS port back; the handles die with the session
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    enum class After { Continue, Close };

    // Handles one whole frame as measureFrame() delimits it and appends its reply, if it has one,
    // to `reply`. Close: the connection is to be closed once `reply` is sent.
    After handleFrame(Bytes frame, ReplyBytes& reply);

    // What a closed connection does: releases every handle, drops every notification and gives
    // the AMS port back.
    void end();

    // When the next notification is due (it may be past), or nothing when none is held.
    std::optional<Clock::time_point> nextNotificationDue() const {
        return runtime_.nextNotificationDue();
    }
    // Appends one notification frame per client address with every sample due at `now`, all
    // under the time stamp `filetime` (100 ns units since 1601), or nothing when none is due.
    // A notification on change is sent when its value differs from the one last sent, and its
    // first sample at once; a cyclic one every cycle. A notification that fell behind (its
    // client did not take what was sent) goes on from now: missed samples are dropped, never
    // sent in a burst.
    void collectNotifications(Clock::time_point now, std::uint64_t filetime, ReplyBytes& out) {
        runtime_.collectNotifications(now, filetime, out);
    }

    // Where the connection comes from, for the routes; unknown (the default) counts as loopback
    // for port connect and matches only routes for any address.
    void setPeerAddress(std::optional<Ipv4Address> address) noexcept { peer_ = address; }

    // Safe to call from other threads while the session runs.
    std::size_t handleCount() const noexcept { return runtime_.handleCount(); }
    std::size_t notificationCount() const noexcept { return runtime_.notificationCount(); }
    // The AMS port given by port connect, or 0 before it.
    std::uint16_t amsPort() const noexcept { return amsPort_.load(); }

  private:
    After handleRouterCommand(std::uint16_t command, Bytes frame, ReplyBytes& reply);
    After answerPortConnect(Bytes frame, ReplyBytes& reply);
    // Get local NetId and port close, from a connection without port connect: true when its
    // address may use the router (loopback, no routes, or a route for that address).
    bool routerServed(const char* what) const;
    After handleAmsPacket(Bytes frame, ReplyBytes& reply);
    // A frame from a connection without port connect: true when its sender has a route.
    bool senderServed(const ads::AmsNetId& sender) const;
    bool fromLoopback() const noexcept;
    // Hands a request to the service of its target port: the runtime's or the system's. One
    // that cannot reach a service gets the router's AMS error; one to a runtime that stalls is
    // left unanswered.
    void deliver(const ads::frame::AmsHeader& header, Bytes data, ReplyBytes& reply);
    void refuse(const ads::frame::AmsHeader& header, std::int32_t amsError, const std::string& why,
                ReplyBytes& reply);

    SessionContext context_;
    SessionLog log_{context_.log};
    RuntimeService runtime_{context_, log_};
    SystemService system_{context_, log_};
    std::atomic<std::uint16_t> amsPort_{0};
    std::uint64_t configModesAtStart_;  // the switches to config mode before the connection
    std::size_t framesSeen_ = 0;
    std::optional<Ipv4Address> peer_;
};

}  // namespace tarsen::sim
