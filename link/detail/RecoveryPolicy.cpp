#include "link/detail/RecoveryPolicy.h"

#include "link/detail/Backoff.h"

namespace tarsen::detail {

bool isProgramFault(const Loss& loss) {
    return loss.program && !loss.program->empty();
}

RecoveryPolicy::Next RecoveryPolicy::afterLoss(const Loss& loss, bool ofAttempt,
                                               Clock::time_point now) {
    const bool heldLongEnough = !openedAt_ || now - *openedAt_ >= settings_.resetAfter;
    if (!ofAttempt && heldLongEnough) attempts_ = 0;
    if (!ofAttempt) openedAt_.reset();
    ++attempts_;
    Next next;
    next.attempt = attempts_;
    if (loss.adsState != 0)
        next.wait = settings_.first;  // one state read each time, so that RUN is seen at once
    else if (isProgramFault(loss))
        next.wait = settings_.longest;  // a full Open would only find the same fault
    else
        next.wait = backoffWait(settings_.first, settings_.longest, attempts_);
    return next;
}

}  // namespace tarsen::detail
