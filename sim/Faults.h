// Faults that tests switch on in a running virtual PLC. Thread-safe; all off by default.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "sim/Symbols.h"

namespace tarsen::sim {

// The kinds of request that a forced status code can target.
enum class RequestKind : std::uint8_t {
    HandleByName,   // ReadWrite on 0xF003
    ReadValue,      // Read on 0xF005
    WriteValue,     // Write on 0xF005
    ReleaseHandle,  // Write on 0xF006
    ReadState,
    ReadDeviceInfo,
};

inline constexpr std::size_t kRequestKindCount = 6;

class Faults {
  public:
    // The symbol is no longer found by name (1808). False when the name is not a variable.
    bool hideSymbol(std::string_view name);
    bool hidden(VarId id) const;

    // Every request on the symbol (by name or by a handle of it) is refused with `code` instead
    // of being carried out. False when the name is not a variable.
    bool forceStatus(std::string_view symbol, std::int32_t code);
    // Every request of the kind is refused with `code` instead of being carried out.
    void forceStatus(RequestKind kind, std::int32_t code);
    // The code a request is to be refused with: the kind's first, else the symbol's.
    std::optional<std::int32_t> forcedStatus(RequestKind kind, std::optional<VarId> symbol) const;

    // Each reply is sent this long after its request was handled.
    void setReplyDelay(std::chrono::milliseconds delay);
    std::chrono::milliseconds replyDelay() const;

    // Each connection answers `frames` frames and is closed, unanswered, on the next one.
    void closeConnectionsAfter(std::optional<std::size_t> frames);
    std::optional<std::size_t> closeAfter() const;

    // Requests to the runtime are taken and never answered (a stalled PLC); the router's own
    // commands are still answered.
    void stallRuntime(bool stalled);
    bool runtimeStalled() const;

    // Switches every fault off.
    void clear();

  private:
    mutable std::mutex mutex_;
    std::array<bool, kVariableCount> hidden_{};
    std::array<std::optional<std::int32_t>, kVariableCount> bySymbol_{};
    std::array<std::optional<std::int32_t>, kRequestKindCount> byKind_{};
    std::chrono::milliseconds replyDelay_{0};
    std::optional<std::size_t> closeAfter_;
    bool stalled_ = false;
};

}  // namespace tarsen::sim
