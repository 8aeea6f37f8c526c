// The motion model of the X/Y stage, run once per PLC cycle over the process image.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "sim/Logger.h"
#include "sim/StageConfig.h"
#include "sim/Symbols.h"

namespace tarsen::sim {

// A move flag set TRUE drives its axis in its direction toward grTargetPosition as it was when the
// flag was seen; the axis stops at the target or at its travel limit and the flag is cleared. A
// target that lies behind (or on) the axis clears the flag without a move. While an axis moves,
// further flags of that axis wait. The save flags store the live position as the taught Pin 1 or
// opposite position and are cleared. The four position REALs show the live position.
class Stage {
  public:
    explicit Stage(const StageConfig& config);

    // Writes the live position into the position variables, without moving anything.
    void publish(ProcessImage& image) const;

    // One PLC cycle. `log`, if set, gets one line for each move started, ended or refused and for
    // each position taught.
    void cycle(ProcessImage& image, const Logger& log = {});

    Position position() const noexcept { return {x_.position, y_.position}; }
    std::optional<Position> taughtPin1() const noexcept { return taughtPin1_; }
    std::optional<Position> taughtOpposite() const noexcept { return taughtOpposite_; }
    // True when no axis moves and no flag waits to be seen.
    bool idle(const ProcessImage& image) const noexcept;
    const StageConfig& config() const noexcept { return config_; }

  private:
    struct Axis {
        char name;
        TravelRange range;
        VarId forward;
        VarId backward;
        double position;
        int direction = 0;  // +1, -1, or 0 at rest
        double goal = 0.0;
        VarId movingFlag = VarId::MoveX_FW;
    };

    void startMove(Axis& axis, ProcessImage& image, const Logger& log) const;
    void advance(Axis& axis, ProcessImage& image, const Logger& log) const;
    void teach(ProcessImage& image, VarId flag, std::optional<Position>& taught,
               std::string_view what, const Logger& log) const;

    StageConfig config_;
    double stepPerCycle_;
    Axis x_;
    Axis y_;
    std::optional<Position> taughtPin1_;
    std::optional<Position> taughtOpposite_;
};

}  // namespace tarsen::sim
