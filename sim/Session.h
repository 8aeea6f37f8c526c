// One client connection of the virtual PLC, as pure request handling: frames in, reply frames
// out, no socket. The server feeds it what it receives and sends what it produces; a fuzzer or a
// test can do the same with plain byte buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ads/Ams.h"
#include "ads/Frame.h"
#include "sim/AmsPortPool.h"
#include "sim/Faults.h"
#include "sim/Routes.h"
#include "sim/Runtime.h"

namespace tarsen::sim {

using Bytes = std::span<const std::uint8_t>;

// The NetId that a client may use for this machine besides the router's own.
inline constexpr ads::AmsNetId kLocalAliasNetId{{127, 0, 0, 1, 1, 1}};

// Handles one connection may hold at once; the next handle request gets 1814.
inline constexpr std::size_t kMaxHandlesPerConnection = 2048;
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
    explicit Session(const SessionContext& context);
    ~Session();  // gives the AMS port back; the handles die with the session
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    enum class After { Continue, Close };

    // Handles one whole frame as measureFrame() delimits it and appends its reply, if it has one,
    // to `reply`. Close: the connection is to be closed once `reply` is sent.
    After handleFrame(Bytes frame, std::vector<std::uint8_t>& reply);

    // What a closed connection does: releases every handle and gives the AMS port back.
    void end();

    // Where the connection comes from, for the routes; unknown (the default) counts as loopback
    // for port connect and matches only routes for any address.
    void setPeerAddress(std::optional<Ipv4Address> address) noexcept { peer_ = address; }

    // Safe to call from other threads while the session runs.
    std::size_t handleCount() const noexcept { return handleCount_.load(); }
    // The AMS port given by port connect, or 0 before it.
    std::uint16_t amsPort() const noexcept { return amsPort_.load(); }

  private:
    using ReplyBytes = std::vector<std::uint8_t>;

    After handleRouterCommand(std::uint16_t command, Bytes frame, ReplyBytes& reply);
    After answerPortConnect(Bytes frame, ReplyBytes& reply);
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
    void answerReadWrite(const ads::frame::AmsRoute& route, Bytes data, ReplyBytes& reply);
    void answerUnsupported(const ads::frame::AmsRoute& route, std::uint16_t commandId,
                           ReplyBytes& reply);

    // The symbol services of the runtime; each returns the ADS result.
    std::optional<VarId> byHandle(std::uint32_t handle) const;
    std::int32_t handleByName(const ads::frame::ReadWriteRequest& request, std::uint32_t& handle);
    std::int32_t readValue(const ads::frame::ReadRequest& request,
                           std::vector<std::uint8_t>& value);
    std::int32_t writeValue(const ads::frame::WriteRequest& request);
    std::int32_t releaseHandle(const ads::frame::WriteRequest& request);

    template <class... Args>
    void log(const char* format, Args... args) const;

    SessionContext context_;
    std::unordered_map<std::uint32_t, VarId> handles_;
    std::atomic<std::size_t> handleCount_{0};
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
