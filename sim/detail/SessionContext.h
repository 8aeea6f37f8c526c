// What every session of one virtual PLC shares, and the log of one session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "ads/Ams.h"
#include "sim/Faults.h"
#include "sim/Logger.h"
#include "sim/Routes.h"
#include "sim/detail/AmsPortPool.h"
#include "sim/detail/Runtime.h"

namespace tarsen::sim {

using Bytes = std::span<const std::uint8_t>;
using ReplyBytes = std::vector<std::uint8_t>;

struct SessionContext {
    ads::AmsNetId netId;
    Runtime& runtime;
    Faults& faults;
    AmsPortPool& ports;
    Logger log;  // one line per request; empty for none
    // The senders served without port connect; empty: any sender.
    std::span<const Route> routes{};
};

// One session's log, used by the session's thread only: each line names the client's AMS port in
// brackets, the one port connect gave it or else the source port of its last request.
class SessionLog {
  public:
    explicit SessionLog(const Logger& log) noexcept : log_(log) {}

    bool on() const noexcept { return static_cast<bool>(log_); }
    void setAmsPort(std::uint16_t port) noexcept { amsPort_ = port; }
    void setRequestPort(std::uint16_t port) noexcept { requestPort_ = port; }

    // One line of printf `format`; nothing without a log.
    template <class... Args>
    void operator()(const char* format, Args... args) const {
        if (!log_) return;
        char line[256];
        const std::uint16_t port = amsPort_ != 0 ? amsPort_ : requestPort_;
        const int prefix = std::snprintf(line, sizeof line, "[%u] ", unsigned{port});
        char* rest = line + prefix;
        const std::size_t room = sizeof line - static_cast<std::size_t>(prefix);
        if constexpr (sizeof...(Args) == 0)
            std::snprintf(rest, room, "%s", format);
        else
            std::snprintf(rest, room, format, args...);
        log_(line);
    }

  private:
    const Logger& log_;
    std::uint16_t amsPort_ = 0;
    std::uint16_t requestPort_ = 0;
};

// The longest reply of a fixed size: the device info, 6 + 32 + 24 bytes.
inline constexpr std::size_t kFixedReplyRoom = 64;

// Writes one reply frame through `encode` (which takes the room it may fill and returns the
// bytes written) and appends it to `reply`.
template <class Encode>
void appendReply(ReplyBytes& reply, Encode encode, std::size_t room = kFixedReplyRoom) {
    const std::size_t at = reply.size();
    reply.resize(at + room);
    const std::size_t written = encode(std::span<std::uint8_t>(reply).subspan(at));
    reply.resize(at + written);
}

}  // namespace tarsen::sim
