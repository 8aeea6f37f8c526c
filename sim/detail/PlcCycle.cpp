#include "sim/detail/PlcCycle.h"

#include <utility>

namespace tarsen::sim {

namespace {

// How often the cycle thread looks at the PLC's life while the stage is at rest and nothing is
// written (a timed STOP or config mode that ends, a switch to config mode, a new program).
constexpr auto kLifeLook = std::chrono::milliseconds(100);

}  // namespace

PlcCycle::PlcCycle(std::chrono::milliseconds period, Runtime& runtime, Faults& faults,
                   ServerStop& stop, const Logger& log, std::function<void()> closeEveryConnection)
    : period_(period),
      runtime_(runtime),
      faults_(faults),
      stop_(stop),
      log_(log),
      closeEveryConnection_(std::move(closeEveryConnection)) {}

void PlcCycle::start() {
    thread_ = std::thread([this] { cycleLoop(); });
}

void PlcCycle::join() {
    if (thread_.joinable()) thread_.join();
}

void PlcCycle::cycleLoop() {
    using Clock = std::chrono::steady_clock;
    const auto epoch = Clock::now();
    auto next = epoch;
    while (!stop_.stopping()) {
        watchThePlcsLife();
        if (!faults_.runtimeStopped()) runtime_.cycle();
        const std::uint64_t seen = runtime_.changes().revision();
        if (runtime_.idle()) {
            // Nothing moves until a write sets a flag: sleep until a value changes, and look at
            // the PLC's life now and then. A change is seen at the next cycle of the task's
            // fixed period, as a PLC's task sees it, not at once: the writes that come before
            // it wake nothing (a written value that stays as it is raises no change), and the
            // connection that wrote goes on with its next request undisturbed.
            runtime_.changes().waitBeyond(seen, Clock::now() + kLifeLook,
                                          [this] { return stop_.stopping(); });
            if (runtime_.changes().revision() == seen) continue;  // a look at the PLC's life
            const auto now = Clock::now();
            next = epoch + (now - epoch) / period_ * period_ + period_;
            if (stop_.waitUntil(next)) break;
            continue;
        }
        next += period_;
        if (stop_.waitUntil(next)) break;
        // After a long stall (a debugger, an overloaded machine) the stage goes on from now
        // rather than racing through the missed cycles.
        const auto now = std::chrono::steady_clock::now();
        if (now - next > 10 * period_) next = now;
    }
}

void PlcCycle::watchThePlcsLife() {
    const LifeSeen now{faults_.restartCount(), faults_.downloadCount(),  faults_.configModeCount(),
                       faults_.inConfigMode(), faults_.runtimeStopped(), faults_.lineSilent()};
    if (now.restarts != lifeSeen_.restarts)
        log("runtime restarted: handles made before answer 1809, notifications are dropped");
    if (now.downloads != lifeSeen_.downloads)
        log("a new program is loaded: symbol version " +
            std::to_string(unsigned{faults_.symbolVersion()}) +
            ", handles made before answer 1809, notifications on variables are dropped");
    if (now.configModes != lifeSeen_.configModes)
        log("config mode: every connection is closed; the runtime's port is not found (AMS "
            "error 6) and the system service says state 15 until it ends");
    else if (lifeSeen_.config && !now.config)
        log("config mode ended: the runtime runs again, handles made before answer 1809");
    if (now.stopped != lifeSeen_.stopped)
        log(now.stopped ? "runtime in STOP: writes answer 1810, the stage stands still"
                        : "runtime in RUN again");
    if (now.silent != lifeSeen_.silent)
        log(now.silent ? "the line goes silent: nothing is answered" : "the line speaks again");
    // At the switch the router closes what is open, also for a config mode that began and ended
    // between two looks; then it accepts again.
    const bool entered = now.configModes != lifeSeen_.configModes;
    // A new runtime drops the notifications on variables, and a new program has its symbol
    // version: the connections look at theirs.
    const bool anew =
        entered || now.restarts != lifeSeen_.restarts || now.downloads != lifeSeen_.downloads;
    lifeSeen_ = now;
    if (entered) closeEveryConnection_();
    if (anew) runtime_.changes().raise();
}

void PlcCycle::log(const std::string& line) const {
    if (log_) log_(line);
}

}  // namespace tarsen::sim
