// One client connection of the virtual PLC, as pure request handling: frames in, reply frames
// out, no socket. The server feeds it what it receives and sends what it produces; a fuzzer or a
// test can do the same with plain byte buffers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ads/Ams.h"
#include "ads/detail/Frame.h"
#include "sim/Faults.h"
#include "sim/Routes.h"
#include "sim/detail/AmsPortPool.h"
#include "sim/detail/Runtime.h"

namespace tarsen::sim {

using Bytes = std::span<const std::uint8_t>;

// The NetId that a client may use for this machine besides the router's own.
inline constexpr ads::AmsNetId kLocalAliasNetId{{127, 0, 0, 1, 1, 1}};

// Handles one connection may hold at once; the next handle request gets 1814.
inline constexpr std::size_t kMaxHandlesPerConnection = 2048;
// Notifications one connection may hold at once; the next add gets 1814.
inline constexpr std::size_t kMaxNotificationsPerConnection = 512;
// The shortest cycle of a notification; a shorter cycle time is taken as this.
inline constexpr std::chrono::milliseconds kMinNotificationCycle{1};
// The largest frame of notifications one connection is sent: every notification it may hold,
// each with a sample of the widest variable, under one time stamp.
inline constexpr std::size_t kMaxNotificationFrameSize = ads::frame::frameSizeForAmsData(
    ads::frame::kNotificationStreamHeaderSize + ads::frame::kNotificationStampHeaderSize +
    kMaxNotificationsPerConnection * (ads::frame::kNotificationSampleHeaderSize + 4));
// The largest AMS/TCP payload the server accepts; a longer one breaks the stream.
inline constexpr std::uint32_t kMaxPayloadLength = 64 * 1024;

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
    std::size_t handleCount() const noexcept { return handleCount_.load(); }
    std::size_t notificationCount() const noexcept { return notificationCount_.load(); }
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
    // What a request by a handle that byHandle() does not know gets: 1809 when it was made
    // before the runtime restarted, else 1808.
    std::int32_t missingHandle(std::uint32_t handle) const;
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

    struct HeldHandle {
        VarId id;
        std::uint64_t generation;  // the runtime's restarts when it was made
    };
    struct Notification {
        VarId id;
        std::uint32_t mode;
        Clock::duration cycle;
        Clock::time_point due;
        std::array<std::uint8_t, 4> lastSent{};  // the variable's width of it
        bool sentOnce = false;
        ads::frame::AmsRoute route;  // to the client that added it, from the address it used
    };

    SessionContext context_;
    std::unordered_map<std::uint32_t, HeldHandle> handles_;
    std::atomic<std::size_t> handleCount_{0};
    // Ordered, so that a frame carries its samples in the order they were added.
    std::map<std::uint32_t, Notification> notifications_;
    std::atomic<std::size_t> notificationCount_{0};
    std::uint64_t notificationGeneration_ = 0;  // the runtime's restarts when they were added
    std::uint32_t lastNotificationHandle_ = 0;
    std::uint32_t lastInvokeId_ = 0;  // of the notifications this server sends
    std::atomic<std::uint16_t> amsPort_{0};
    std::size_t framesSeen_ = 0;
    std::optional<Ipv4Address> peer_;
    std::uint16_t requestPort_ = 0;  // the source port of the last request, for the log
};

// Cuts a received byte stream into frames and runs them through a Session.
class StreamProcessor {
  public:
    explicit StreamProcessor(const SessionContext& context,
                             std::uint32_t maxPayloadLength = kMaxPayloadLength);

    enum class Step {
        NeedMore,  // no whole frame is buffered
        Answered,  // one frame was handled (its reply, if any, was appended)
        Close,     // the connection is to be closed after sending what was appended
        Broken,    // the stream cannot be trusted (a length above the limit): close at once
    };

    // Buffers received bytes. The buffer never holds more than one frame of at most the limit
    // beyond what the caller hands in at once.
    void append(Bytes received);
    // Handles at most one buffered frame.
    Step next(std::vector<std::uint8_t>& reply);
    // append() and next() until NeedMore, Close or Broken, which it returns.
    Step process(Bytes received, std::vector<std::uint8_t>& reply);

    // Part of a frame is buffered (the connection is mid-frame).
    bool midFrame() const noexcept { return buffer_.size() > consumed_; }
    Session& session() noexcept { return session_; }
    const Session& session() const noexcept { return session_; }

  private:
    Session session_;
    std::uint32_t maxPayloadLength_;
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;  // bytes at the front of buffer_ already handled
};

}  // namespace tarsen::sim
