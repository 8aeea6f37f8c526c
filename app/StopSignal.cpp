#include "app/StopSignal.h"

#include <csignal>

namespace tarsen::app {

namespace {

// The signal may arrive on any thread of the process (the server's own among them), so the
// flag is a lock-free atomic rather than a volatile sig_atomic_t, which is safe for one thread.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onStopSignal(int) {
    stopRequested.store(true);
}

}  // namespace

const std::atomic<bool>& stopOnSignals() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    return stopRequested;
}

}  // namespace tarsen::app
