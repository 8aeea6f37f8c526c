#include "sim/Faults.h"

namespace tarsen::sim {

namespace {

using Clock = std::chrono::steady_clock;

// A time span from now, saturated so that a huge one cannot overflow the clock.
Clock::time_point fromNow(std::chrono::milliseconds duration) {
    const auto now = Clock::now();
    if (duration.count() <= 0) return now;
    if (duration >=
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + duration;
}

bool before(const std::optional<Clock::time_point>& until) {
    return until && Clock::now() < *until;
}

}  // namespace

bool Faults::hideSymbol(std::string_view name) {
    auto id = findSymbol(name);
    if (!id) return false;
    std::lock_guard lock(mutex_);
    hidden_[static_cast<std::size_t>(*id)] = true;
    return true;
}

bool Faults::hidden(VarId id) const {
    std::lock_guard lock(mutex_);
    return hidden_[static_cast<std::size_t>(id)];
}

bool Faults::forceStatus(std::string_view symbol, std::int32_t code) {
    auto id = findSymbol(symbol);
    if (!id) return false;
    std::lock_guard lock(mutex_);
    bySymbol_[static_cast<std::size_t>(*id)] = code;
    return true;
}

void Faults::forceStatus(RequestKind kind, std::int32_t code) {
    std::lock_guard lock(mutex_);
    byKind_[static_cast<std::size_t>(kind)] = code;
}

std::optional<std::int32_t> Faults::forcedStatus(RequestKind kind,
                                                 std::optional<VarId> symbol) const {
    std::lock_guard lock(mutex_);
    if (auto code = byKind_[static_cast<std::size_t>(kind)]) return code;
    if (symbol) return bySymbol_[static_cast<std::size_t>(*symbol)];
    return std::nullopt;
}

void Faults::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    replyDelay_ = delay;
}

std::chrono::milliseconds Faults::replyDelay() const {
    std::lock_guard lock(mutex_);
    return replyDelay_;
}

void Faults::closeConnectionsAfter(std::optional<std::size_t> frames) {
    std::lock_guard lock(mutex_);
    closeAfter_ = frames;
}

std::optional<std::size_t> Faults::closeAfter() const {
    std::lock_guard lock(mutex_);
    return closeAfter_;
}

void Faults::stallRuntime(bool stalled) {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
}

bool Faults::runtimeStalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

void Faults::restartRuntime() {
    std::lock_guard lock(mutex_);
    ++generation_;
}

std::uint64_t Faults::runtimeGeneration() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void Faults::enterConfigMode(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    configUntil_ = fromNow(duration);
    ++configModes_;
}

bool Faults::inConfigMode() const {
    std::lock_guard lock(mutex_);
    return before(configUntil_);
}

std::uint64_t Faults::configModeCount() const {
    std::lock_guard lock(mutex_);
    return configModes_;
}

void Faults::stopRuntime(std::optional<std::chrono::milliseconds> duration) {
    std::lock_guard lock(mutex_);
    stoppedUntil_ = duration ? fromNow(*duration) : Clock::time_point::max();
}

void Faults::resumeRuntime() {
    std::lock_guard lock(mutex_);
    stoppedUntil_.reset();
}

bool Faults::runtimeStopped() const {
    std::lock_guard lock(mutex_);
    return before(stoppedUntil_);
}

void Faults::silenceLine(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    silentUntil_ = fromNow(duration);
}

bool Faults::lineSilent() const {
    std::lock_guard lock(mutex_);
    return before(silentUntil_);
}

void Faults::clear() {
    std::lock_guard lock(mutex_);
    hidden_ = {};
    bySymbol_ = {};
    byKind_ = {};
    replyDelay_ = std::chrono::milliseconds(0);
    closeAfter_.reset();
    stalled_ = false;
    configUntil_.reset();
    stoppedUntil_.reset();
    silentUntil_.reset();
}

}  // namespace tarsen::sim
