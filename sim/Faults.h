// Faults that tests switch on in a running virtual PLC, and the events of a PLC's life (a restart
// of its runtime, config mode, STOP, a silent line). Thread-safe; all off by default.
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

    // ---- The PLC's life ----
    // The runtime restarts with its program loaded anew: handles made before answer 1809
    // (symbol version invalid) and every notification is dropped; new handles work at once.
    void restartRuntime();
    // Counts the restarts; a handle or a notification belongs to the count it was made in.
    std::uint64_t runtimeGeneration() const;

    // The PLC system goes to config mode for `duration`: its router closes every connection and
    // closes each new one as soon as it comes, until the time is over.
    void enterConfigMode(std::chrono::milliseconds duration);
    bool inConfigMode() const;
    // Counts the switches to config mode, so that the server closes what was open at each.
    std::uint64_t configModeCount() const;

    // The runtime goes to STOP, for `duration` or (without one) until resumeRuntime(): ReadState
    // gives 6, writes to the stage's variables answer 1810, and the stage does not move.
    void stopRuntime(std::optional<std::chrono::milliseconds> duration = std::nullopt);
    void resumeRuntime();
    bool runtimeStopped() const;

    // The line goes silent for `duration`, as a pulled cable: what arrives is taken and dropped,
    // unanswered and never answered later; nothing is sent and no connection is closed.
    void silenceLine(std::chrono::milliseconds duration);
    bool lineSilent() const;

    // Switches every fault off and ends config mode, STOP and a silent line (restarts stay
    // counted).
    void clear();

  private:
    mutable std::mutex mutex_;
    std::array<bool, kVariableCount> hidden_{};
    std::array<std::optional<std::int32_t>, kVariableCount> bySymbol_{};
    std::array<std::optional<std::int32_t>, kRequestKindCount> byKind_{};
    std::chrono::milliseconds replyDelay_{0};
    std::optional<std::size_t> closeAfter_;
    bool stalled_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t configModes_ = 0;
    // When config mode, STOP and the silent line end; time_point::max() for a STOP without end.
    std::optional<std::chrono::steady_clock::time_point> configUntil_;
    std::optional<std::chrono::steady_clock::time_point> stoppedUntil_;
    std::optional<std::chrono::steady_clock::time_point> silentUntil_;
};

}  // namespace tarsen::sim
