// The PLC runtime of the virtual stage: its variables, the stage, and the handle numbers it gives
// out. Shared by every connection and the cycle thread; every member is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/Symbols.h"
#include "sim/detail/ChangeSignal.h"
#include "sim/detail/Stage.h"

namespace tarsen::sim {

class Runtime {
  public:
    explicit Runtime(const StageConfig& config = {}, Logger log = {});

    // The variable's current value as a value of `type`.
    ProcessImage::Value read(VarId id, PlcType type) const;
    // Every variable's value at one moment, under one lock.
    ProcessImage snapshot() const;
    // Stores `data` as a value of `type`; `data` must be exactly its size. Raises changes()
    // when a value changed.
    void write(VarId id, PlcType type, std::span<const std::uint8_t> data);
    // Raised at each change of a value (a write, a cycle), and by the server at a change of what
    // else a notification samples (a new program's symbol version) or drops (a restart).
    ChangeSignal& changes() noexcept { return changes_; }

    // A handle number never given out before by this runtime and never 0, or nothing once the
    // 32-bit range is used up.
    std::optional<std::uint32_t> newHandle() noexcept;

    // One PLC cycle of the stage; raises changes() when a value changed. The cycle thread calls
    // it every config().cycle while the stage is not idle(); tests may call it themselves on a
    // runtime that no thread drives.
    void cycle();

    Position position() const;
    std::optional<Position> taughtPin1() const;
    std::optional<Position> taughtOpposite() const;
    bool idle() const;
    // Waits until idle() or the time-out; returns idle().
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;
    const StageConfig& config() const noexcept { return config_; }

  private:
    const StageConfig config_;
    const Logger log_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ProcessImage image_;
    Stage stage_;
    std::atomic<std::uint32_t> lastHandle_{0};
    ChangeSignal changes_;
};

}  // namespace tarsen::sim
