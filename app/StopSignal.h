// Stopping on a signal, for every command of `tarsen`: SIGINT (and SIGTERM) as a request to stop,
// which the main thread waits for without polling (a self-pipe under POSIX, an event under
// Windows), and what a second signal does.
#pragma once

#include <atomic>
#include <chrono>

namespace tarsen::app {

enum class SecondSignal {
    Ignored,        // only the first counts (`tarsen sim`)
    DefaultAction,  // the signal's own action: a second Ctrl-C ends the process (the console)
    ExitAtOnce,     // the process ends at once, exit 128 + the signal (the panel)
};

struct StopSignalOptions {
    bool terminate = true;  // SIGTERM too, not only SIGINT
    SecondSignal second = SecondSignal::Ignored;
    // A system call under way when the signal comes returns (EINTR) rather than going on: a read
    // of the console's input ends.
    bool interruptCalls = false;
};

// Installs the handlers, once per process (the process has one command); the flag they set.
const std::atomic<bool>& stopOnSignals(const StopSignalOptions& options = {});

// Waits until the stop is asked for, wakeStopWait() was called, or `deadline` passes; true when
// the stop is asked for. Called by one thread (the main one).
bool waitForStop(
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Ends the running waitForStop() (or the next one) early. Async-signal-safe: for the handlers of
// other signals that the main thread answers (the virtual PLC's SIGUSR1 and SIGUSR2).
void wakeStopWait() noexcept;

}  // namespace tarsen::app
