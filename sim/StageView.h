// A look at the virtual PLC's stage that changes nothing: read in-process, not through ADS, so
// that no teach flag is written and no handle is taken. Thread-safe; valid as long as the
// VirtualPlc that gave it.
#pragma once

#include <chrono>
#include <optional>

#include "sim/StageConfig.h"

namespace tarsen::sim {

class Runtime;

class StageView {
  public:
    explicit StageView(const Runtime& runtime) noexcept : runtime_(&runtime) {}

    // Where the axes stand now (the position variables show the same, as REALs).
    Position position() const;
    // The position saved by gbSavePosAsPin1 / gbSavePosAsOpposite: the one the axes held in the
    // cycle that saw the flag. Nothing before the first save.
    std::optional<Position> taughtPin1() const;
    std::optional<Position> taughtOpposite() const;
    // True when no axis moves and no move or save flag waits to be seen.
    bool idle() const;
    // Waits until idle() or the time-out; returns idle().
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;
    const StageConfig& config() const noexcept;

  private:
    const Runtime* runtime_;
};

}  // namespace tarsen::sim
