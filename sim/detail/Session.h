// One client connection of the virtual PLC, as pure request handling: whole frames in, reply
// frames out, no socket. It routes each frame (the router's own commands, AMS packets by their
// target) and carries out the runtime's services; its handles and notifications are kept in the
// tables beside it. StreamProcessor cuts a received stream into the frames it takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ads/Ams.h"
#include "ads/detail/Frame.h"
#include "sim/Faults.h"
#include "sim/Routes.h"
#include "sim/detail/AmsPortPool.h"
#include "sim/detail/HandleTable.h"
#include "sim/detail/NotificationTable.h"
#include "sim/detail/Runtime.h"

namespace tarsen::sim {

using Bytes = std::span<const std::uint8_t>;

// The NetId that a client may use for this machine besides the router's own.
inline constexpr ads::AmsNetId kLocalAliasNetId{{127, 0, 0, 1, 1, 1}};

// What every session of one server shares.
struct SessionContext {
    ads::AmsNetId netId;
    Runtime& runtime;
    Faults& faults;
    AmsPortPool& ports;
    Logger log;  // one line per request; empty for none
    // The senders served without port connect; empty: any sender.
    std::span<const Route> routes{};
};

class Session {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Session(const SessionContext& context);
    ~Session();  // gives the AMS port back; the handles die with the session
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    enum class After { Continue, Close };
    using ReplyBytes = std::vector<std::uint8_t>;

    // Handles one whole frame as measureFrame() delimits it and appends its reply, if it has one,
    // to `reply`. Close: the connection is to be closed once `reply` is sent.
    After handleFrame(Bytes frame, std::vector<std::uint8_t>& reply);

    // What a closed connection does: releases every handle, drops every notification and gives
    // the AMS port back.
    void end();

    // When the next notification is due (it may be past), or nothing when none is held.
    std::optional<Clock::time_point> nextNotificationDue() const;
    // Appends one notification frame per client address with every sample due at `now`, all
    // under the time stamp `filetime` (100 ns units since 1601), or nothing when none is due.
    // A notification on change is sent when its value differs from the one last sent, and its
    // first sample at once; a cyclic one every cycle. A notification that fell behind (its
    // client did not take what was sent) goes on from now: missed samples are dropped, never
    // sent in a burst.
    void collectNotifications(Clock::time_point now, std::uint64_t filetime, ReplyBytes& out);

    // Where the connection comes from, for the routes; unknown (the default) counts as loopback
    // for port connect and matches only routes for any address.
    void setPeerAddress(std::optional<Ipv4Address> address) noexcept { peer_ = address; }

    // Safe to call from other threads while the session runs.
    std::size_t handleCount() const noexcept { return handles_.count(); }
    std::size_t notificationCount() const noexcept { return notifications_.count(); }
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
    // Answers with the router's AMS error a request that cannot reach the runtime, and leaves
    // one unanswered while the runtime stalls; true when the request goes on to the runtime.
    bool reachesRuntime(const ads::frame::AmsHeader& header, std::size_t dataSize,
                        ReplyBytes& reply);
    // The routing table: one member per ADS command, each appending its reply.
    void dispatch(const ads::frame::AmsHeader& header, Bytes data, ReplyBytes& reply);
    void answerReadDeviceInfo(const ads::frame::AmsRoute& route, ReplyBytes& reply);
    void answerReadState(const ads::frame::AmsRoute& route, ReplyBytes& reply);
    void answerRead(const ads::frame::AmsRoute& route, Bytes data, ReplyBytes& reply);
    void answerWrite(const ads::frame::AmsRoute& route, Bytes data, ReplyBytes& reply);
    std::int32_t carryOutWrite(const ads::frame::WriteRequest& request);
    // The log's words for a write, made before it is carried out (a release takes the handle
    // away that the words name).
    std::string describeWrite(const std::optional<ads::frame::WriteRequest>& request) const;
    void answerReadWrite(const ads::frame::AmsRoute& route, Bytes data, ReplyBytes& reply);
    void answerAddNotification(const ads::frame::AmsHeader& header, Bytes data, ReplyBytes& reply);
    void answerDeleteNotification(const ads::frame::AmsRoute& route, Bytes data, ReplyBytes& reply);
    void answerUnsupported(const ads::frame::AmsRoute& route, std::uint16_t commandId,
                           ReplyBytes& reply);

    // The symbol services of the runtime; each returns the ADS result.
    // The variable of a handle held and made since the runtime's last restart.
    std::optional<VarId> byHandle(std::uint32_t handle) const;
    std::int32_t handleByName(const ads::frame::ReadWriteRequest& request, std::uint32_t& handle);
    std::int32_t readValue(const ads::frame::ReadRequest& request,
                           std::vector<std::uint8_t>& value);
    std::int32_t writeValue(const ads::frame::WriteRequest& request);
    std::int32_t releaseHandle(const ads::frame::WriteRequest& request);
    std::int32_t addNotification(const ads::frame::AddNotificationRequest& request,
                                 const ads::frame::AmsHeader& header, std::uint32_t& handle);
    // Drops every notification once the runtime has restarted since they were added.
    void forgetNotificationsOfAnOldRuntime();

    template <class... Args>
    void log(const char* format, Args... args) const;

    SessionContext context_;
    HandleTable handles_;
    NotificationTable notifications_;
    std::uint64_t notificationGeneration_ = 0;  // the runtime's restarts when they were added
    std::atomic<std::uint16_t> amsPort_{0};
    std::size_t framesSeen_ = 0;
    std::optional<Ipv4Address> peer_;
    std::uint16_t requestPort_ = 0;  // the source port of the last request, for the log
};

}  // namespace tarsen::sim
