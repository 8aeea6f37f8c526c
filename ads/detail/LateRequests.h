// The undoing of late successes. A handle request (ReadWrite on handle by name) or a
// notification add that timed out may still succeed at the server; its reply then comes after
// the call gave up, and what it made would live on in the PLC with nobody to give it back. The
// client remembers such requests, and when a late reply says that one succeeded, sends the
// request that gives it back (release handle, delete notification) without waiting for its answer.
//
// Bounded: the last kRecords timed-out requests are remembered, the oldest record gives way to a
// new one. Not thread-safe: the client's connection lock covers it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ads/Ams.h"
#include "wire/Frame.h"

namespace tarsen::ads {

// What the server's success would leave behind if its reply came after the call gave up.
enum class LateSuccess { Nothing, Handle, Notification };

// A success that came late, to give back to `target`: the symbol handle or the notification
// handle it made.
struct LateUndo {
    AmsAddr target;
    LateSuccess made;
    std::uint32_t handle;
};

class LateRequests {
  public:
    static constexpr std::size_t kRecords = 16;

    // A request that timed out; nothing is remembered for LateSuccess::Nothing.
    void remember(std::uint32_t invokeId, const AmsAddr& target, LateSuccess made) noexcept;
    // Forgets every record, for a new connection.
    void clear() noexcept { records_ = {}; }
    // When `reply` answers a remembered request, its record is forgotten, and what the reply's
    // success made is given, if anything.
    std::optional<LateUndo> take(const frame::AmsPacket& reply) noexcept;

  private:
    struct Record {
        std::uint32_t invokeId = 0;
        AmsAddr target{};
        LateSuccess made = LateSuccess::Nothing;
    };
    std::array<Record, kRecords> records_{};
    std::size_t next_ = 0;
};

// Writes the request that gives back what `undo` names; returns its size.
std::size_t encodeUndo(frame::Buffer out, const frame::AmsRoute& route,
                       const LateUndo& undo) noexcept;

}  // namespace tarsen::ads
