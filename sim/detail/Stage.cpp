/*
 * Simulates a two-axis stage that is driven only through flags in the process image. Each cycle
 * first serves the teach flags, then starts or advances each axis, and last publishes the
 * positions. A flag is cleared when its work is done or refused, which is how the writer of the
 * flag learns of the end. The axes move independently, each keeping its own direction and goal
 * between cycles.
 */
#include "sim/detail/Stage.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace tarsen::sim {

namespace {

std::string formatLine(const char* format, auto... args) {
    // Longer text is cut to 159 characters, never overrun.
    char line[160];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

}  // namespace

// The step is the speed per second times the cycle in seconds: a speed of 20 with a 10 ms cycle
// gives 0.2 per cycle. A start outside the travel range is moved to its nearer end.
Stage::Stage(const StageConfig& config)
    : config_(config),
      stepPerCycle_(config.speed * std::chrono::duration<double>(config.cycle).count()),
      x_{'X', config.x, VarId::MoveX_FW, VarId::MoveX_BW,
         std::clamp(config.start.x, config.x.min, config.x.max)},
      y_{'Y', config.y, VarId::MoveY_FW, VarId::MoveY_BW,
         std::clamp(config.start.y, config.y.min, config.y.max)} {}

// Only the published values are narrowed to float; the axes keep double, so rounding does not add
// up over the steps.
void Stage::publish(ProcessImage& image) const {
    const auto x = static_cast<float>(x_.position);
    const auto y = static_cast<float>(y_.position);
    image.setReal(VarId::PosPin1X, x);
    image.setReal(VarId::PosPin1Y, y);
    image.setReal(VarId::PosOpoPin1X, x);
    image.setReal(VarId::PosOpoPin1Y, y);
}

void Stage::cycle(ProcessImage& image, const Logger& log) {
    // Taught before this cycle's step: the position stored is the one the axes held when the flag
    // was seen, also when the next jog was written right behind the teach flag.
    teach(image, VarId::SavePosAsPin1, taughtPin1_, "Pin 1", log);
    teach(image, VarId::SavePosAsOpposite, taughtOpposite_, "opposite", log);
    for (Axis* axis : {&x_, &y_}) {
        // A move that starts here also takes its first step in the same cycle, since the next line
        // sees the new direction.
        if (axis->direction == 0) startMove(*axis, image, log);
        if (axis->direction != 0) advance(*axis, image, log);
    }
    publish(image);
}

void Stage::startMove(Axis& axis, ProcessImage& image, const Logger& log) const {
    int direction = 0;
    // Forward wins when both flags are set; the backward flag stays set and is looked at in the
    // cycle after the forward move ends.
    if (image.flag(axis.forward)) {
        direction = 1;
    } else if (image.flag(axis.backward)) {
        direction = -1;
    } else {
        return;
    }
    const VarId flag = direction > 0 ? axis.forward : axis.backward;
    const double target = image.real(VarId::TargetPosition);
    const double limit = direction > 0 ? axis.range.max : axis.range.min;
    // The goal is cut to the travel limit: with a maximum of 100, a target of 150 moves to 100. An
    // axis already at 100 is then refused, as a goal equal to the position is not ahead.
    const double goal = direction > 0 ? std::min(target, limit) : std::max(target, limit);
    const bool ahead = direction > 0 ? goal > axis.position : goal < axis.position;
    const char sign = direction > 0 ? '+' : '-';
    if (!ahead) {
        image.setFlag(flag, false);
        if (log)
            log(formatLine("move %c%c refused: target %g lies behind %g", axis.name, sign, target,
                           axis.position));
        return;
    }
    // From here the move depends on the axis alone: target and flags are not read again until it
    // ends, so a new target counts for the next move only.
    axis.direction = direction;
    axis.goal = goal;
    axis.movingFlag = flag;
    if (log)
        log(formatLine("move %c%c from %g toward %g%s", axis.name, sign, axis.position, goal,
                       goal != target ? " (travel limit)" : ""));
}

void Stage::advance(Axis& axis, ProcessImage& image, const Logger& log) const {
    // The last step is shortened to land on the goal exactly: from 9.9 with a step of 0.2 and a
    // goal of 10, next is 10.1 and the position becomes 10.
    const double next = axis.position + axis.direction * stepPerCycle_;
    const bool arrived = axis.direction > 0 ? next >= axis.goal : next <= axis.goal;
    if (!arrived) {
        axis.position = next;
        return;
    }
    axis.position = axis.goal;
    axis.direction = 0;
    image.setFlag(axis.movingFlag, false);
    if (log) log(formatLine("move %c ended at %g", axis.name, axis.position));
}

// A later teach overwrites the earlier position. The text is printed with its length because a
// string_view need not end in a null.
void Stage::teach(ProcessImage& image, VarId flag, std::optional<Position>& taught,
                  std::string_view what, const Logger& log) const {
    if (!image.flag(flag)) return;
    taught = position();
    image.setFlag(flag, false);
    if (log)
        log(formatLine("taught %.*s position X %g Y %g", static_cast<int>(what.size()), what.data(),
                       taught->x, taught->y));
}

// True when a cycle would only publish the same positions again: no axis is moving and no jog or
// teach flag waits.
bool Stage::idle(const ProcessImage& image) const noexcept {
    if (x_.direction != 0 || y_.direction != 0) return false;
    for (VarId flag : {VarId::MoveY_FW, VarId::MoveY_BW, VarId::MoveX_BW, VarId::MoveX_FW,
                       VarId::SavePosAsPin1, VarId::SavePosAsOpposite})
        if (image.flag(flag)) return false;
    return true;
}

}  // namespace tarsen::sim
