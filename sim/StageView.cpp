/*
 * Passes each question about the stage on to the Runtime it points to and keeps no copy, so an
 * answer is the Runtime's own at the moment of the call.
 */
#include "sim/StageView.h"

#include "sim/detail/Runtime.h"

namespace tarsen::sim {

Position StageView::position() const {
    return runtime_->position();
}

std::optional<Position> StageView::taughtPin1() const {
    return runtime_->taughtPin1();
}

std::optional<Position> StageView::taughtOpposite() const {
    return runtime_->taughtOpposite();
}

bool StageView::idle() const {
    return runtime_->idle();
}

bool StageView::waitUntilIdle(std::chrono::milliseconds timeout) const {
    return runtime_->waitUntilIdle(timeout);
}

const StageConfig& StageView::config() const noexcept {
    return runtime_->config();
}

}  // namespace tarsen::sim
